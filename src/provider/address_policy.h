// Where fetches of site content may go. Addresses in a site's pages (page
// images, thumbnails, redirects) are outside input: without a check, a page
// could make the reader fetch a service on the user's machine or network and
// serve its answer to the browser, or call the reader itself.
//
//   auto policy = SitePolicy({"https://bato.to"});          // public site
//   client.Get(url, {.policy = policy});                      // refused: 127.0.0.1, 10.0.0.1, ...
//   auto mirror = SitePolicy({"http://127.0.0.1:8080"});      // a local mirror
//   // loopback and private addresses allowed, never the reader's own port
//
// The HTTP client applies a request's policy to its address and to every
// redirect (the client follows them itself then), first on the address text
// and then on the address actually connected to, so that neither a host name
// that resolves to a private address nor a redirect gets around it. Through a
// proxy only the text can be checked: the proxy resolves the name.
//
// The reader's own listening ports are registered here (OwnPortToken) and
// refused on loopback addresses for every request of the process.
//
// Thread contract: the functions are safe from any thread; the port registry
// has its own lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace inkloom::provider {

struct AddressPolicy {
  // Loopback, private, link-local and other non-public addresses may be
  // fetched: only when the site itself is configured at such an address.
  bool allow_local = false;
};

// The policy for content of the sites configured at these origins (base
// addresses): local addresses are allowed when one of them is itself local (a
// literal loopback, private or link-local address, or a name such as
// localhost, *.localhost, *.local, *.lan, *.internal, *.home.arpa or a name
// without a dot).
[[nodiscard]] std::shared_ptr<const AddressPolicy> SitePolicy(
    std::initializer_list<std::string_view> origins);

enum class AddressKind {
  kPublic,
  kLoopback,  // 127.0.0.0/8, ::1, 0.0.0.0 and :: (which reach this machine)
  kLocal,     // private, link-local, shared (CGNAT), multicast, reserved
};

// The kind of an IP address literal (IPv4 dotted, IPv6 with or without
// brackets, IPv4-mapped IPv6); nullopt for text that is no IP address.
[[nodiscard]] std::optional<AddressKind> KindOfAddress(std::string_view ip);

// The kind of a host as written in an address: an IP literal, or a name
// that by its form is local (localhost and *.localhost are loopback);
// kPublic for other names (what they resolve to is checked at connect time).
[[nodiscard]] AddressKind KindOfHost(std::string_view host);

// Whether a fetch may go to `host` (an IP literal or name) on `port`: a
// loopback address never on one of the reader's own ports, a loopback or
// local one only when the policy allows local addresses. The error says why.
[[nodiscard]] Status CheckDestination(const AddressPolicy& policy, std::string_view host,
                                      uint16_t port);

// Registers one of the reader's listening ports for as long as the token
// lives. Tokens of the same port may overlap.
class OwnPortToken {
 public:
  explicit OwnPortToken(uint16_t port);
  ~OwnPortToken();
  OwnPortToken(const OwnPortToken&) = delete;
  OwnPortToken& operator=(const OwnPortToken&) = delete;

 private:
  uint16_t port_;
};

// Whether `port` is one of the reader's own listening ports.
[[nodiscard]] bool IsOwnPort(uint16_t port);

// The host part of an address typed into the Open field ("mangadex.org" of
// "https://mangadex.org/chapter/..." or of "mangadex.org/chapter/..."),
// lower-cased, without user or port; "" when the text does not start with
// one (a host has a dot, so the short form 123-some-title/... has none).
[[nodiscard]] std::string TypedHost(std::string_view typed);

// The proxy that the environment names for a fetch of `host` over `scheme`
// ("http" or "https"), as curl reads it: http_proxy (lower case only) or
// https_proxy / HTTPS_PROXY, then all_proxy / ALL_PROXY; none when no_proxy /
// NO_PROXY names the host ("*", a name and its subdomains, an IP address).
// Empty: a direct connection.
[[nodiscard]] std::string ProxyFor(std::string_view scheme, std::string_view host);

}  // namespace inkloom::provider
