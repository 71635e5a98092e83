#include "server/server.h"

#include <strings.h>

#include <cstdio>

#include <fmt/core.h>

#include "common/log_text.h"
#include "server/library.h"
#include "server/safe_headers.h"
#include "view/escape.h"
#include "web/http_server.h"
#include "web/request_guard.h"
#include "web/router.h"

namespace inkloom::server {

namespace {

using web::HostAllowed;
using web::JudgeOrigin;
using web::OriginFacts;
using web::OriginVerdict;
using web::RouteGuard;

// A route's handler gets the server only to hand its handler the services
// that handler needs; a new handler is a free function over those services,
// named here in a captureless lambda:
//   [](Server& s, Response& w, Request& r) { HandleThing(w, r, s.Things()); }
using HandlerFn = void (*)(Server&, Response&, Request&);

// The handlers still written as members of Server.
template <void (Server::*F)(Response&, Request&)>
void Member(Server& s, Response& w, Request& r) {
  (s.*F)(w, r);
}

struct RouteEntry {
  std::string_view pattern;
  HandlerFn handler;
  // Which requests from other origins the route serves (request_guard.h).
  // A route that changes anything (a record, a setting, a session's slots)
  // must say kChangesState, or kOpen when it opens a chapter named in its
  // address; ServeHTTP then refuses it to every page but the reader's own.
  RouteGuard guard;
  // For kAsksSite: whether this request makes the handler ask a site (null:
  // every request does). One that does not is served as kRead.
  bool (*asks_site)(const Request&) = nullptr;
};

// A search with a query; a blank one shows the field alone.
bool SearchAsksSite(const Request& r) {
  const auto query = ParseQuery(r.RawQuery);
  auto q = query.find("q");
  if (q == query.end()) return false;
  // The handler drops white space and control characters.
  for (unsigned char c : q->second)
    if (c > ' ' && c != 0x7f) return true;
  return false;
}

using enum RouteGuard;

// In registration order.
constexpr RouteEntry kRoutes[] = {
    {"/register", Member<&Server::HandleRegister>, kChangesState},
    {"/login", Member<&Server::HandleLogin>, kRead},
    {"/", Member<&Server::HandleMenu>, kRead},
    {"/new/", Member<&Server::HandleNewQuery>, kChangesState},
    {"/new/title/{title}/{chapter}", Member<&Server::HandleNew>, kOpen},
    {"/current/", Member<&Server::HandleCurrent>, kRead},
    {"/img/{url}/", Member<&Server::HandleImage>, kImage},
    {"POST /next", Member<&Server::HandleNext>, kChangesState},
    {"POST /prev", Member<&Server::HandlePrev>, kChangesState},
    {"POST /exit", Member<&Server::HandleExit>, kChangesState},
    {"POST /delete", Member<&Server::HandleDelete>, kChangesState},
    {"/favicon.ico", Member<&Server::HandleFavicon>, kImage},
    {"POST /setting/", Member<&Server::HandleSetting>, kChangesState},
    {"GET /setting/set/{setting}/{value}", Member<&Server::HandleSettingSet>, kChangesState},
    // Additions; every path above keeps its route.
    {"POST /retry/{key}", Member<&Server::HandleRetry>, kChangesState},
    {"GET /loading", Member<&Server::HandleLoading>, kRead},
    // A chapter at its own address; opens it when no view of the session
    // shows it, so a link from another site is asked first (kOpen).
    {"/read/", Member<&Server::HandleRead>, kOpen},
    // A chapter or title of the source with that short name, such as
    // /new/mangadex/chapter/<uuid> (Provider::RouteReference). Bato's
    // /new/title/... above goes first: its literal segment is matched first.
    {"/new/{site}/{kind}/{id}", Member<&Server::HandleNewSite>, kOpen},
    {"GET /series/", Member<&Server::HandleTitle>, kAsksSite},
    {"GET /cover/{key}/", Member<&Server::HandleCover>, kImage},
    {"GET /search", Member<&Server::HandleSearch>, kAsksSite, &SearchAsksSite},
    {"GET /local/", Member<&Server::HandleLocal>, kRead},
    {"GET /account/mangadex", Member<&Server::HandleAccount>, kRead},
    {"POST /account/mangadex/signin", Member<&Server::HandleAccountSignIn>, kChangesState},
    {"POST /account/mangadex/signout", Member<&Server::HandleAccountSignOut>, kChangesState},
    {"POST /account/mangadex/import", Member<&Server::HandleAccountImport>, kChangesState},
    {"POST /account/mangadex/follow/{id}", Member<&Server::HandleFollow>, kChangesState},
};

// The host a request names: its Host header, or the authority of an
// absolute-form target, which takes precedence. Empty when there is none or
// when the request names several.
std::string_view RequestHost(const Request& r) {
  if (!r.Target.starts_with('/')) {
    if (auto scheme = r.Target.find("://"); scheme != std::string::npos) {
      std::string_view rest = std::string_view(r.Target).substr(scheme + 3);
      return rest.substr(0, rest.find_first_of("/?#"));
    }
  }
  std::string_view host;
  int count = 0;
  for (const auto& [name, value] : r.Header.fields()) {
    if (name.size() == 4 && strncasecmp(name.c_str(), "host", 4) == 0) {
      host = value;
      ++count;
    }
  }
  return count == 1 ? host : std::string_view();
}

// A link from another site to a chapter: the chapter opens only when the
// user asks for it here, with a post from this page (same origin).
void ConfirmOpen(Response& w, const Request& r) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n<title>Open this chapter?</title>\n"
      "</head>\n<body>\n<h1>Open this chapter?</h1>\n<p>Another page sent you here to open ";
  view::AppendHtmlEscaped(r.Path, page);
  page += ".</p>\n<form method=\"post\" action=\"";
  view::AppendHtmlEscaped(r.Path, page);
  page +=
      "\"><button type=\"submit\">Open</button></form>\n"
      "<p><a href=\"/\">Back to the library</a></p>\n</body>\n</html>\n";
  w.Header.Set("Cache-Control", "no-store");
  w.Write(page);
}

// A link from another site to a page that asks a site first (a search, a
// title's page): the reader asks only when the user continues from here,
// with a link on this page (same origin).
void ContinueTo(Response& w, const Request& r, bool search) {
  std::string target = r.Path;
  if (!r.RawQuery.empty()) target += "?" + r.RawQuery;
  std::string what;
  if (search) {
    auto query = ParseQuery(r.RawQuery);
    what = "search for \u201c" + query.find("q")->second + "\u201d";
  } else {
    what = "show the title at " + Unescape(r.Path, false).value_or(r.Path);
  }
  const std::string_view heading = search ? "Continue to the search?" : "Continue to this title?";
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  page += heading;
  page += "</title>\n</head>\n<body>\n<h1>";
  page += heading;
  page += "</h1>\n<p>Another page sent you here to ";
  view::AppendHtmlEscaped(what, page);
  page += ". The reader asks the site only once you continue.</p>\n<p><a id=\"continue\" href=\"";
  view::AppendHtmlEscaped(target, page);
  page += search ? "\">Continue to the search</a></p>\n" : "\">Continue to the title</a></p>\n";
  page += "<p><a href=\"/\">Back to the library</a></p>\n</body>\n</html>\n";
  w.Header.Set("Cache-Control", "no-store");
  w.Write(page);
}

}  // namespace

