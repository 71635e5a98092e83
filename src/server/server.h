// The web server's shared state and its request handlers.
//
//   auto srv = server::New(provider, manager);
//   Status st = srv->Start(8000);   // serves until it fails
//
// Tests and benchmarks serve on a free loopback port in-process:
//
//   auto http = srv->Listen(0);     // routes registered, not yet serving
//   (*http)->ServeInBackground();
//   ... real HTTP to 127.0.0.1:(*http)->Port() ...
//   (*http)->Stop();
//
// One Server lives for the whole process and is shared (std::shared_ptr) with
// the background tasks the handlers start. Every handler runs on the thread
// of its connection; handlers of different connections run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "database/manager.h"
#include "database/records.h"
#include "downloads/queue.h"
#include "provider/image_download.h"
#include "provider/provider.h"
#include "server/account_pages.h"
#include "server/chapter_lists.h"
#include "server/chapter_refresh.h"
#include "server/cover_fetcher.h"
#include "server/covers.h"
#include "server/image_store.h"
#include "server/library_service.h"
#include "server/load_progress.h"
#include "server/page_covers.h"
#include "server/reading_log.h"
#include "server/reading_service.h"
#include "server/reading_state.h"
#include "server/session.h"
#include "server/settings.h"
#include "view/viewmodels.h"
#include "web/http.h"
#include "web/router.h"
#include "web/session_store.h"

namespace inkloom::web {
class HttpServer;  // web/http_server.h
}

