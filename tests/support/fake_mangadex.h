// A fake MangaDex for tests and benchmarks: the JSON API (manga, feed,
// chapter, at-home, aggregate, search), the uploads host (covers and the
// default image base), the MD@Home report endpoint and MD@Home "nodes" whose
// path tokens expire, all on one loopback port under path prefixes. Built
// from the API's public description only; see README.md for the catalogue,
// the routes and the knobs.
//
//   auto md = FakeMangaDex::Start({.latency = 100ms});
//   setenv("INKLOOM_MANGADEX_API", (*md)->api_base().c_str(), 1);   // .../api
//   std::string ch2 = (*md)->ChapterId(kMoonlit, "2");
//   (*md)->SetFault((*md)->ApiPath("/at-home/server/" + ch2), {.status = 429, .retry_in = 2s});
//   (*md)->ExpireTokens();                   // images under old tokens now answer 403
//   for (auto& r : (*md)->Requests()) ...    // role, method, target, headers, steady time
//
// Thread contract: thread-safe; every member may be called while requests are
// being served. The destructor stops serving, ends hanging answers and waits
// for every connection thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace inkloom::fakemangadex {

using Clock = std::chrono::system_clock;
using Time = std::chrono::sys_seconds;

// ---------------------------------------------------------------------------
// Catalogue

struct Group {
  std::string id;  // lower-case UUID
  std::string name;
};

struct Chapter {
  std::string id;                      // lower-case UUID
  std::optional<std::string> volume;   // "1"; nullopt: null
  std::optional<std::string> chapter;  // "5", "5.5", "6a"; nullopt: null (oneshot)
  std::optional<std::string> title;    // nullopt: null
  std::string language = "en";         // translatedLanguage
  int pages = 0;
  std::optional<std::string> external_url;  // nullopt: null
  // nullopt: the attribute is left out of the answer (counts as false).
  std::optional<bool> unavailable = false;
  std::vector<std::string> groups;  // scanlation group ids
  Time created_at{};
  Time publish_at{};  // readableAt is derived (createdAt when publishAt is ahead and externalUrl
                      // set)
  Time updated_at{};
  int version = 1;
};

struct Title {
  std::string id;  // lower-case UUID
  // Localized maps keep their order ("the first one given"). An empty
  // description is sent as [] (the API does that for empty maps).
  std::vector<std::pair<std::string, std::string>> title;
  std::vector<std::pair<std::string, std::string>> alt_titles;  // one-key maps, in order
  std::vector<std::pair<std::string, std::string>> description;
  std::string original_language = "ja";
  std::string status = "ongoing";  // ongoing, completed, hiatus, cancelled
  std::optional<int> year;
  std::string content_rating = "safe";  // safe, suggestive, erotica, pornographic
  bool chapter_numbers_reset_on_new_volume = false;
  std::string cover_id;    // the cover_art relationship's id
  std::string cover_file;  // "<uuid>.png" or ".jpg"; served under /covers/{id}/
  std::optional<std::string> cover_volume;
  int followed_count = 0;  // for order[followedCount]
  Time created_at{};
  Time updated_at{};
  std::vector<Chapter> chapters;  // the feed's order when no order[] is sent
};

struct Catalogue {
  std::vector<Group> groups;
  std::vector<Title> titles;  // the search's fixed order without a title
};

// Ids of the built-in catalogue (see README.md).
inline constexpr std::string_view kMoonlit = "4d2f0a11-6c1e-4b7a-9f10-000000000001";  // en 1-4
inline constexpr std::string_view kTwoGroups =
    "4d2f0a11-6c1e-4b7a-9f10-000000000002";  // dup numbers
inline constexpr std::string_view kGaps =
    "4d2f0a11-6c1e-4b7a-9f10-000000000003";  // ext/unavail/5.5/6a
inline constexpr std::string_view kOneshot =
    "4d2f0a11-6c1e-4b7a-9f10-000000000004";  // chapter null