Server::Server(Providers providers, database::Manager& db)
    : Sites(std::move(providers)), DbMgr(db), router_(std::make_unique<Router>()) {
  for (int i = 0; i < static_cast<int>(std::size(kRoutes)); ++i) {
    // The table is fixed and well formed; a failure here is a programming error.
    if (auto st = router_->Handle(kRoutes[i].pattern, i); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      std::abort();
    }
  }
  // Past its total, the image store drops chapters no reader is looking at.
  ImageBuffers.SetShownChapters([this] {
    std::vector<std::string> shown;
    for (const auto& session : Sessions.All())
      for (auto& chapter : session->Shown()) shown.push_back(std::move(chapter));
    return shown;
  });
  // A session that ends (expired, or pushed out past the cap) lets go of
  // its covers and its chapters at once, not when its last task lets go of
  // it: nothing could show them again. The slots are let go after the
  // session's lock, since their images leave ImageBuffers under its lock.
  Sessions.OnEnd([this](UserSession& session) {
    Covers.Drop(&session);
    std::vector<SessionSlots> held = session.CloseAll();
  });
}

Server::~Server() = default;

std::shared_ptr<Server> New(Providers providers, database::Manager& db) {
  return std::make_shared<Server>(std::move(providers), db);
}

std::shared_ptr<Server> New(std::shared_ptr<provider::Provider> provider, database::Manager& db) {
  Providers sites;
  if (provider) sites.push_back(std::move(provider));
  return New(std::move(sites), db);
}