namespace inkloom::server {

struct MenuServices;  // menu_page.h

// The web layer's names, as the reader's handlers use them.
using web::AbortRequest;
using web::ClientWatch;
using web::Error;
using web::HttpServer;
using web::kNoCookie;
using web::kStatusBadGateway;
using web::kStatusBadRequest;
using web::kStatusForbidden;
using web::kStatusInternalServerError;
using web::kStatusMisdirectedRequest;
using web::kStatusMovedPermanently;
using web::kStatusNotImplemented;
using web::kStatusOK;
using web::kStatusTemporaryRedirect;
using web::Match;
using web::ParseQuery;
using web::Redirect;
using web::Request;
using web::Response;
using web::Router;
using web::Unescape;

// The MangaDex account page, where pages that met a guest's limit send the
// user to sign in.
inline constexpr std::string_view kAccountPage = "/account/mangadex";
// The account page without its first "/" (as the pages' links take it) when
// signing in may lift what `site` refused: a guest's cap, or a request limit
// that did not clear while signed out; "" otherwise (handler_reading.cc).
[[nodiscard]] std::string SignInPage(const inkloom::Error& e, const provider::Provider* site);

// LoadThumbnail's answer: the image key, and whether this call downloaded it.
struct LoadedThumbnail {
  std::string Key;
  bool Downloaded = false;
};

inline constexpr ErrorId kUnknownSession{"Unknown Session"};

using Providers = std::vector<std::shared_ptr<provider::Provider>>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Providers providers, database::Manager& db);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The page images of the chapters in reach, under keys of their own
  // chapter, and the thumbnails (image_store.h). Thread-safe, with a lock of
  // its own; readers take a reference to the bytes and send them after it.
  ImageStore ImageBuffers;
  // The sources (provider/registry.h), each thread-safe; constant after
  // construction. A reference goes to the one that accepts it (ProviderFor).
  const Providers Sites;
  // Owned by start-up and outlives the server's use of it.
  database::Manager& DbMgr;
  // The stored settings, read once and kept (settings.h). Thread-safe.
  Settings StoredSettings{DbMgr};
  // Session token -> session, with the store's own lock. A session unused
  // for longer than kSessionIdle ends (its cookie has expired in the
  // browser); past kMaxSessions, a login ends the one unused longest. When
  // a session ends, its covers and chapters go with it (the hook the
  // constructor registers). Tests set its clock (SetClock).
  web::SessionStore<UserSession> Sessions{kSessionIdle, kMaxSessions};
  static constexpr std::chrono::seconds kSessionIdle{3600};
  static constexpr size_t kMaxSessions = 1000;

 private:
  // Slots' opens, moves and prefetches: their tasks, their progress and
  // their waits (reading_service.h). Before the references below.
  Reading reading_;

 public:
  // Its waits under the names tests set (reading_service.h).
  std::atomic<std::chrono::milliseconds>& NeighbourWait = reading_.NeighbourWait;
  std::atomic<std::chrono::milliseconds>& SlowImageGrace = reading_.SlowImageGrace;
  std::atomic<size_t>& FirstPages = reading_.FirstPages;
  // Bounds each page image request, its wait for a connection included
  // (provider::kImageTimeout); tests shorten it.
  std::atomic<std::chrono::milliseconds> ImageTimeout{provider::kImageTimeout};

  // The site of a chapter or title reference: the first that accepts it;
  // nullptr when none does.
  [[nodiscard]] provider::Provider* ProviderFor(std::string_view ref) const;
  // The menu's choices of chapter language and image quality.
  [[nodiscard]] provider::ReadingChoices Choices() { return StoredSettings.Choices(); }
  // The site and reference of the title with this id in the tables: the
  // site the id table names for it, else the one whose own ids the tables
  // keep (database/site_ids.h).
  [[nodiscard]] Result<SiteTitle> TitleSite(int64_t title_id) const;
  // The site of each title id in one statement (the menu's rows); nullptr
  // where the site is not among Sites.
  [[nodiscard]] std::vector<provider::Provider*> TitleSites(
      std::span<const int64_t> title_ids) const;

  // Prints "Server starting...", listens on `port` on the loopback addresses,
  // calls `listening` (when given) once the port is bound, and serves; returns
  // only with the error that stopped serving (such as the port being taken).
  [[nodiscard]] Status Start(int port, const std::function<void()>& listening = {});
  // Binds the loopback addresses on `port` (0: a free one) with the route
  // table, without serving yet.
  [[nodiscard]] Result<std::unique_ptr<HttpServer>> Listen(uint16_t port);
  // Routes one request to its handler (or answers the router's 301). First
  // it refuses, with 421, a request whose Host is not this reader on the
  // port it listens on; then, with 403, a request from another site's page to
  // a route that changes state (the route table in server.cc declares each
  // route's RouteGuard; request_guard.h has the rules). A new route that
  // changes anything must be declared kChangesState (or kOpen) there.
  // Every answer leaves with the headers of safe_headers.h.
  void ServeHTTP(Response& w, Request& r);
  // Which route the request goes to, or where the router sends it; runs nothing.
  Match Dispatch(std::string_view method, std::string_view path, std::string_view raw_query) const;

  // The caller's session, named by the "session" cookie. On failure the reply
  // is already written (307 to "/login", or 500) and the caller returns at once.
  [[nodiscard]] Result<std::shared_ptr<UserSession>> getSessionFromCookie(Response& w,
                                                                          const Request& r);

  // Handlers, one per route. Same contract for all: write the reply to `w`.
  // What the menu's handler is given (menu_page.h).
  [[nodiscard]] MenuServices MenuPage();
  // A title read gets its newest number in the background at once, so that
  // the menu shown after reading has it without asking (handler_menu.cc).
  // Called once, by New.
  void WatchSavedViews();
  // The library's names follow a change of the title language or of "Show
  // English titles" (handler_menu.cc). Called once, by New.
  void WatchNameChoices();
  void HandleNewQuery(Response& w, Request& r);  // handler_reading.cc
  void HandleNew(Response& w, Request& r);       // handler_reading.cc
  void HandleNewSite(Response& w, Request& r);   // handler_reading.cc
  void HandleCurrent(Response& w, Request& r);   // handler_reading.cc
  void HandleImage(Response& w, Request& r);     // image_buffer.cc
  void HandleNext(Response& w, Request& r);      // handler_reading.cc
  void HandlePrev(Response& w, Request& r);      // handler_reading.cc
  void HandleExit(Response& w, Request& r);      // handler_reading.cc
  void HandleRetry(Response& w, Request& r);     // image_buffer.cc
  void HandleLoading(Response& w, Request& r);   // handler_reading.cc
  // A chapter at its own address, "/read/<site>/<chapter>" (reading_address.h):
  // shown as the view that shows it has it, else opened first.
  void HandleRead(Response& w, Request& r);  // handler_reading.cc

  // Image buffer (image_buffer.cc).
  // Downloads every image of `urls`, in parallel, into ImageBuffers under
  // keys of a chapter of their own; the list is in page order, one entry per
  // address. The site of `chapter` (empty: the last site) names alternatives
  // for images that fail. An image that still fails keeps its entry but
  // stays out of the buffer (one line names it); the images are not counted
  // for a view model.
  [[nodiscard]] std::vector<view::Image> AppendImagesToBuf(std::span<const std::string> urls,
                                                           std::string_view chapter = {});
  // Puts the title's thumbnail into ImageBuffers (and into manga.Definition
  // when it was downloaded): from the buffer, else from the record, else from
  // the site (thumbnails.cc). No lock is held during the fetch. On failure
  // nothing is stored.
  [[nodiscard]] Result<LoadedThumbnail> LoadThumbnail(database::Manga& manga);
  // LoadThumbnail for each title, one result each in the order given; the
  // downloads all start at once, none on a thread of its own.
  [[nodiscard]] std::vector<Result<LoadedThumbnail>> LoadThumbnails(
      std::span<database::Manga* const> mangas);
  // Background task: drops the view model's images from ImageBuffers, except
  // those a session slot still holds; they go when it lets go.
  void removeChapterImages(view::ImageViewModel vm);

  // The library's state and its menu work: the newest-number refresh, the
  // chapter lists for unread counts, the covers (library_service.h).
  [[nodiscard]] server::Library& Library() { return library_; }

 private:
  // Before the references below, which name its stores.
  server::Library library_{DbMgr, ImageBuffers, StoredSettings,
                           [this](int64_t title_id) { return TitleSite(title_id); }};

 public:
  // Its stores under the names the handlers and tests use; each is
  // thread-safe with a lock of its own.
  RefreshSchedule& ChapterRefresh = library_.ChapterRefresh;
  ChapterLists& TitleChapters = library_.TitleChapters;
  CoverStore& Covers = library_.Covers;

 private:
  // The covers the pages for finding and browsing show; after Covers.
  PageCovers page_covers_{Covers};

 public:
  // Those covers and their fetches (page_covers.h).
  [[nodiscard]] PageCovers& ShownCovers() { return page_covers_; }

  // Chapter navigation (handler_reading.cc): build the session's slots;
  // the neighbours of the view showing `from`.
  void LoadCurr(const std::shared_ptr<UserSession>& session);
  void LoadNext(const std::shared_ptr<UserSession>& session, const std::string& from);
  void LoadPrev(const std::shared_ptr<UserSession>& session, const std::string& from);

  // Test hook: waits until every background task started for the session
  // (prefetches, image removals) has ended; false if `timeout` passed first.
  [[nodiscard]] bool WaitForBackground(const UserSession& session,
                                       std::chrono::milliseconds timeout);
  // The same for every background task of the server (the exit message too).
  [[nodiscard]] bool WaitForAllBackground(std::chrono::milliseconds timeout);
  // Waits until the records of the user's views shown so far are written
  // (the viewer's page does not wait for them); false when `timeout` passed
  // first. Every page that shows what a user read calls it first.
  [[nodiscard]] bool WaitViewsSaved(int64_t user_id,
                                    std::chrono::milliseconds timeout = kViewSaveWait);
  // The same for every user: before the database is closed.
  [[nodiscard]] bool WaitAllViewsSaved(std::chrono::milliseconds timeout);
  // How long a page waits for the records before it shows what is stored.
  static constexpr std::chrono::milliseconds kViewSaveWait{10000};

 private:
  std::unique_ptr<Router> router_;  // constant after construction
  // ServeHTTP's dispatch, before the headers every answer gets.
  void route(Response& w, Request& r);
  // The port Listen bound; the Host and Origin checks accept only it.
  std::atomic<uint16_t> port_{0};
  // Registers that port with the HTTP client as one never fetched from; set
  // by Listen (one listening at a time).
  std::unique_ptr<provider::OwnPortToken> own_port_;

  // Reading internals (image_buffer.cc, handler_reading.cc).
  // Downloads and stores the chapter's images; with `hold`, raises each
  // key's count in the same lock hold as the store, so that the bytes
  // cannot be released before a view model owns them.
  // `load`, when given, counts the images as they end.
  [[nodiscard]] std::vector<view::Image> appendImages(provider::Provider* site,
                                                      std::string_view chapter,
                                                      std::span<const std::string> urls, bool hold,
                                                      LoadProgress::Open* load = nullptr);
  // Downloads one page image, trying its alternatives and then a fresh
  // address from the site (retry of a failed key); `address` becomes the
  // address it was last asked from.
  [[nodiscard]] Result<std::string> downloadPageImage(provider::Provider* site,
                                                      std::string& address);
  // Shares a view model whose images were stored with `hold`; when the last
  // reference goes, their counts drop again and unnamed images leave the buffer.
  ViewModelRef holdViewModel(view::ImageViewModel vm);
  // Images of a chapter that opened before they were all in (image_buffer.cc).
  struct ImageBatch;
  // Once every download of the batch has ended: tells the site which spare
  // servers served, and tries the failed images once more from the fresh
  // addresses the site names (blocking; never on the client thread).
  void tryAgainElsewhere(ImageBatch& batch);
  // Once every download of the batch has ended: stores the images fetched
  // afresh and marks the ones that failed for Retry.
  void finishLateImages(ImageBatch& batch);
  // Builds the current slot of the view showing `sub_url`; the page
  // fetch's error when that fails.
  [[nodiscard]] Status loadCurr(UserSession& session, const std::string& sub_url,
                                LoadProgress::Open* load = nullptr);
  // Opens the chapter for the caller's session (HandleNew, HandleNewQuery).
  void openChapter(Response& w, Request& r, std::string sub_url);
  // Opens the chapter in a view of the session and starts its prefetches;
  // false when it did not open (the reply is written then).
  [[nodiscard]] bool openInSession(Response& w, const Request& r,
                                   const std::shared_ptr<UserSession>& session,
                                   const std::string& sub_url);
  // Shows `chapter` in a view of its own when a view holds it ready in a
  // neighbour slot (Back after Next); whether one did.
  bool showFromSlot(const std::shared_ptr<UserSession>& session, const std::string& chapter);
  // The viewer page of the view showing `chapter`, with its records.
  void showChapter(Response& w, const Request& r, UserSession& session, const std::string& chapter);
  // Opens a chapter reference, or for a title reference the chapter read
  // last in it, else its first readable one.
  void openReference(Response& w, Request& r, provider::Provider& site, std::string ref);
  // The stored reference of the chapter the user read last in the title; "".
  std::string lastReadChapter(provider::Provider& site, std::string_view title_ref,
                              int64_t user_id);
  // The error page for a chapter that could not be opened, in words where
  // the error's kind says what happened (error_words.h).
  void writeOpenError(Response& w, std::string_view ref, const inkloom::Error& e);
  // An error page in the stored theme, never kept by the browser.
  void writeErrorPage(Response& w, int status, view::ErrorViewModel model);
  // The stored theme setting's value ("" when none).
  std::string storedTheme() { return StoredSettings.Value("theme"); }
  // The one-line notice after a move found no chapter that way: on the
  // menu, or with `reader` on the chapter's page.
  void setEndNotice(UserSession& session, const std::string& ref, bool next, bool reader);
  // Shifts the slots one chapter on (HandleNext, HandlePrev) when the slot
  // moved into is ready, and starts the removal and the prefetch.
  void moveChapter(Response& w, Request& r, bool next);
  // Fills a neighbour slot (next or prev) of the view showing `from`.
  void loadNeighbour(const std::shared_ptr<UserSession>& session, const std::string& from,
                     bool next);
  // Whether the site of `ref` caps the chapters read now (a guest's
  // allowance): prefetch then spares the previous chapter.
  [[nodiscard]] bool sparesReads(std::string_view ref) const;
  void startBackground(const std::shared_ptr<UserSession>& session, std::function<void()> task);
  // Queues the view's records with views_, behind the page.
  void saveView(const database::User& user, provider::ChapterRecord record, std::string sub_url);

  // What each user read, written behind the pages (reading_log.h).
  ReadingLog views_{DbMgr};
  // The MangaDex account's pages; after what it names.
  AccountPages account_pages_{MangaDexIn(Sites), DbMgr, StoredSettings, views_};

 public:
  // The account's pages and the read marks a title page brings in step
  // (account_pages.h).
  [[nodiscard]] AccountPages& Accounts() { return account_pages_; }
  // What each user read, written behind the pages (reading_log.h).
  [[nodiscard]] ReadingLog& Views() { return views_; }
  // Chapters kept as files in the local library (downloads/queue.h).
  [[nodiscard]] downloads::Queue& Downloads() { return *downloads_; }

 private:
  // Last, so that it goes first: its worker uses the sites above.
  std::unique_ptr<downloads::Queue> downloads_;
};

// The server for the sites and the database; empty buffers and sessions.
std::shared_ptr<Server> New(Providers providers, database::Manager& db);
// The same with one site (nullptr: none).
std::shared_ptr<Server> New(std::shared_ptr<provider::Provider> provider, database::Manager& db);

// The built-in local user every session belongs to.
database::User LocalUser();

// A fresh session token (web/session_store.h).
using web::NewSessionToken;

// A write the user asked for failed (disk full, read-only file): one line on
// standard error, and the answer is an error page with status 500 that says
// so, instead of a reply as if it had worked.
void SaveFailed(Response& w, const inkloom::Error& error);
// The standard-error line alone, for writes whose page is still shown.
void LogSaveFailure(const inkloom::Error& error);

// The embedded 16x16 icon served at /favicon.ico.
std::string_view FaviconBytes();

}  // namespace inkloom::server