inline constexpr std::string_view kVolumes =
    "4d2f0a11-6c1e-4b7a-9f10-000000000005";  // restarts per volume
inline constexpr std::string_view kFrenchOnly =
    "4d2f0a11-6c1e-4b7a-9f10-000000000006";  // no en chapters
inline constexpr std::string_view kNoEnglishTitle =
    "4d2f0a11-6c1e-4b7a-9f10-000000000007";  // title: ja-ro only
inline constexpr std::string_view kBilingual =
    "4d2f0a11-6c1e-4b7a-9f10-000000000008";  // en 1,3; fr 1,2,3
inline constexpr std::string_view kPornographic = "4d2f0a11-6c1e-4b7a-9f10-000000000009";
inline constexpr std::string_view kLong = "4d2f0a11-6c1e-4b7a-9f10-000000000010";  // 1,500 chapters
inline constexpr std::string_view kBigPages =
    "4d2f0a11-6c1e-4b7a-9f10-000000000011";  // 60 and 200 pages

// The built-in catalogue (see README.md). Deterministic: the same ids, names
// and dates on every call.
const Catalogue& DefaultCatalogue();

// ---------------------------------------------------------------------------
// Server

struct Options {
  uint16_t port = 0;                             // 0 picks a free port
  size_t image_bytes = 16 * 1024;                // about this many bytes per page image (PNG)
  std::chrono::milliseconds latency{0};          // added before every answer
  std::chrono::seconds token_lifetime{15 * 60};  // of an MD@Home node token
  int at_home_limit = 40;                        // at-home calls per window, then 429
  std::chrono::seconds at_home_window{60};
  // More API requests than this starting within one second answer 429
  // (Retry-After: 1); 0: no such limit (the default, so that the log shows
  // what a client did).
  int api_per_second = 0;
};

// Where at-home points page images.
enum class ImageBase {
  kNode,     // {base}/node-a/<token>: a fresh token per call, expiring (403), reported
  kUploads,  // the uploads host ({base}/uploads), no token, no report expected
};

// What to do with requests for one path (query ignored). `path` is a full
// path on the fake ("/api/at-home/server/<id>"); a path ending in '*' matches
// every path with that prefix; the longest match applies. Fields combine:
// latency first, then drop, hang, else status/body/headers.
struct Fault {
  int status = 0;                        // 0: the normal status
  std::chrono::milliseconds latency{0};  // extra delay for this path
  // Served instead of the normal body (application/json). Without it, a
  // status of 400 and above gets an API error body (see README.md).
  std::optional<std::string> body{};
  // Extra headers: e.g. {"Retry-After", "3"}.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Adds X-RateLimit-Retry-After = (UNIX time when answered) + retry_in.
  std::optional<std::chrono::seconds> retry_in{};
  bool hang = false;  // send the headers, then stall with no body
  bool drop = false;  // close the connection without an answer
  int times = -1;     // requests it applies to; -1: all
};

// Answers a broken or hostile MangaDex could send, for the client's bounds.
// Every answer stays under the client's 16 MiB bound on an answer's size.
enum class Hostile {
  kNone,
  // Every API answer that would be a 200: {"result":"ok","data":[[[…]]]},
  // arrays nested 100,000 deep.
  kDeepNesting,
  // Every API answer that would be a 200: {"result":"ok","data":[0,0,…]},
  // about 8 million values in just under 16 MiB.
  kManyValues,
  // Search and feed answer every match from `offset` on, whatever `limit`
  // says (the answer's `limit` is still the one asked for).
  kIgnoresLimit,
};

enum class Role { kApi, kUploads, kNode, kReport, kOther, kAuth };

// The account's user: these credentials and this personal client sign in.
inline constexpr std::string_view kUsername = "reader";
inline constexpr std::string_view kPassword = "correct horse battery staple";
inline constexpr std::string_view kClientId = "personal-client-0f3e-inkloom";
inline constexpr std::string_view kClientSecret = "s3cr3t-client-d4a1";

