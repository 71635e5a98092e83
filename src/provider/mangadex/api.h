// The MangaDex API client: typed calls over the shared HTTP client, paced by
// the process-wide rate limiter, with the two caches reading needs (the
// chapter feed of a title, a chapter's image host).
//
//   mangadex::Client md(*mangadex::ConfigFromEnvironment());
//   auto chapter = md.GetChapter(id);                  // with its title and groups
//   if (!chapter) return Words(chapter.error());       // kNotFound, kMaintenance, ...
//   if (auto bad = CheckReadable(*chapter)) return Words(*bad);   // kExternal, ...
//   auto pages = md.PageUrls(id, Quality::kOriginal);  // at-home, reused for 5 minutes
//   auto feed = md.CachedFeed(chapter->manga_id, "en");
//   auto next = NextChapter(feed->chapters, *chapter, reset_per_volume);
//
// Requests carry the User-Agent "Inkloom/<version> (self-hosted manga
// reader)", never a Via or Authorization header. On a 429 answer a call
// waits until the time the site names (RetryWait, at most an hour) and
// tries once more, and every other call waits too; when that wait is
// longer than ClientOptions::max_wait, or the limiter's own wait would be,
// the call fails with kRateLimited and the wait instead of hanging. An
// answer nested too deep or with too many values (parse.h) is kOversized,
// refused before it is parsed; a listing never holds more than it asked for.
// Failures never throw; every error carries a technical line with the
// request, the HTTP status, the error title and the X-Request-ID.
//
// Thread contract: thread-safe; any thread except the HTTP client's own
// callback thread may call any member at once (calls block the caller). The
// feed cache and the image-host cache each have their own lock. The HTTP
// client and the rate limiter must outlive the Client.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider/http_client.h"
#include "provider/mangadex/config.h"
#include "provider/mangadex/feed_cache.h"
#include "provider/mangadex/parse.h"
#include "provider/mangadex/rate_limiter.h"
#include "provider/mangadex/types.h"

namespace inkloom::provider::mangadex {

// The content ratings the site shows when none are named (pornographic is
// left out).
inline constexpr std::string_view kDefaultRatings[] = {"safe", "suggestive", "erotica"};
// Every content rating; a feed asks for all of them (the user chose the title).
inline constexpr std::string_view kAllRatings[] = {"safe", "suggestive", "erotica", "pornographic"};

inline constexpr int kFeedPageSize = 500;     // the most a feed page may hold
inline constexpr int kSearchPageSize = 20;    // titles per search page
inline constexpr int kListingWindow = 10000;  // offset + limit may not pass it
inline constexpr int kFollowsPageSize = 100;  // the most a follows page may hold
// Title ids per GET /manga?ids[]=: the most the site takes (and the most a
// page of a listing holds).
inline constexpr size_t kMangaIdsPerGet = 100;
// Title ids per GET /manga/read: the address stays short.
inline constexpr size_t kReadMarkIdsPerGet = 100;
// Chapter ids per POST /manga/{id}/read: about 8 KB, under the 10 KB a body may hold.
inline constexpr size_t kReadMarksPerPost = 200;

class Account;  // account.h

struct ClientOptions {
  // A 429 wait (or the limiter's) longer than this fails the call with
  // kRateLimited rather than holding the reader.
  std::chrono::seconds max_wait{10};
  // How long background work (provider::BackgroundWork) waits for a free
  // start before the call fails with kRateLimited.
  std::chrono::seconds background_max_wait{60};
  // Bounds every API request, connect to last byte.
  std::chrono::milliseconds request_timeout{20000};
  // Bounds a report; reports are never waited for.
  std::chrono::milliseconds report_timeout{2000};
  // How long an image host from at-home is reused for one chapter.
  std::chrono::seconds at_home_lifetime{300};
  // How long a title's feed, a title and a chapter are kept in memory.
  std::chrono::seconds feed_lifetime{180};
  std::chrono::seconds entity_lifetime{180};
  // The clock of both caches (tests move it); the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now = {};
  // The account's clock, for its tokens' lifetimes; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> wall_now = {};
};

class Client {
 public:
  explicit Client(Config config = {}, ClientOptions options = {},
                  HttpClient& http = HttpClient::Shared(),
                  RateLimiter& limiter = RateLimiter::Shared());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return config_; }

  // ---- Titles and chapters ----------------------------------------------------

  // GET /manga/{id} with its cover_art: names, description, status, year,
  // rating, cover file, numbering. kNotFound for an unknown id.
  [[nodiscard]] ApiResult<Manga> GetManga(std::string_view manga_id);

  // Many titles a request (GET /manga with ids[], kMangaIdsPerGet a request,
  // every content rating, with covers): the titles the site knows, each
  // with its latest_upload. Unknown ids and ids that are no UUID are left
  // out. The titles are kept as CachedManga keeps them.
  [[nodiscard]] ApiResult<std::vector<Manga>> GetMangas(std::span<const std::string> manga_ids);

  // GET /chapter/{id} with its title (Chapter::manga) and scanlation groups.
  // An unavailable or external chapter is a chapter, not an error (see
  // CheckReadable); kNotFound for an unknown id.
  [[nodiscard]] ApiResult<Chapter> GetChapter(std::string_view chapter_id);

  // Every chapter of a title in `language` (GET /manga/{id}/feed, pages of
  // 500 until `total`, never past the 10,000 window), with scanlation group
  // names, all four content ratings, no chapters published in the future,
  // no unavailable ones; external and empty chapters are kept (the title
  // page links to them). Always asks the site.
  [[nodiscard]] ApiResult<Feed> GetFeed(std::string_view manga_id, std::string_view language);