provider::Provider* Server::ProviderFor(std::string_view ref) const {
  for (const auto& site : Sites)
    if (site->Accepts(ref)) return site.get();
  return nullptr;
}

Match Server::Dispatch(std::string_view method, std::string_view path,
                       std::string_view raw_query) const {
  return router_->Dispatch(method, path, raw_query);
}

void Server::ServeHTTP(Response& w, Request& r) {
  route(w, r);
  // Every answer, the refusals and redirects too; images set their own policy.
  SetAnswerHeaders(w);
}

void Server::route(Response& w, Request& r) {
  // Before anything else: a request for another host name is a page of some
  // other site that resolved to this machine (DNS rebinding).
  const uint16_t port = port_.load();
  if (!HostAllowed(RequestHost(r), port)) {
    PrintLine(fmt::format("http: refused {} {}: Host \"{}\" is not this reader", r.Method,
                          EscapeControls(r.Target), EscapeControls(RequestHost(r))));
    return Error(w, "421 misdirected request: this reader answers to localhost only",
                 kStatusMisdirectedRequest);
  }
  Match m = Dispatch(r.Method, r.Path, r.RawQuery);
  if (!m.redirect.empty()) return Redirect(w, r, m.redirect, kStatusMovedPermanently);
  if (m.route < 0) return Error(w, "404 page not found", 404);
  const OriginVerdict verdict = JudgeOrigin({.method = r.Method,
                                             .sec_fetch_site = r.Header.Get("Sec-Fetch-Site"),
                                             .sec_fetch_mode = r.Header.Get("Sec-Fetch-Mode"),
                                             .sec_fetch_dest = r.Header.Get("Sec-Fetch-Dest"),
                                             .origin = r.Header.Get("Origin"),
                                             .port = port,
                                             .guard = kRoutes[m.route].guard});
  if (verdict == OriginVerdict::kRefuse) {
    PrintLine(fmt::format("http: refused {} {}: not from the reader's own pages", r.Method,
                          EscapeControls(r.Target)));
    return Error(w, "403 forbidden: this request did not come from the reader's own pages",
                 kStatusForbidden);
  }
  if (verdict == OriginVerdict::kConfirm) return ConfirmOpen(w, r);
  const RouteEntry& entry = kRoutes[m.route];
  if (verdict == OriginVerdict::kContinue && (!entry.asks_site || entry.asks_site(r)))
    return ContinueTo(w, r, entry.asks_site == &SearchAsksSite);
  for (auto& [name, value] : m.values) r.SetPathValue(name, std::move(value));
  kRoutes[m.route].handler(*this, w, r);
}

Result<std::unique_ptr<HttpServer>> Server::Listen(uint16_t port) {
  // Handlers may start tasks that outlive the request; they keep the server
  // alive through shared_from_this, so the server must be owned by a shared_ptr.
  auto http = HttpServer::Listen(port, [this](Response& w, Request& r) { ServeHTTP(w, r); });
  if (http) {
    port_.store((*http)->Port());
    // No content of a site may make the reader fetch from itself.
    own_port_ = std::make_unique<provider::OwnPortToken>((*http)->Port());
  }
  return http;
}

Status Server::Start(int port, const std::function<void()>& listening) {
  std::puts("Server starting...");
  std::fflush(stdout);
  if (port < 0 || port > 65535) return Fail("listen tcp: invalid port " + std::to_string(port));
  auto http = Listen(static_cast<uint16_t>(port));
  if (!http) return std::unexpected(http.error());
  if (listening) listening();
  return (*http)->Serve();
}

}  // namespace inkloom::server