// What the token endpoint does with a refresh grant.
enum class RefreshMode {
  kRotate,     // a new access token and a new refresh token (the old one is spent)
  kKeep,       // a new access token, no refresh_token in the answer (the old one stays good)
  kReject,     // 400 {"error":"invalid_grant","error_description":"Token is not active"}
  kUnavailable,  // 503, a passing fault
  kTooMany,      // 429 with Retry-After: 30
  kHtml,         // 400 with an HTML page ("Just a moment...")
};

struct AccountCounts {
  size_t sign_ins = 0;   // password grants answered with tokens
  size_t refreshes = 0;  // refresh grants answered with tokens
  size_t revokes = 0;
  size_t follow_pages = 0;  // GET /user/follows/manga answered
  size_t read_gets = 0;     // GET /manga/read answered
  size_t read_posts = 0;    // POST /manga/{id}/read answered
};

struct LoggedRequest {
  Role role = Role::kOther;
  std::string method;  // "GET"
  std::string target;  // path and query as received: "/api/manga/<id>/feed?limit=500"
  std::string path;    // target without the query
  std::map<std::string, std::string>
      headers;                               // names in lower case (user-agent, via, authorization)
  std::chrono::steady_clock::time_point at;  // when the request was read
  int status = 0;                            // the status answered (0: dropped or hanging)
};

// The most requests passing `filter` (default: API requests) whose start
// falls inside any one window of length `window`: for checks like "never
// more than 5 API requests start in any second".
size_t MostStartsInAnyWindow(
    const std::vector<LoggedRequest>& log,
    std::chrono::steady_clock::duration window = std::chrono::seconds(1),
    const std::function<bool(const LoggedRequest&)>& filter = [](const LoggedRequest& r) {
      return r.role == Role::kApi;
    });

struct Report {
  std::string content_type;
  std::string body;  // as received
  std::chrono::steady_clock::time_point at;
};

class FakeMangaDex {
 public:
  [[nodiscard]] static Result<std::unique_ptr<FakeMangaDex>> Start(Options options = {});
  ~FakeMangaDex();
  FakeMangaDex(const FakeMangaDex&) = delete;
  FakeMangaDex& operator=(const FakeMangaDex&) = delete;

  uint16_t port() const;
  std::string base() const;          // http://127.0.0.1:PORT
  std::string api_base() const;      // http://127.0.0.1:PORT/api      (INKLOOM_MANGADEX_API)
  std::string uploads_base() const;  // http://127.0.0.1:PORT/uploads  (INKLOOM_MANGADEX_UPLOADS)
  std::string report_url() const;    // http://127.0.0.1:PORT/report   (INKLOOM_MANGADEX_REPORT)
  // The fake's path of an API route, for faults and counts: "/api" + route.
  std::string ApiPath(std::string_view route) const;

  // --- catalogue (changes apply to the next request) ---
  Catalogue Snapshot() const;
  // Runs `edit` on the live catalogue under the lock.
  void Edit(const std::function<void(Catalogue&)>& edit);
  void AddTitle(Title title);
  // Replaces the chapters of a title; false when the title is unknown.
  bool SetChapters(std::string_view title_id, std::vector<Chapter> chapters);
  // Adds a chapter to a title (its id is made up when empty; its dates
  // default to now). Returns the chapter's id, or "" for an unknown title.
  std::string AddChapter(std::string_view title_id, Chapter chapter);
  // Publishes chapter `number` now: `pages` pages in `language` by the
  // title's first group. Returns the new chapter's id ("" for an unknown title).
  std::string PublishChapter(std::string_view title_id, std::string number,
                             std::string language = "en", int pages = 5);
  // The id of the first chapter of a title with that number (nullopt: the
  // oneshot) and language, of `group_id` when not empty; "" when none.
  std::string ChapterId(std::string_view title_id, std::optional<std::string> number,
                        std::string_view language = "en", std::string_view group_id = {}) const;

