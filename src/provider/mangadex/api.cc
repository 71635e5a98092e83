#include "provider/mangadex/api.h"

#include <algorithm>
#include <cctype>
#include <future>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "provider/background.h"
#include "provider/image_download.h"
#include "provider/mangadex/address.h"
#include "provider/mangadex/parse.h"
#include "provider/mangadex/account.h"

namespace inkloom::provider::mangadex {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest a search waits for its start time.
constexpr std::chrono::milliseconds kSearchMaxWait = 2s;

// Percent-encodes a query value: everything but the unreserved characters.
std::string Encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A query string built in order; array parameters repeat their name with
// brackets, as the API reads them.
class Query {
 public:
  Query& Add(std::string_view name, std::string_view value) {
    out_ += out_.empty() ? '?' : '&';
    out_ += name;
    out_ += '=';
    out_ += Encode(value);
    return *this;
  }
  Query& Add(std::string_view name, int value) { return Add(name, std::to_string(value)); }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  return Lower(text).find(word) != std::string::npos;
}

// Whether an error answer says that reading needs an account. The API
// documents no such error; this reads its title and text for the wording
// such a limit would use.
bool SaysGuestLimit(const ErrorEntry& e) {
  for (std::string_view text : {std::string_view(e.title), std::string_view(e.detail)}) {
    if (ContainsIgnoringCase(text, "guest")) return true;
    if (ContainsIgnoringCase(text, "account") &&
        (ContainsIgnoringCase(text, "limit") || ContainsIgnoringCase(text, "required")))
      return true;
  }
  return false;
}

std::string RequestIdPart(const HttpResponse& r) {
  auto id = r.Header("X-Request-ID");
  return id && !id->empty() ? fmt::format(" (X-Request-ID {})", *id) : std::string();
}

// The technical line of a failed answer.
std::string Describe(std::string_view verb, std::string_view url, const HttpResponse& r,
                     const ErrorEntry* e) {
  std::string line = fmt::format("{} {}: HTTP {}", verb, url, r.status);
  if (e != nullptr && !e->title.empty()) line += " " + e->title;
  line += RequestIdPart(r);
  if (e != nullptr && !e->detail.empty()) {
    line += ": " + e->detail.substr(0, 200);
  }
  return line;
}

std::string CollapseBlanks(std::string_view text) {
  std::string out;
  bool blank = false;
  for (unsigned char c : text) {
    if (std::isspace(c) || c < 0x20) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The words of an answer in plain text ("You must set an appropriate
// User-Agent header"): one line of at most 200 bytes, cut at a character;
// "" for any other answer (an HTML page says nothing a reader can use).
std::string PlainReason(const HttpResponse& r) {
  const std::string type = Lower(r.Header("Content-Type").value_or(""));
  if (!type.starts_with("text/plain")) return {};
  std::string text = CollapseBlanks(r.body.substr(0, 400));
  if (text.size() > 200) {
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

std::string HostOfBase(std::string_view url) { return HostOf(url); }

bool OnMangaDexOrg(std::string_view url) {
  const std::string host = HostOfBase(url);
  return host == "mangadex.org" || host.ends_with(".mangadex.org");
}

ApiError Other(std::string detail) { return ApiError{ErrorKind::kOther, std::move(detail)}; }

ApiError NotFound(std::string detail) { return ApiError{ErrorKind::kNotFound, std::move(detail)}; }

}  // namespace

const std::string& UserAgent() {
  static const std::string ua =
      fmt::format("Inkloom/{} (self-hosted manga reader)", INKLOOM_VERSION);
  return ua;
}

std::string Pick(const LocalizedText& text, std::string_view language) {
  for (std::string_view want : {language, std::string_view("en")}) {
    for (const auto& [lang, value] : text) {
      if (!want.empty() && lang == want && !value.empty()) return value;
    }
  }
  for (const auto& entry : text) {
    if (!entry.second.empty()) return entry.second;
  }
  return {};
}

std::string Manga::Name(std::string_view language, bool english) const {
  if (english) {
    const bool main_english =
        std::any_of(title.begin(), title.end(),
                    [](const auto& t) { return t.first == "en" && !t.second.empty(); });
    if (!main_english)
      for (const auto& [lang, text] : alt_titles)
        if (lang == "en" && !text.empty()) return text;
  }
  return Pick(title, language);
}

std::optional<ApiError> CheckReadable(const Chapter& chapter) {
  if (chapter.unavailable) {
    return NotFound(fmt::format("chapter {} is marked unavailable", chapter.id));
  }
  if (chapter.pages > 0) return std::nullopt;
  if (!chapter.external_url.empty()) {
    return ApiError{ErrorKind::kExternal,
                    fmt::format("chapter {} is published at {}", chapter.id, chapter.external_url),
                    chapter.external_url};
  }
  return Other(fmt::format("chapter {} has no pages", chapter.id));
}

std::chrono::seconds RetryWait(const HttpResponse& answer,
                               std::chrono::system_clock::time_point now) {
  std::chrono::seconds wait = 1s;
  if (auto until = HeaderNumber(answer.Header("X-RateLimit-Retry-After").value_or(""))) {
    // Both within 10^15 s of 1970 (HeaderNumber saturates): no overflow.
    wait = ClampSiteWait(*until -
                         std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  } else if (auto after = RetryAfter(answer, now)) {
    wait = *after;
  }
  // Asking again at once after a 429 is never what the site wants.
  return std::max(wait, std::chrono::seconds(1));
}

std::vector<std::string> PageAddresses(const AtHome& at_home, Quality quality) {
  const bool saver = quality == Quality::kDataSaver && !at_home.data_saver.empty();
  const auto& files = saver ? at_home.data_saver : at_home.data;
  const std::string prefix =
      fmt::format("{}/{}/{}/", at_home.base_url, saver ? "data-saver" : "data", at_home.hash);
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const std::string& f : files) out.push_back(prefix + f);
  return out;
}

// ---- Client ---------------------------------------------------------------------------

class Client::Impl {
 public:
  Impl(const Config& config, ClientOptions options, HttpClient& http, RateLimiter& limiter)
      : config_(config),
        options_(std::move(options)),
        http_(http),
        limiter_(limiter),
        now_(options_.now ? options_.now : [] { return SteadyClock::now(); }),
        feeds_(options_.feed_lifetime, now_),
        // A look at many titles at once (GetMangas) keeps a listing's worth,
        // which the newest-chapter check then reads title by title.
        mangas_(options_.entity_lifetime, now_, kMangaIdsPerGet + kMangaIdsPerGet / 4),
        chapters_(options_.entity_lifetime, now_, 256),
        // Local addresses only where the settings themselves point at one
        // (a test fake, a local mirror).
        policy_(SitePolicy({config.api, config.uploads, config.report})),
        account_(std::make_unique<Account>(config, http, options_.wall_now,
                                           options_.request_timeout)) {}

  // A request to the API at the pace of the limiter. Gives the answer body
  // of a 2xx answer, else the error in words. One 429 is waited out and the
  // request made again; with `auth`, one 401 that says the access token
  // expired is answered by renewing it and asking again.
  ApiResult<std::string> Call(RequestKind kind, const std::string& url) {
    return Send({.kind = kind, .url = url});
  }

  struct ApiRequest {
    RequestKind kind = RequestKind::kApi;
    HttpMethod method = HttpMethod::kGet;
    std::string url;
    std::string json_body = {};  // sent as application/json when not empty
    bool auth = false;           // carries the account's Authorization header
    // Statuses given back as an answer rather than an error (a 404 that
    // means "not followed"); the body is then the answer.
    std::vector<long> answers = {};
    long* status = nullptr;  // set to the final status when given
  };

  ApiResult<std::string> Send(const ApiRequest& req) {
    const std::string_view verb = req.method == HttpMethod::kPost     ? "POST"
                                  : req.method == HttpMethod::kDelete ? "DELETE"
                                                                      : "GET";
    std::string authorization;
    if (req.auth) {
      auto header = account_->Authorization();
      if (!header) return std::unexpected(header.error());
      authorization = std::move(*header);
    }
    bool renewed = false;
    // A search that would queue longer is refused: a storm of them must not
    // hold the server's connections while they wait.
    const std::chrono::milliseconds max_wait =
        req.kind == RequestKind::kSearch
            ? std::min<std::chrono::milliseconds>(options_.max_wait, kSearchMaxWait)
            : std::chrono::milliseconds(options_.max_wait);
    const bool background = provider::InBackground();
    for (int attempt = 0;; ++attempt) {
      auto slot = background ? BackgroundSlot(req.kind) : limiter_.Reserve(req.kind, max_wait);
      // A 429 seen meanwhile (by any call) takes back a start inside its
      // pause; the next one is behind it, or too far to wait for.
      while (slot.granted && !limiter_.AwaitStart(slot)) {
        slot = background ? BackgroundSlot(req.kind) : limiter_.Reserve(req.kind, max_wait);
      }
      if (!slot.granted) {
        const auto wait = std::chrono::ceil<std::chrono::seconds>(slot.delay);
        return std::unexpected(
            ApiError{ErrorKind::kRateLimited,
                     fmt::format("{} {}: the reader's own request limit would wait {} s", verb,
                                 req.url, wait.count()),
                     {},
                     wait});
      }
      auto response = Fetch(req, authorization);
      if (!response) return std::unexpected(Other(response.error().message()));
      if (req.status) *req.status = response->status;
      if ((response->status >= 200 && response->status < 300) ||
          std::find(req.answers.begin(), req.answers.end(), response->status) !=
              req.answers.end())
        return std::move(response->body);

      const auto entry = ParseErrorAnswer(response->body);
      const ErrorEntry* e = entry ? &*entry : nullptr;
      const std::string line = Describe(verb, req.url, *response, e);
      if (e != nullptr && SaysGuestLimit(*e)) {
        // The site says this call needs an account: a signed-in user's
        // token goes with it once. Otherwise it stays off the calls that
        // need none (their answers may then be cached).
        if (authorization.empty() && account_->SignedIn()) {
          if (auto header = account_->Authorization()) {
            authorization = std::move(*header);
            --attempt;  // not a retry after a 429
            continue;
          }
        }
        return std::unexpected(
            ApiError{ErrorKind::kGuestLimit, line, {}, {}, {}, static_cast<int>(response->status)});
      }
      if (req.auth && response->status == 401 && !renewed &&
          ContainsIgnoringCase(response->Header("WWW-Authenticate").value_or(""), "expired")) {
        renewed = true;
        auto header = account_->Renewed(authorization);
        if (!header) return std::unexpected(header.error());
        authorization = std::move(*header);
        --attempt;  // a renewal is no retry after a 429
        continue;
      }
      if (response->status == 429) {
        const auto wait = RetryWait(*response, std::chrono::system_clock::now());
        // An endpoint's own limit names the end of its window; that limit
        // waits, the rest of the API goes on. Any other 429 is the whole
        // API's: everyone waits, as going on after it ends in a ban.
        const bool own_window = response->Header("X-RateLimit-Retry-After").has_value();
        limiter_.Pause(limiter_.Now() + wait, own_window ? req.kind : RequestKind::kApi);
        if (attempt == 0 && wait <= options_.max_wait) continue;
        return std::unexpected(ApiError{ErrorKind::kRateLimited, line, {}, wait, {}, 429});
      }
      ApiError out{ErrorKind::kOther, line};
      out.status = static_cast<int>(response->status);
      if (response->status == 404) out.kind = ErrorKind::kNotFound;
      if (response->status == 503) out.kind = ErrorKind::kMaintenance;
      if (response->status == 401 && req.auth) out.kind = ErrorKind::kSignIn;
      // A refusal in plain words is shown as the site wrote it.
      if (e == nullptr) out.reason = PlainReason(*response);
      return std::unexpected(std::move(out));
    }
  }

  // A start for background work: it takes free starts only, trying again
  // when the limiter says one may be free, for at most
  // ClientOptions::background_max_wait.
  RateLimiter::Slot BackgroundSlot(RequestKind kind) {
    const auto deadline = SteadyClock::now() + options_.background_max_wait;
    for (;;) {
      auto slot = limiter_.TryBackground(kind);
      if (slot.granted) return slot;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (slot.delay > left) return slot;
      limiter_.AwaitTurn(slot.delay);
    }
  }

  Result<HttpResponse> Fetch(const ApiRequest& req, const std::string& authorization) {
    std::promise<Result<HttpResponse>> promise;
    auto future = promise.get_future();
    RequestOptions request;
    request.headers = {{"User-Agent", UserAgent()}, {"Accept", "application/json"}};
    // Only to the API, and only where a call needs it.
    if (!authorization.empty() && account_->MaySeeToken(req.url)) {
      request.headers.push_back({"Authorization", authorization});
      // An answer for this user must not come from or go into a shared cache.
      request.headers.push_back({"Cache-Control", "no-cache"});
    }
    request.method = req.method;
    if (!req.json_body.empty()) {
      request.body = req.json_body;
      request.headers.push_back({"Content-Type", "application/json"});
    }
    request.timeout = options_.request_timeout;
    request.policy = policy_;
    request.max_body_bytes = kMaxPageBytes;
    http_.Start(req.url, std::move(request),
                [&promise](Result<HttpResponse> r) { promise.set_value(std::move(r)); });
    return future.get();
  }

  template <class T, class Parse>
  ApiResult<T> CallAndParse(RequestKind kind, const std::string& url, Parse parse) {
    return CallAndParse<T>(ApiRequest{.kind = kind, .url = url}, parse);
  }

  template <class T, class Parse>
  ApiResult<T> CallAndParse(const ApiRequest& req, Parse parse) {
    const std::string& url = req.url;
    auto body = Send(req);
    if (!body) return std::unexpected(body.error());
    // Told apart from a malformed answer: the answer was refused unread, on
    // purpose, and asking again gets the same.
    switch (CheckJsonBounds(*body)) {
      case JsonBounds::kWithin:
        break;
      case JsonBounds::kTooDeep:
        return std::unexpected(ApiError{
            ErrorKind::kOversized,
            fmt::format("GET {}: MangaDex sent an answer too deep to read (nested more than {} "
                        "levels)",
                        url, kMaxJsonDepth)});
      case JsonBounds::kTooMany:
        return std::unexpected(ApiError{
            ErrorKind::kOversized,
            fmt::format("GET {}: MangaDex sent an answer too large to read (more than {} values)",
                        url, kMaxJsonValues)});
    }
    auto parsed = parse(*body);
    if (!parsed) {
      return std::unexpected(
          Other(fmt::format("GET {}: the answer is not the JSON expected", url)));
    }
    return std::move(*parsed);
  }

  ApiResult<Feed> GetFeed(std::string_view manga_id, std::string_view language) {
    if (!IsUuid(manga_id))
      return std::unexpected(NotFound(fmt::format("no title id \"{}\"", manga_id)));
    const std::string id = Lower(manga_id);
    Feed feed;
    int offset = 0;
    for (;;) {
      const int limit = std::min(kFeedPageSize, kListingWindow - offset);
      if (limit <= 0) {
        feed.truncated = offset < feed.total;
        break;
      }
      Query q;
      q.Add("limit", limit).Add("offset", offset);
      if (!language.empty()) q.Add("translatedLanguage[]", language);
      q.Add("includes[]", "scanlation_group");
      for (std::string_view rating : kAllRatings) q.Add("contentRating[]", rating);
      // Any include flag turns off the site's "published by now" default,
      // so it is asked for in words as well.
      q.Add("includeFuturePublishAt", "0").Add("includeUnavailable", "0");
      q.Add("order[volume]", "asc").Add("order[chapter]", "asc");
      const std::string url = fmt::format("{}/manga/{}/feed{}", config_.api, id, q.str());
      auto page = CallAndParse<CollectionPage<Chapter>>(RequestKind::kApi, url, ParseChapterList);
      if (!page) return std::unexpected(page.error());
      // No more than asked for, whatever the site sends.
      if (page->items.size() > static_cast<size_t>(limit)) page->items.resize(limit);
      feed.total = page->total;
      const bool empty = page->items.empty();
      for (Chapter& c : page->items) feed.chapters.push_back(std::move(c));
      offset += limit;
      // An empty page ends it even if `total` says more: no endless paging.
      if (empty || offset >= feed.total) break;
    }
    return feed;
  }

  ApiResult<AtHome> GetAtHome(std::string_view chapter_id) {
    if (!IsUuid(chapter_id))
      return std::unexpected(NotFound(fmt::format("no chapter id \"{}\"", chapter_id)));
    const std::string id = Lower(chapter_id);
    const std::string url = fmt::format("{}/at-home/server/{}", config_.api, id);
    auto at_home = CallAndParse<AtHome>(RequestKind::kAtHome, url, ParseAtHomeAnswer);
    if (at_home) Remember(id, *at_home);
    return at_home;
  }

  ApiResult<std::vector<std::string>> PageUrls(std::string_view chapter_id, Quality quality) {
    const std::string id = Lower(chapter_id);
    auto at_home = KeptOrFetched(id);
    if (!at_home) return std::unexpected(at_home.error());
    if (at_home->data.empty()) {
      return std::unexpected(Other(fmt::format("chapter {}: the image host lists no pages", id)));
    }
    return PageAddresses(*at_home, quality);
  }

  // The kept image host of a chapter when young enough, else a new at-home
  // answer; callers at once for one chapter share one call (opening a
  // chapter while its prefetch asks costs one at-home call, not two).
  ApiResult<AtHome> KeptOrFetched(const std::string& id) {
    std::promise<ApiResult<AtHome>> promise;
    {
      std::unique_lock lock(hosts_mu_);
      auto it = hosts_.find(id);
      if (it != hosts_.end() && now_() - it->second.fetched < options_.at_home_lifetime)
        return it->second.at_home;
      if (auto pending = in_flight_.find(id); pending != in_flight_.end()) {
        auto shared = pending->second;
        lock.unlock();
        return shared.get();
      }
      in_flight_.emplace(id, promise.get_future().share());
    }
    auto fresh = GetAtHome(id);
    {
      std::lock_guard lock(hosts_mu_);
      in_flight_.erase(id);
    }
    promise.set_value(fresh);
    return fresh;
  }

  std::vector<std::string> FreshPageUrls(std::span<const std::string> failed) {
    // Which chapter and page each failed address was, from the hosts given.
    struct Place {
      std::string chapter;
      size_t page = 0;
      Quality quality = Quality::kOriginal;
    };
    std::vector<Place> places;
    {
      std::lock_guard lock(hosts_mu_);
      for (const std::string& url : failed) {
        std::optional<Place> found;
        for (const auto& [chapter, kept] : hosts_) {
          for (const AtHome& given : kept.given) {
            for (Quality q : {Quality::kOriginal, Quality::kDataSaver}) {
              const bool saver = q == Quality::kDataSaver;
              const std::string prefix = fmt::format("{}/{}/{}/", given.base_url,
                                                     saver ? "data-saver" : "data", given.hash);
              if (!url.starts_with(prefix)) continue;
              const auto& files = saver ? given.data_saver : given.data;
              auto at = std::find(files.begin(), files.end(), url.substr(prefix.size()));
              if (at != files.end()) {
                found = Place{chapter, static_cast<size_t>(at - files.begin()), q};
                break;
              }
            }
            if (found) break;
          }
          if (found) break;
        }
        if (!found) return {};
        places.push_back(std::move(*found));
      }
    }
    std::map<std::string, std::optional<AtHome>> fresh;
    for (const Place& p : places) {
      if (fresh.contains(p.chapter)) continue;
      auto at_home = GetAtHome(p.chapter);
      fresh[p.chapter] = at_home ? std::optional<AtHome>(std::move(*at_home)) : std::nullopt;
    }
    std::vector<std::string> out;
    for (const Place& p : places) {
      const auto& at_home = fresh[p.chapter];
      if (!at_home) return {};
      const auto urls = PageAddresses(*at_home, p.quality);
      if (p.page >= urls.size()) return {};
      out.push_back(urls[p.page]);
    }
    return out;
  }

  void Report(const ImageReport& report) {
    // The site's own hosts need no reports.
    if (OnMangaDexOrg(report.url)) return;
    nlohmann::ordered_json body = {{"url", report.url},
                                   {"success", report.success},
                                   {"bytes", report.bytes},
                                   {"duration", report.duration.count()},
                                   {"cached", report.cached}};
    RequestOptions request;
    request.headers = {{"User-Agent", UserAgent()}, {"Content-Type", "application/json"}};
    request.method = HttpMethod::kPost;
    // Invalid UTF-8 in an address is replaced rather than thrown about.
    request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.timeout = options_.report_timeout;
    request.policy = policy_;
    request.max_body_bytes = 64 * 1024;  // the answer is not read
    // Best effort: the answer (or its failure) changes nothing.
    http_.Start(config_.report, std::move(request), [](Result<HttpResponse>) {});
  }

  ApiResult<SearchPage> Search(std::string_view query, int page, std::string_view language,
                               std::span<const std::string> ratings) {
    SearchPage out;
    out.page = std::max(page, 0);
    const std::string title = CollapseBlanks(query);
    const int offset = out.page * kSearchPageSize;
    if (title.empty() || out.page > kListingWindow / kSearchPageSize - 1) return out;

    Query q;
    q.Add("title", title).Add("limit", kSearchPageSize).Add("offset", offset);
    q.Add("includes[]", "cover_art");
    bool any = false;
    for (const std::string& r : ratings) {
      if (std::find(std::begin(kAllRatings), std::end(kAllRatings), r) == std::end(kAllRatings))
        continue;
      q.Add("contentRating[]", r);
      any = true;
    }
    if (!any) {
      for (std::string_view r : kDefaultRatings) q.Add("contentRating[]", r);
    }
    if (!language.empty()) q.Add("availableTranslatedLanguage[]", language);
    q.Add("order[relevance]", "desc");
    const std::string url = fmt::format("{}/manga{}", config_.api, q.str());
    auto list = CallAndParse<CollectionPage<Manga>>(RequestKind::kSearch, url, ParseMangaList);
    if (!list) return std::unexpected(list.error());
    out.titles = std::move(list->items);
    // A site that ignores the limit must not make one page show thousands
    // of titles (and fetch a cover for each).
    if (out.titles.size() > static_cast<size_t>(kSearchPageSize))
      out.titles.resize(kSearchPageSize);
    out.total = list->total;
    const int next = offset + kSearchPageSize;
    out.has_next = next < out.total && next + kSearchPageSize <= kListingWindow;
    return out;
  }

  const Config& config_;
  const ClientOptions options_;
  HttpClient& http_;
  RateLimiter& limiter_;
  const std::function<SteadyClock::time_point()> now_;
  FeedCache feeds_;
  KeptAnswers<Manga> mangas_;
  ChapterCache chapters_;
  const std::shared_ptr<const AddressPolicy> policy_;
  const std::unique_ptr<Account> account_;

 private:
  // Keeps an at-home answer for PageUrls and FreshPageUrls.
  void Remember(const std::string& chapter, const AtHome& at_home) {
    std::lock_guard lock(hosts_mu_);
    const auto now = now_();
    // Hosts given long ago can no longer be asked about.
    for (auto it = hosts_.begin(); it != hosts_.end();) {
      it = now - it->second.fetched > 30min ? hosts_.erase(it) : std::next(it);
    }
    Kept& kept = hosts_[chapter];
    kept.at_home = at_home;
    kept.fetched = now;
    kept.given.push_back(at_home);
    if (kept.given.size() > 4) kept.given.erase(kept.given.begin());
  }

  struct Kept {
    AtHome at_home;  // the newest answer
    SteadyClock::time_point fetched{};
    std::vector<AtHome> given;  // the last few answers, whose addresses may still fail
  };
  std::mutex hosts_mu_;                // guards hosts_, in_flight_
  std::map<std::string, Kept> hosts_;  // chapter id -> its image hosts
  // Chapters whose at-home call for PageUrls is under way.
  std::map<std::string, std::shared_future<ApiResult<AtHome>>> in_flight_;
};

Client::Client(Config config, ClientOptions options, HttpClient& http, RateLimiter& limiter)
    : config_(std::move(config)),
      impl_(std::make_unique<Impl>(config_, std::move(options), http, limiter)) {}

Client::~Client() = default;

ApiResult<Manga> Client::GetManga(std::string_view manga_id) {
  if (!IsUuid(manga_id))
    return std::unexpected(NotFound(fmt::format("no title id \"{}\"", manga_id)));
  const std::string url =
      fmt::format("{}/manga/{}?includes[]=cover_art", config_.api, Lower(manga_id));
  return impl_->CallAndParse<Manga>(RequestKind::kApi, url, ParseMangaAnswer);
}

ApiResult<std::vector<Manga>> Client::GetMangas(std::span<const std::string> manga_ids) {
  std::vector<std::string> ids;
  for (const std::string& id : manga_ids)
    if (IsUuid(id)) ids.push_back(Lower(id));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<Manga> out;
  for (size_t begin = 0; begin < ids.size(); begin += kMangaIdsPerGet) {
    const size_t end = std::min(ids.size(), begin + kMangaIdsPerGet);
    Query q;
    for (size_t i = begin; i < end; ++i) q.Add("ids[]", ids[i]);
    // A listing holds 10 titles unless told, and leaves out pornographic
    // ones unless asked: the user chose these titles.
    q.Add("limit", kMangaIdsPerGet).Add("includes[]", "cover_art");
    for (std::string_view rating : kAllRatings) q.Add("contentRating[]", rating);
    auto page = impl_->CallAndParse<CollectionPage<Manga>>(
        RequestKind::kApi, fmt::format("{}/manga{}", config_.api, q.str()), ParseMangaList);
    if (!page) return std::unexpected(page.error());
    for (Manga& m : page->items) {
      // Only the titles asked for, whatever the site sends.
      if (!std::binary_search(ids.begin() + static_cast<std::ptrdiff_t>(begin),
                              ids.begin() + static_cast<std::ptrdiff_t>(end), m.id))
        continue;
      // The same fields as GET /manga/{id}: a title page opened next costs
      // nothing. What was kept of the title is older: a new upload also
      // makes its kept feeds old.
      impl_->mangas_.Forget(m.id);
      impl_->feeds_.Forget(m.id);
      (void)impl_->mangas_.Get(m.id, "", [&] { return ApiResult<Manga>(m); });
      out.push_back(std::move(m));
    }
  }
  return out;
}

ApiResult<Chapter> Client::GetChapter(std::string_view chapter_id) {
  if (!IsUuid(chapter_id))
    return std::unexpected(NotFound(fmt::format("no chapter id \"{}\"", chapter_id)));
  const std::string url = fmt::format("{}/chapter/{}?includes[]=scanlation_group&includes[]=manga",
                                      config_.api, Lower(chapter_id));
  return impl_->CallAndParse<Chapter>(RequestKind::kApi, url, ParseChapterAnswer);
}

ApiResult<Feed> Client::GetFeed(std::string_view manga_id, std::string_view language) {
  return impl_->GetFeed(manga_id, language);
}

ApiResult<std::shared_ptr<const Feed>> Client::CachedFeed(std::string_view manga_id,
                                                          std::string_view language) {
  const std::string id = Lower(manga_id);
  return impl_->feeds_.Get(id, language, [&] { return impl_->GetFeed(id, language); });
}

void Client::ForgetFeed(std::string_view manga_id) { impl_->feeds_.Forget(Lower(manga_id)); }

ApiResult<std::shared_ptr<const Manga>> Client::CachedManga(std::string_view manga_id) {
  const std::string id = Lower(manga_id);
  return impl_->mangas_.Get(id, "", [&] { return GetManga(id); });
}

ApiResult<std::shared_ptr<const Chapter>> Client::CachedChapter(std::string_view chapter_id) {
  const std::string id = Lower(chapter_id);
  return impl_->chapters_.Get(id, "", [&] { return GetChapter(id); });
}

ApiResult<AtHome> Client::GetAtHome(std::string_view chapter_id) {
  return impl_->GetAtHome(chapter_id);
}

ApiResult<std::vector<std::string>> Client::PageUrls(std::string_view chapter_id, Quality quality) {
  return impl_->PageUrls(chapter_id, quality);
}

std::vector<std::string> Client::FreshPageUrls(std::span<const std::string> failed) {
  return impl_->FreshPageUrls(failed);
}

void Client::Report(const ImageReport& report) { impl_->Report(report); }

ApiResult<SearchPage> Client::Search(std::string_view query, int page, std::string_view language,
                                     std::span<const std::string> ratings) {
  return impl_->Search(query, page, language, ratings);
}

Account& Client::account() { return *impl_->account_; }

ApiResult<CollectionPage<Manga>> Client::GetFollows(int offset) {
  const int limit = std::min(kFollowsPageSize, kListingWindow - offset);
  if (offset < 0 || limit <= 0) return CollectionPage<Manga>{};
  Query q;
  q.Add("limit", limit).Add("offset", offset).Add("includes[]", "cover_art");
  auto page = impl_->CallAndParse<CollectionPage<Manga>>(
      {.url = fmt::format("{}/user/follows/manga{}", config_.api, q.str()), .auth = true},
      ParseMangaList);
  if (page && page->items.size() > static_cast<size_t>(limit)) page->items.resize(limit);
  return page;
}

ApiResult<std::vector<Manga>> Client::GetAllFollows() {
  std::vector<Manga> all;
  for (int offset = 0;;) {
    auto page = GetFollows(offset);
    if (!page) return std::unexpected(page.error());
    const bool empty = page->items.empty();
    for (Manga& m : page->items) all.push_back(std::move(m));
    offset += kFollowsPageSize;
    // An empty page ends it even if `total` says more: no endless paging.
    if (empty || offset >= page->total || offset >= kListingWindow) break;
  }
  return all;
}

ApiResult<std::map<std::string, std::string>> Client::GetStatuses() {
  return impl_->CallAndParse<std::map<std::string, std::string>>(
      {.url = config_.api + "/manga/status", .auth = true}, ParseStatusMap);
}

ApiResult<bool> Client::IsFollowing(std::string_view manga_id) {
  if (!IsUuid(manga_id))
    return std::unexpected(NotFound(fmt::format("no title id \"{}\"", manga_id)));
  long status = 0;
  auto body = impl_->Send({.url = fmt::format("{}/user/follows/manga/{}", config_.api,
                                              Lower(manga_id)),
                           .auth = true,
                           .answers = {404},
                           .status = &status});
  if (!body) return std::unexpected(body.error());
  if (status != 404) return true;
  // A 404 with the error envelope is a real error (no such title); any
  // other 404 means "not followed".
  if (auto e = ParseErrorAnswer(*body))
    return std::unexpected(
        NotFound(fmt::format("GET /user/follows/manga/{}: HTTP 404 {}", Lower(manga_id), e->title)));
  return false;
}

ApiResult<void> Client::SetFollowing(std::string_view manga_id, bool follow) {
  if (!IsUuid(manga_id))
    return std::unexpected(NotFound(fmt::format("no title id \"{}\"", manga_id)));
  auto body = impl_->Send({.method = follow ? HttpMethod::kPost : HttpMethod::kDelete,
                           .url = fmt::format("{}/manga/{}/follow", config_.api, Lower(manga_id)),
                           .auth = true});
  if (!body) return std::unexpected(body.error());
  return {};
}

ApiResult<std::map<std::string, std::vector<std::string>>> Client::GetReadMarks(
    std::span<const std::string> manga_ids) {
  std::map<std::string, std::vector<std::string>> out;
  for (size_t at = 0; at < manga_ids.size(); at += kReadMarkIdsPerGet) {
    const auto part = manga_ids.subspan(at, std::min(kReadMarkIdsPerGet, manga_ids.size() - at));
    Query q;
    for (const std::string& id : part)
      if (IsUuid(id)) q.Add("ids[]", Lower(id));
    if (q.str().empty()) continue;
    q.Add("grouped", "true");
    auto body = impl_->Send({.url = fmt::format("{}/manga/read{}", config_.api, q.str()),
                             .auth = true});
    if (!body) return std::unexpected(body.error());
    auto marks = ParseReadMarks(*body);
    if (!marks) {
      return std::unexpected(Other("GET /manga/read: the answer is not the JSON expected"));
    }
    // With one id the site answers a flat list, grouped or not.
    if (marks->flat) {
      if (part.size() == 1) out[Lower(part[0])] = std::move(marks->chapters);
    } else {
      for (auto& [manga, chapters] : marks->grouped) out[manga] = std::move(chapters);
    }
  }
  return out;
}

ApiResult<void> Client::MarkRead(std::string_view manga_id, std::span<const std::string> read,
                                 std::span<const std::string> unread) {
  if (!IsUuid(manga_id))
    return std::unexpected(NotFound(fmt::format("no title id \"{}\"", manga_id)));
  // The body may hold 10 KB: batches of ids well under it.
  std::vector<std::string> ids_read(read.begin(), read.end());
  std::vector<std::string> ids_unread(unread.begin(), unread.end());
  size_t r = 0, u = 0;
  while (r < ids_read.size() || u < ids_unread.size()) {
    nlohmann::json body = {{"chapterIdsRead", nlohmann::json::array()},
                           {"chapterIdsUnread", nlohmann::json::array()}};
    size_t n = 0;
    for (; r < ids_read.size() && n < kReadMarksPerPost; ++r, ++n)
      body["chapterIdsRead"].push_back(Lower(ids_read[r]));
    for (; u < ids_unread.size() && n < kReadMarksPerPost; ++u, ++n)
      body["chapterIdsUnread"].push_back(Lower(ids_unread[u]));
    auto sent = impl_->Send({.kind = RequestKind::kReadMarks,
                             .method = HttpMethod::kPost,
                             .url = fmt::format("{}/manga/{}/read?updateHistory=true", config_.api,
                                                Lower(manga_id)),
                             .json_body = body.dump(),
                             .auth = true});
    if (!sent) return std::unexpected(sent.error());
  }
  return {};
}

std::string Client::CoverUrl(std::string_view manga_id, std::string_view cover_file) const {
  if (cover_file.empty() || !IsUuid(manga_id)) return {};
  return fmt::format("{}/covers/{}/{}.256.jpg", config_.uploads, Lower(manga_id), cover_file);
}

}  // namespace inkloom::provider::mangadex