  // The feed as GetFeed, from memory when it was fetched within
  // ClientOptions::feed_lifetime; callers at once for the same title and
  // language share one fetch. Failures are not kept.
  [[nodiscard]] ApiResult<std::shared_ptr<const Feed>> CachedFeed(std::string_view manga_id,
                                                                  std::string_view language);
  // Drops the kept feeds of a title (every language).
  void ForgetFeed(std::string_view manga_id);

  // GetManga and GetChapter from memory when asked within
  // ClientOptions::entity_lifetime, with shared fetches as CachedFeed (opening,
  // recording and prefetching a chapter ask the site once).
  [[nodiscard]] ApiResult<std::shared_ptr<const Manga>> CachedManga(std::string_view manga_id);
  [[nodiscard]] ApiResult<std::shared_ptr<const Chapter>> CachedChapter(
      std::string_view chapter_id);

  // ---- Images ------------------------------------------------------------------------

  // GET /at-home/server/{chapter}: always asks the site (counted in the
  // at-home limit). kNotFound for unknown and unavailable chapters.
  [[nodiscard]] ApiResult<AtHome> GetAtHome(std::string_view chapter_id);

  // The page image addresses of a chapter in page order, from an image host
  // given by at-home within ClientOptions::at_home_lifetime, else a new one.
  // An at-home answer without pages is kOther ("no pages").
  [[nodiscard]] ApiResult<std::vector<std::string>> PageUrls(std::string_view chapter_id,
                                                             Quality quality);

  // New addresses for page images that failed (addresses PageUrls gave): asks
  // at-home again once per chapter among them, whatever the age of the host
  // kept, and gives one address per failed one, in order. Empty when an
  // address is not one PageUrls gave or at-home failed.
  [[nodiscard]] std::vector<std::string> FreshPageUrls(std::span<const std::string> failed);

  // Sends an image fetch's outcome to the report endpoint in the background
  // (POST, JSON, ClientOptions::report_timeout) and returns at once. Skipped
  // for images on mangadex.org hosts; the answer is ignored.
  void Report(const ImageReport& report);

  // ---- Search ------------------------------------------------------------------------

  // One page (from 0) of titles matching `query` with chapters in
  // `language` and one of `ratings` (kDefaultRatings when empty), best match
  // first, 20 a page, with covers. A blank query gives an empty page without
  // a request, and so does a page past the 10,000 window.
  [[nodiscard]] ApiResult<SearchPage> Search(std::string_view query, int page,
                                             std::string_view language,
                                             std::span<const std::string> ratings = {});

  // ---- The user's account (all need it signed in: kSignIn otherwise) -------------------
  // Requests carry "Authorization: Bearer" (renewed as account.h says) and
  // go to the API's address only; no other call ever carries it.

  // The sign-in, its tokens and its secrets file.
  Account& account();
  // One page of the followed titles (GET /user/follows/manga, 100 a page
  // from `offset`, with covers).
  [[nodiscard]] ApiResult<CollectionPage<Manga>> GetFollows(int offset);
  // Every followed title, page after page until `total` (never past the
  // 10,000 window).
  [[nodiscard]] ApiResult<std::vector<Manga>> GetAllFollows();
  // The reading status of every title with one (GET /manga/status): title
  // id -> "reading", "completed", ...
  [[nodiscard]] ApiResult<std::map<std::string, std::string>> GetStatuses();
  // Whether the user follows the title; kNotFound for an unknown title.
  [[nodiscard]] ApiResult<bool> IsFollowing(std::string_view manga_id);
  // POST (follow) or DELETE (unfollow) /manga/{id}/follow.
  [[nodiscard]] ApiResult<void> SetFollowing(std::string_view manga_id, bool follow);
  // The chapters marked read on MangaDex of each title (GET /manga/read,
  // grouped, kReadMarkIdsPerGet titles a request): title id -> chapter ids.
  [[nodiscard]] ApiResult<std::map<std::string, std::vector<std::string>>> GetReadMarks(
      std::span<const std::string> manga_ids);
  // Marks chapters of one title read and unread on MangaDex (POST
  // /manga/{id}/read with updateHistory, kReadMarksPerPost ids a request).
  [[nodiscard]] ApiResult<void> MarkRead(std::string_view manga_id,
                                         std::span<const std::string> read,
                                         std::span<const std::string> unread = {});

  // ---- Addresses (no requests) ---------------------------------------------------------

  // The 256-pixel thumbnail of a cover: {uploads}/covers/{manga}/{file}.256.jpg;
  // "" when `cover_file` is empty.
  [[nodiscard]] std::string CoverUrl(std::string_view manga_id, std::string_view cover_file) const;

 private:
  class Impl;
  const Config config_;
  std::unique_ptr<Impl> impl_;
};

// kExternal (with its address) for a chapter published elsewhere, kNotFound
// for an unavailable one, kOther for one without pages; nullopt when it can
// be read.
[[nodiscard]] std::optional<ApiError> CheckReadable(const Chapter& chapter);

// The image addresses of an at-home answer: {base}/data/{hash}/{file} or
// {base}/data-saver/{hash}/{file}, in page order.
[[nodiscard]] std::vector<std::string> PageAddresses(const AtHome& at_home, Quality quality);

// How long a 429 answer asks to wait, `now` being when it came:
// X-RateLimit-Retry-After is the UNIX time the period ends, Retry-After a
// number of seconds or an HTTP date (http_client.h). Within [1 s,
// kMaxSiteWait] for any header values; one second when neither is readable.
[[nodiscard]] std::chrono::seconds RetryWait(const HttpResponse& answer,
                                             std::chrono::system_clock::time_point now);

// The User-Agent every MangaDex request carries.
[[nodiscard]] const std::string& UserAgent();

}  // namespace inkloom::provider::mangadex