  // --- images ---
  // The hash and file names at-home gives for a chapter (page order).
  std::string ChapterHash(std::string_view chapter_id) const;
  std::vector<std::string> PageFiles(std::string_view chapter_id, bool data_saver = false) const;
  // The exact bytes served for page `page` (from 0) and for a cover
  // (`size` 0: the original; 256 or 512: the thumbnail).
  std::string PageBytes(std::string_view chapter_id, int page, bool data_saver = false) const;
  std::string CoverBytes(std::string_view title_id, int size = 0) const;
  // http://127.0.0.1:PORT/uploads/covers/{id}/{file}[.256.jpg]
  std::string CoverUrl(std::string_view title_id, int size = 0) const;
  void SetImageBytes(size_t bytes);

  // --- at-home and nodes ---
  void SetImageBase(ImageBase base);
  void SetTokenLifetime(std::chrono::seconds lifetime);  // for tokens issued from now on
  void ExpireTokens();                                   // every token issued so far
  void SetAtHomeLimit(int calls, std::chrono::seconds window);
  size_t AtHomeCalls() const;            // at-home answers given so far (any status)
  void SetApiRateLimit(int per_second);  // as Options::api_per_second

  // --- faults and modes ---
  void SetLatency(std::chrono::milliseconds latency);
  void SetFault(std::string path, Fault fault);
  void ClearFaults();
  void ReleaseHangs();  // ends every hanging answer (the connection is closed)
  // 503 on every route but the control routes and the report endpoint.
  void SetMaintenance(bool on);
  // at-home answers a 403 whose error title names the guest limit, and keeps
  // doing so (an invented shape; see README.md).
  void SetGuestLimit(bool on);
  void SetHostile(Hostile mode);  // kNone: back to well-behaved answers

  // --- the user's account (kUsername etc. sign in) ---
  std::string auth_base() const;  // http://127.0.0.1:PORT/auth  (INKLOOM_MANGADEX_AUTH)
  void SetAccessLifetime(std::chrono::seconds lifetime);  // expires_in of new access tokens
  void ExpireAccessTokens();  // every access token so far: 401 "The access token expired"
  void SetRefreshMode(RefreshMode mode);
  void SetSignInStatus(int status);  // a refused password grant's status: 400 (default) or 401
  // At-home calls without a good token after `chapters` of them answer the
  // guest-limit error (an invented shape); -1 off.
  void SetGuestCap(int chapters);
  void Follow(std::string_view manga_id, bool on = true);
  void SetReadingStatus(std::string_view manga_id, std::optional<std::string> status);
  void MarkReadOnSite(std::string_view manga_id, std::string_view chapter_id, bool read = true);
  AccountCounts Counts() const;
  std::set<std::string> Follows() const;
  std::map<std::string, std::string> ReadingStatuses() const;
  std::set<std::string> ReadMarks(std::string_view manga_id) const;
  // Adds `n` titles "Followed NNN" (ids 7e000000-…-NNNNNNNNNNNN, one chapter
  // each) and follows them; gives their ids.
  std::vector<std::string> AddFollowedTitles(int n);

  // --- logs ---
  std::vector<LoggedRequest> Requests() const;  // arrival order; control routes not logged
  std::vector<std::string> Log() const;         // "GET /api/manga/<id>?includes[]=cover_art"
  size_t Count(std::string_view path) const;    // requests whose path (no query) equals `path`
  std::vector<Report> Reports() const;
  void ClearLog();  // requests and reports
  // Every knob back to the start state: faults, modes, latency, logs, the
  // at-home window and tokens, and the built-in catalogue.
  void Reset();

  // An API error body:
  // {"result":"error","errors":[{"id":…,"status":…,"title":…,"detail":…,"context":null}]}
  static std::string ErrorBody(int status, std::string_view title, std::string_view detail);

  class Impl;

 private:
  explicit FakeMangaDex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace inkloom::fakemangadex
