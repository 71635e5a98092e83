// Placeholders until the implementations land: every call fails.
#include "provider/mangadex/address.h"
#include "provider/mangadex/api.h"
#include "provider/mangadex/config.h"
#include "provider/mangadex/feed_cache.h"
#include "provider/mangadex/neighbours.h"
#include "provider/mangadex/rate_limiter.h"

namespace inkloom::provider::mangadex {
namespace {
// Gives the MangaDex client's callers fixed answers without any request to the site. Client calls
// that return an ApiResult all fail with the one error built here, so callers get their error
// path, while the plain helpers return empty, zero or unchanged values. The feed cache is the
// exception: its result comes from the fetch function its caller hands in.
ApiError NotYet() { return ApiError{ErrorKind::kOther, "MangaDex client not built yet"}; }
}  // namespace

std::optional<Address> ParseAddress(std::string_view) { return std::nullopt; }
bool IsUuid(std::string_view) { return false; }
std::string Lower(std::string_view text) { return std::string(text); }

Result<std::string> NormalizeAddress(std::string_view, std::string_view address) {
  return std::string(address);
}
Result<Config> ConfigFromEnvironment() { return Config{}; }

std::string Pick(const LocalizedText& text, std::string_view) {
  // The empty test must come first, since front() on an empty vector is undefined. The language is
  // not consulted: ja "A" before en "B" gives "A" even when en is asked for.
  return text.empty() ? std::string() : text.front().second;
}

RateLimiter& RateLimiter::Shared() {
  // Built on the first call, which C++ makes safe between threads; every caller then shares this
  // one instance.
  static RateLimiter limiter;
  return limiter;
}
// An empty std::function tests false, so a limiter made without a clock gets the steady one;
// calling an empty one would throw.
RateLimiter::RateLimiter(RateLimits limits, Clock now)
    : limits_(limits), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}
// Grants at once whatever the kind or the longest wait, and records no start.
RateLimiter::Slot RateLimiter::Reserve(RequestKind, std::chrono::milliseconds) { return {true, {}}; }
void RateLimiter::Pause(TimePoint) {}

FeedCache::FeedCache(std::chrono::seconds lifetime, Clock now, size_t max_titles)
    : lifetime_(lifetime), now_(std::move(now)), max_titles_(max_titles) {}
ApiResult<FeedCache::FeedPtr> FeedCache::Get(std::string_view, std::string_view, const Fetch& fetch) {
  // Runs on every call, so two calls for one title fetch twice.
  auto feed = fetch();
  // Must precede the dereference below, as a failed fetch holds no feed; its error is passed on
  // unchanged.
  if (!feed) return std::unexpected(feed.error());
  return std::make_shared<const Feed>(std::move(*feed));
}
void FeedCache::Forget(std::string_view) {}

std::strong_ordering ChapterNumber::operator<=>(const ChapterNumber&) const {
  return std::strong_ordering::equal;
}
std::optional<ChapterNumber> ParseChapterNumber(std::string_view) { return std::nullopt; }
std::optional<Chapter> Neighbour(std::span<const Chapter>, const Chapter&, bool, bool) {
  return std::nullopt;
}
std::optional<Chapter> FirstReadable(std::span<const Chapter>, bool) { return std::nullopt; }
std::optional<Chapter> NewestReadable(std::span<const Chapter>, bool) { return std::nullopt; }
std::vector<Chapter> ChapterList(std::span<const Chapter>, bool, std::span<const std::string>) {
  return {};
}
int ReadableAfter(std::span<const Chapter>, const Chapter&, bool) { return 0; }

// Defined ahead of the constructor and destructor because make_unique and the deletion of an Impl
// need the complete type.
class Client::Impl {};
Client::Client(Config config, ClientOptions, HttpClient&, RateLimiter&)
    : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;
ApiResult<Manga> Client::GetManga(std::string_view) { return std::unexpected(NotYet()); }
ApiResult<Chapter> Client::GetChapter(std::string_view) { return std::unexpected(NotYet()); }
ApiResult<Feed> Client::GetFeed(std::string_view, std::string_view) {
  return std::unexpected(NotYet());
}
ApiResult<std::shared_ptr<const Feed>> Client::CachedFeed(std::string_view, std::string_view) {
  return std::unexpected(NotYet());
}
void Client::ForgetFeed(std::string_view) {}
ApiResult<AtHome> Client::GetAtHome(std::string_view) { return std::unexpected(NotYet()); }
ApiResult<std::vector<std::string>> Client::PageUrls(std::string_view, Quality) {
  return std::unexpected(NotYet());
}
std::vector<std::string> Client::FreshPageUrls(std::span<const std::string>) { return {}; }
void Client::Report(const ImageReport&) {}
ApiResult<SearchPage> Client::Search(std::string_view, int, std::string_view,
                                     std::span<const std::string>) {
  return std::unexpected(NotYet());
}
std::string Client::CoverUrl(std::string_view, std::string_view) const { return {}; }
std::optional<ApiError> CheckReadable(const Chapter&) { return std::nullopt; }
std::vector<std::string> PageAddresses(const AtHome&, Quality) { return {}; }
const std::string& UserAgent() {
  // Static, so that the returned reference outlives the call.
  static const std::string ua = "Inkloom";
  return ua;
}

}  // namespace inkloom::provider::mangadex
