// Who may talk to the reader, and from where: the checks every request passes
// before its handler runs (the reader's dispatch, server.cc, applies them).
//
// The reader listens on loopback only, but any web page the user visits can
// still make the browser send requests to it, and a host name of the
// attacker's that resolves to 127.0.0.1 (DNS rebinding) makes such a page
// same-origin with itself. Two checks keep the reader's pages the only ones
// that can act:
//
//   if (!HostAllowed(r.Header.Get("Host"), port)) -> 421
//   switch (JudgeOrigin(FactsOf(r, port, guard))) { ... }
//
// Pure functions of the request's headers; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace inkloom::web {

// What a route does, as declared in the route table (server.cc). It decides
// which requests from other origins the route still serves.
enum class RouteGuard {
  // Shows something and changes nothing the user would miss: another site may
  // link to it (a top-level navigation), but not embed or fetch it, so that
  // images and state cannot be probed.
  kRead,
  // Changes state: only the reader's own pages (and clients that are no
  // browser) may call it.
  kChangesState,
  // Opens a chapter given in its address: as kChangesState, but a link from
  // another site gets a page that asks first (JudgeOrigin's kConfirm).
  kOpen,
  // Shows what it first asks a site for (search results, a title's page):
  // as kRead, but a link from another site gets a page that asks first
  // (kContinue), so that no other site makes the reader fetch what it names.
  kAsksSite,
  // Serves an image (a page, a thumbnail, a cover, the icon): only the
  // reader's own pages may show it. Every request from another site, a
  // navigation included, is refused: it could probe the library or open
  // bytes of a site at the reader's address.
  kImage,
};

// Whether `host` (the Host header's value) names this reader: "localhost",
// "127.0.0.1" or "[::1]" followed by ":port"; without a port only when the
// reader listens on port 80. Names compare without regard to case.
[[nodiscard]] bool HostAllowed(std::string_view host, uint16_t port);

// Whether an Origin header's value is one of the reader's own origins:
// "http://" and a host that HostAllowed accepts.
[[nodiscard]] bool OriginIsOurs(std::string_view origin, uint16_t port);

// The request as the origin check sees it. Empty texts: header not sent.
struct OriginFacts {
  std::string_view method;          // "GET"
  std::string_view sec_fetch_site;  // Sec-Fetch-Site: same-origin, same-site, cross-site, none
  std::string_view sec_fetch_mode;  // Sec-Fetch-Mode: navigate, no-cors, cors, ...
  std::string_view sec_fetch_dest;  // Sec-Fetch-Dest: document, image, iframe, ...
  std::string_view origin;          // Origin
  uint16_t port = 0;                // the port the reader listens on
  RouteGuard guard = RouteGuard::kRead;
};

enum class OriginVerdict {
  kAllow,     // serve the request
  kRefuse,    // answer 403 and run nothing
  kConfirm,   // show the "Open this chapter?" page instead of opening
  kContinue,  // show the "Continue to ..." page instead of asking the site
};

// The decision. A request is trusted when the browser says it comes from the
// reader's own pages (Sec-Fetch-Site "same-origin", or "none" for an address
// the user typed or bookmarked); without Fetch Metadata, when its Origin is
// one of ours; and when it carries neither (curl, a script: no browser, so no
// other site behind it). Untrusted requests reach kRead routes only as
// top-level navigations (GET or HEAD of a document) and never reach the
// others; a top-level navigation to a kOpen route is answered kConfirm, one
// to a kAsksSite route kContinue, and kImage routes refuse them all.
// Same-site pages (another port of localhost) count as other origins.
[[nodiscard]] OriginVerdict JudgeOrigin(const OriginFacts& facts);

}  // namespace inkloom::web
