#include "server/server.h"

#include <strings.h>

#include <cstdio>

#include <fmt/core.h>

#include "common/log_text.h"
#include "provider/local/local.h"
#include "provider/registry.h"
#include "server/browse_pages.h"
#include "server/handler_activity.h"
#include "server/handler_downloads.h"
#include "server/handler_marks.h"
#include "server/handler_reader_chapters.h"
#include "server/library.h"
#include "server/login.h"
#include "server/menu_page.h"
#include "server/safe_headers.h"
#include "server/settings_pages.h"
#include "server/task_pool.h"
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

// A handler that needs the caller's session gets it; without one the
// lookup has answered (sent to "/login", or 500).
template <auto F>
void WithSession(Server& s, Response& w, Request& r) {
  if (auto session = s.getSessionFromCookie(w, r)) F(s, w, r, **session);
}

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
    {"/register", [](Server& s, Response& w, Request& r) { login::HandleRegister(w, r, s.DbMgr); },
     kChangesState},
    {"/login", [](Server& s, Response& w, Request& r) { login::HandleLogin(w, r, s.Sessions); },
     kRead},
    {"/", WithSession<[](Server& s, Response& w, Request& r, UserSession& u) {
       HandleMenu(w, r, u, s.MenuPage());
     }>,
     kRead},
    {"/new/", Member<&Server::HandleNewQuery>, kChangesState},
    {"/new/title/{title}/{chapter}", Member<&Server::HandleNew>, kOpen},
    {"/current/", Member<&Server::HandleCurrent>, kRead},
    {"/img/{url}/", Member<&Server::HandleImage>, kImage},
    {"POST /next", Member<&Server::HandleNext>, kChangesState},
    {"POST /prev", Member<&Server::HandlePrev>, kChangesState},
    {"POST /exit", Member<&Server::HandleExit>, kChangesState},
    {"POST /delete", WithSession<[](Server& s, Response& w, Request& r, UserSession& u) {
       HandleDelete(w, r, u, s.DbMgr, s.Views());
     }>,
     kChangesState},
    {"/favicon.ico", [](Server&, Response& w, Request& r) { browse::HandleFavicon(w, r); }, kImage},
    {"POST /setting/", WithSession<[](Server& s, Response& w, Request& r, UserSession&) {
       HandleSetting(w, r, s.StoredSettings);
     }>,
     kChangesState},
    {"GET /setting/set/{setting}/{value}",
     WithSession<[](Server& s, Response& w, Request& r, UserSession&) {
       HandleSettingSet(w, r, s.StoredSettings);
     }>,
     kChangesState},
    // Additions; every path above keeps its route.
    {"POST /retry/{key}", Member<&Server::HandleRetry>, kChangesState},
    {"GET /loading", Member<&Server::HandleLoading>, kRead},
    {"GET /chapters", WithSession<[](Server& s, Response& w, Request& r, UserSession&) {
       HandleReaderChapters(w, r, s.Sites, s.Choices());
     }>,
     kAsksSite},
    // A chapter at its own address; opens it when no view of the session
    // shows it, so a link from another site is asked first (kOpen).
    {"/read/", Member<&Server::HandleRead>, kOpen},
    // A chapter or title of the source with that short name, such as
    // /new/mangadex/chapter/<uuid> (Provider::RouteReference). Bato's
    // /new/title/... above goes first: its literal segment is matched first.
    {"/new/{site}/{kind}/{id}", Member<&Server::HandleNewSite>, kOpen},
    {"GET /series/", WithSession<[](Server& s, Response& w, Request& r, UserSession& u) {
       browse::HandleTitle(w, r, u,
                           {.sites = s.Sites,
                            .db = s.DbMgr,
                            .settings = s.StoredSettings,
                            .views = s.Views(),
                            .accounts = s.Accounts(),
                            .chapters = s.TitleChapters,
                            .images = s.ImageBuffers,
                            .covers = s.ShownCovers(),
                            .downloads = s.Downloads(),
                            .title_site = [&s](int64_t title_id) { return s.TitleSite(title_id); },
                            .load_thumbnail =
                                [&s](database::Manga& manga) {
                                  return static_cast<bool>(s.LoadThumbnail(manga));
                                }});
     }>,
     kAsksSite},
    {"GET /cover/{key}/", WithSession<[](Server& s, Response& w, Request& r, UserSession& u) {
       browse::HandleCover(w, r, u, s.ShownCovers());
     }>,
     kImage},
    {"GET /search", WithSession<[](Server& s, Response& w, Request& r, UserSession& u) {
       browse::HandleSearch(w, r, u, s.Sites, s.StoredSettings, s.ShownCovers());
     }>,
     kAsksSite, &SearchAsksSite},
    {"GET /local/", WithSession<[](Server& s, Response& w, Request& r, UserSession& u) {
       browse::HandleLocal(w, r, u, s.Sites, s.DbMgr, s.Views(), s.ShownCovers());
     }>,
     kRead},
    {"GET /account/mangadex", WithSession<[](Server& s, Response& w, Request& r, UserSession&) {
       HandleAccount(w, r, s.Accounts());
     }>,
     kRead},
    {"POST /account/mangadex/signin",
     WithSession<[](Server& s, Response& w, Request& r, UserSession&) {
       HandleAccountSignIn(w, r, s.Accounts());
     }>,
     kChangesState},
    {"POST /account/mangadex/signout",
     WithSession<[](Server& s, Response& w, Request& r, UserSession&) {
       HandleAccountSignOut(w, r, s.Accounts());
     }>,
     kChangesState},
    {"POST /account/mangadex/import",
     WithSession<[](Server& s, Response& w, Request& r, UserSession& u) {
       HandleAccountImport(w, r, u, s.Accounts());
     }>,
     kChangesState},
    {"POST /account/mangadex/follow/{id}",
     WithSession<[](Server& s, Response& w, Request& r, UserSession&) {
       HandleFollow(w, r, s.Accounts());
     }>,
     kChangesState},
    // Downloads (handler_downloads.h).
    {"GET /downloads",
     [](Server& s, Response& w, Request& r) {
       downloads_pages::HandlePage(w, r, s.Downloads(), s.Sessions, s.StoredSettings);
     },
     kRead},
    {"POST /downloads/add",
     [](Server& s, Response& w, Request& r) {
       downloads_pages::HandleAdd(w, r, s.Downloads(), s.Sessions, s.Sites, s.StoredSettings,
                                  s.DbMgr);
     },
     kChangesState},
    {"POST /downloads/keep",
     [](Server& s, Response& w, Request& r) {
       downloads_pages::HandleKeep(w, r, s.Downloads(), s.Sessions, s.Sites, s.StoredSettings);
     },
     kChangesState},
    {"POST /downloads/retry",
     [](Server& s, Response& w, Request& r) {
       downloads_pages::HandleRetry(w, r, s.Downloads(), s.Sessions);
     },
     kChangesState},
    {"POST /downloads/cancel",
     [](Server& s, Response& w, Request& r) {
       downloads_pages::HandleCancel(w, r, s.Downloads(), s.Sessions);
     },
     kChangesState},
    {"POST /downloads/delete",
     [](Server& s, Response& w, Request& r) {
       downloads_pages::HandleDelete(w, r, s.Downloads(), s.Sessions);
     },
     kChangesState},
    // Chapters across the library: new ones, and the ones read (handler_activity.h).
    {"GET /updates",
     [](Server& s, Response& w, Request& r) {
       auto session = s.getSessionFromCookie(w, r);
       if (!session) return;
       (void)s.WaitViewsSaved((*session)->User.Id);
       activity::HandleUpdates(
           w, r, (*session)->User, s.DbMgr, s.TitleChapters,
           [&s](std::span<const int64_t> ids) { return s.TitleSites(ids); },
           s.StoredSettings.Value("theme"));
     },
     kRead},
    {"GET /history",
     [](Server& s, Response& w, Request& r) {
       auto session = s.getSessionFromCookie(w, r);
       if (!session) return;
       (void)s.WaitViewsSaved((*session)->User.Id);
       activity::HandleHistory(
           w, r, (*session)->User, s.DbMgr,
           [&s](std::span<const int64_t> ids) { return s.TitleSites(ids); },
           s.StoredSettings.Value("theme"));
     },
     kRead},
    // Read marks set by hand on a title's page (handler_marks.h).
    {"POST /mark",
     [](Server& s, Response& w, Request& r) {
       auto session = s.getSessionFromCookie(w, r);
       if (!session) return;
       (void)s.WaitViewsSaved((*session)->User.Id);  // a view's rows first
       marks::HandleMark(w, r, (*session)->User, s.DbMgr, s.Sites, s.Choices());
     },
     kChangesState},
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
  // Downloads go into the local library's folder, where it reads them back.
  auto* local = dynamic_cast<provider::local::LocalSource*>(provider::SourceNamed(Sites, "local"));
  downloads_ = std::make_unique<downloads::Queue>(
      DbMgr, local ? local->folder() : provider::local::LibraryFolder(),
      downloads::QueueHooks{
          .post =
              [](std::function<void()> task) { return TaskPool::Shared().Post(std::move(task)); },
          .site_for = [this](std::string_view ref) { return ProviderFor(ref); },
          .choices = [this] { return Choices(); },
          .image_timeout = ImageTimeout.load()});
  // A kept title's new chapters are queued as the chapter check finds them.
  TitleChapters.OnStore([this](int64_t title_id, const std::vector<provider::ChapterEntry>& list) {
    if (auto title = TitleSite(title_id))
      downloads_pages::KeepUp(*downloads_, title->ref, list, Choices().language);
  });
  // A server without its database (the route table's tests) has no queue to run.
  if (DbMgr.Db()) {
    if (auto st = downloads_->Start(); !st) LogSaveFailure(st.error());
  }
  Sessions.StartSweeping();
}

// The sweeper's hooks use the members; it ends before any of them goes.
Server::~Server() { Sessions.StopSweeping(); }

std::shared_ptr<Server> New(Providers providers, database::Manager& db) {
  auto srv = std::make_shared<Server>(std::move(providers), db);
  srv->WatchSavedViews();
  srv->WatchNameChoices();
  return srv;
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
