// The MangaDex client against the fake MangaDex over loopback: the calls and
// what they send, feed paging, the image hosts and their refresh, reports,
// 429 answers, errors in words, search, and the pace seen by the site.
#include "provider/mangadex/api.h"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fake_mangadex.h"
#include "provider/mangadex/neighbours.h"

namespace inkloom::provider::mangadex {
namespace {

using namespace std::chrono_literals;
namespace fake = inkloom::fakemangadex;
using SteadyClock = std::chrono::steady_clock;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

class MangaDexClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto md = fake::FakeMangaDex::Start();
    ASSERT_TRUE(md) << md.error().message();
    md_ = std::move(*md);
    config_ = Config{md_->api_base(), md_->uploads_base(), md_->report_url()};
  }

  // A client with its own limiter (the site's pace, unless a test needs more).
  std::unique_ptr<Client> Make(ClientOptions options = {}, RateLimits limits = {}) {
    limiter_ = std::make_unique<RateLimiter>(limits);
    return std::make_unique<Client>(config_, std::move(options), http_, *limiter_);
  }

  std::vector<fake::LoggedRequest> ApiRequests() const {
    std::vector<fake::LoggedRequest> out;
    for (auto& r : md_->Requests()) {
      if (r.role == fake::Role::kApi) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<fake::FakeMangaDex> md_;
  Config config_;
  HttpClient http_;
  std::unique_ptr<RateLimiter> limiter_;
};

TEST_F(MangaDexClient, TitleAndChapterWithWhatEveryRequestCarries) {
  auto md = Make();
  auto manga = md->GetManga(fake::kMoonlit);
  ASSERT_TRUE(manga) << manga.error().detail;
  EXPECT_EQ(manga->id, fake::kMoonlit);
  EXPECT_FALSE(manga->Name("en").empty());
  ASSERT_FALSE(manga->cover_file.empty());
  EXPECT_EQ(md->CoverUrl(manga->id, manga->cover_file), md_->CoverUrl(fake::kMoonlit, 256));

  // A title map without "en": the first name given.
  auto no_en = md->GetManga(fake::kNoEnglishTitle);
  ASSERT_TRUE(no_en) << no_en.error().detail;
  const auto snapshot = md_->Snapshot();
  auto it = std::find_if(snapshot.titles.begin(), snapshot.titles.end(),
                         [](const fake::Title& t) { return t.id == fake::kNoEnglishTitle; });
  ASSERT_NE(it, snapshot.titles.end());
  EXPECT_EQ(no_en->Name("en"), it->title.front().second);

  const std::string id = md_->ChapterId(fake::kMoonlit, "2");
  auto upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto chapter = md->GetChapter(upper);
  ASSERT_TRUE(chapter) << chapter.error().detail;
  EXPECT_EQ(chapter->id, id);
  EXPECT_EQ(chapter->manga_id, fake::kMoonlit);
  EXPECT_EQ(chapter->number, "2");
  EXPECT_GT(chapter->pages, 0);
  ASSERT_TRUE(chapter->manga);
  EXPECT_EQ(chapter->manga->Name("en"), manga->Name("en"));
  ASSERT_FALSE(chapter->groups.empty());
  EXPECT_FALSE(chapter->groups[0].name.empty());
  EXPECT_FALSE(CheckReadable(*chapter));

  const auto requests = ApiRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(Contains(requests[0].target, "includes[]=cover_art")) << requests[0].target;
  EXPECT_TRUE(Contains(requests[2].target, "includes[]=manga")) << requests[2].target;
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.headers.at("user-agent"), UserAgent());
    EXPECT_TRUE(UserAgent().starts_with(std::string("Inkloom/") + INKLOOM_VERSION + " ("));
    EXPECT_FALSE(r.headers.contains("via"));
    EXPECT_FALSE(r.headers.contains("authorization"));
    EXPECT_FALSE(r.headers.contains("cookie"));
  }
}

TEST_F(MangaDexClient, UnknownAndBadIds) {
  auto md = Make();
  auto missing = md->GetChapter("0badc0de-0000-4000-8000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_TRUE(Contains(missing.error().detail, "HTTP 404")) << missing.error().detail;
  EXPECT_TRUE(Contains(missing.error().detail, "not_found")) << missing.error().detail;
  EXPECT_TRUE(Contains(missing.error().detail, "X-Request-ID")) << missing.error().detail;
  EXPECT_EQ(md->GetManga("0badc0de-0000-4000-8000-000000000000").error().kind,
            ErrorKind::kNotFound);

  // Not a UUID: refused without a request (nothing of it reaches a path).
  md_->ClearLog();
  for (const char* bad : {"", "../manga", "123", "4d2f0a11-6c1e-4b7a-9f10-00000000000/"}) {
    EXPECT_EQ(md->GetChapter(bad).error().kind, ErrorKind::kNotFound) << bad;
    EXPECT_EQ(md->GetFeed(bad, "en").error().kind, ErrorKind::kNotFound) << bad;
  }
  EXPECT_TRUE(md_->Requests().empty());
}

TEST_F(MangaDexClient, FeedPagesThroughEveryChapterWithTheFilters) {
  auto md = Make();
  auto feed = md->GetFeed(fake::kLong, "en");
  ASSERT_TRUE(feed) << feed.error().detail;
  EXPECT_EQ(feed->chapters.size(), 1500u);
  EXPECT_EQ(feed->total, 1500);
  EXPECT_FALSE(feed->truncated);
  const auto requests = ApiRequests();
  ASSERT_EQ(requests.size(), 3u);
  const char* offsets[] = {"offset=0", "offset=500", "offset=1000"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& t = requests[i].target;
    SCOPED_TRACE(t);
    EXPECT_TRUE(Contains(t, "limit=500"));
    EXPECT_TRUE(Contains(t, offsets[i]));
    EXPECT_TRUE(Contains(t, "translatedLanguage[]=en"));
    EXPECT_TRUE(Contains(t, "includes[]=scanlation_group"));
    EXPECT_TRUE(Contains(t, "includeFuturePublishAt=0"));
    for (const char* r : {"safe", "suggestive", "erotica", "pornographic"})
      EXPECT_TRUE(Contains(t, std::string("contentRating[]=") + r)) << r;
  }

  // A pornographic title the user pasted still has its chapters; a title
  // without chapters in the language has an empty feed, in one request.
  auto adult = md->GetFeed(fake::kPornographic, "en");
  ASSERT_TRUE(adult) << adult.error().detail;
  EXPECT_FALSE(adult->chapters.empty());
  md_->ClearLog();
  auto french = md->GetFeed(fake::kFrenchOnly, "en");
  ASSERT_TRUE(french) << french.error().detail;
  EXPECT_TRUE(french->chapters.empty());
  EXPECT_EQ(ApiRequests().size(), 1u);
}

TEST_F(MangaDexClient, FeedStopsAtTheListingWindow) {
  // Every page claims 20,000 chapters: paging ends where offset + limit
  // reaches 10,000 and never asks past it.
  auto md = Make({}, {.per_second = 1000, .spacing = 0ms});
  const std::string one_chapter = R"({"result":"ok","response":"collection","limit":500,
    "offset":0,"total":20000,"data":[{"id":"a54c491c-8e4c-4e97-8873-5b79e59da210",
    "type":"chapter","attributes":{"chapter":"1","pages":1}}]})";
  md_->SetFault(md_->ApiPath("/manga/" + std::string(fake::kMoonlit) + "/feed"),
                {.body = one_chapter});
  auto feed = md->GetFeed(fake::kMoonlit, "en");
  ASSERT_TRUE(feed) << feed.error().detail;
  EXPECT_TRUE(feed->truncated);
  const auto requests = ApiRequests();
  ASSERT_EQ(requests.size(), 20u);
  EXPECT_TRUE(Contains(requests.back().target, "offset=9500")) << requests.back().target;
  EXPECT_TRUE(Contains(requests.back().target, "limit=500")) << requests.back().target;
}

TEST_F(MangaDexClient, CachedFeedIsSharedAndGivesTheNeighbours) {
  auto md = Make();
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto feed = md->CachedFeed(fake::kGaps, "en");
      if (feed && !(*feed)->chapters.empty()) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 6);
  EXPECT_EQ(ApiRequests().size(), 1u);

  // Next from the chapter before the external one steps over it.
  auto feed = md->CachedFeed(fake::kGaps, "en");
  ASSERT_TRUE(feed);
  EXPECT_EQ(ApiRequests().size(), 1u);
  bool stepped_over = false;
  for (const Chapter& c : (*feed)->chapters) {
    if (c.external_url.empty() || c.pages > 0) continue;
    // The readable chapter just below the external one.
    auto below = PrevChapter((*feed)->chapters, c, false);
    ASSERT_TRUE(below);
    auto next = NextChapter((*feed)->chapters, *below, false);
    ASSERT_TRUE(next);
    EXPECT_NE(next->id, c.id);
    EXPECT_TRUE(IsReadable(*next));
    stepped_over = true;
  }
  EXPECT_TRUE(stepped_over) << "the title has an external chapter";
  md->ForgetFeed(fake::kGaps);
  ASSERT_TRUE(md->CachedFeed(fake::kGaps, "en"));
  EXPECT_EQ(ApiRequests().size(), 2u);

  // Chapters and titles are kept the same way.
  const std::string id = md_->ChapterId(fake::kGaps, "1");
  auto first = md->CachedChapter(id);
  auto again = md->CachedChapter(id);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get());
  ASSERT_TRUE(md->CachedManga(fake::kGaps));
  ASSERT_TRUE(md->CachedManga(fake::kGaps));
  EXPECT_EQ(ApiRequests().size(), 4u);
}

TEST_F(MangaDexClient, PagesFromAKeptHostThenAFreshOne) {
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  auto md = Make({.now = [now] { return SteadyClock::time_point(std::chrono::seconds(*now)); }});
  const std::string id = md_->ChapterId(fake::kMoonlit, "1");
  // Callers at once (an open and its prefetch) share one at-home call.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(md->PageUrls(id, Quality::kOriginal)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(md_->AtHomeCalls(), 1u);
  auto pages = md->PageUrls(id, Quality::kOriginal);
  ASSERT_TRUE(pages) << pages.error().detail;
  const auto files = md_->PageFiles(id);
  ASSERT_EQ(pages->size(), files.size());
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_TRUE(pages->at(i).ends_with("/data/" + md_->ChapterHash(id) + "/" + files[i]));
  auto image = http_.Get(pages->at(0));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->body, md_->PageBytes(id, 0));

  auto saver = md->PageUrls(id, Quality::kDataSaver);
  ASSERT_TRUE(saver);
  EXPECT_TRUE(Contains(saver->at(0), "/data-saver/")) << saver->at(0);
  EXPECT_EQ(md_->AtHomeCalls(), 1u);  // the kept host served both

  *now += 299;
  ASSERT_TRUE(md->PageUrls(id, Quality::kOriginal));
  EXPECT_EQ(md_->AtHomeCalls(), 1u);
  *now += 1;
  ASSERT_TRUE(md->PageUrls(id, Quality::kOriginal));
  EXPECT_EQ(md_->AtHomeCalls(), 2u);  // five minutes old: asked again
}

TEST_F(MangaDexClient, FailedImagesGetAFreshHostOnce) {
  auto md = Make();
  const std::string id = md_->ChapterId(fake::kMoonlit, "1");
  auto pages = md->PageUrls(id, Quality::kOriginal);
  ASSERT_TRUE(pages) << pages.error().detail;
  ASSERT_GE(pages->size(), 3u);
  md_->ExpireTokens();
  auto expired = http_.Get(pages->at(2));
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 403);

  const std::vector<std::string> failed = {pages->at(2), pages->at(0)};
  const size_t calls = md_->AtHomeCalls();
  auto fresh = md->FreshPageUrls(failed);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(md_->AtHomeCalls(), calls + 1);  // once for the chapter, not once per image
  for (int k : {0, 1}) {
    EXPECT_NE(fresh[k], failed[k]);
    auto again = http_.Get(fresh[k]);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, md_->PageBytes(id, k == 0 ? 2 : 0));
  }
  // An address no at-home answer gave: nothing to offer, and no request.
  const std::vector<std::string> stranger = {md_->base() + "/elsewhere/1.png"};
  EXPECT_TRUE(md->FreshPageUrls(stranger).empty());
  EXPECT_EQ(md_->AtHomeCalls(), calls + 1);
}

TEST_F(MangaDexClient, ReportsGoOutInTheBackground) {
  auto md = Make();
  // Images on the site's own hosts are never reported.
  md->Report({.url = "https://uploads.mangadex.org/data/h/1.png", .success = true, .bytes = 5});
  const auto start = SteadyClock::now();
  md->Report({.url = md_->base() + "/node-a/tok/data/h/2-x.png",
              .success = false,
              .bytes = 674687,
              .duration = 235ms,
              .cached = true});
  EXPECT_LT(SteadyClock::now() - start, 50ms);  // returns at once
  std::vector<fake::Report> reports;
  for (auto deadline = SteadyClock::now() + 5s; SteadyClock::now() < deadline;) {
    reports = md_->Reports();
    if (!reports.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].content_type, "application/json");
  EXPECT_EQ(reports[0].body, R"({"url":")" + md_->base() +
                                 R"(/node-a/tok/data/h/2-x.png","success":false,"bytes":674687,)"
                                 R"("duration":235,"cached":true})");
}

TEST_F(MangaDexClient, TooManyRequestsWaitsOnceOrSaysHowLong) {
  auto md = Make();
  const std::string id = md_->ChapterId(fake::kMoonlit, "1");
  const std::string path = md_->ApiPath("/at-home/server/" + id);
  struct Case {
    const char* name;
    fake::Fault fault;
    std::chrono::milliseconds least;  // the wait between the two requests
  };
  const Case cases[] = {
      {"X-RateLimit-Retry-After", {.status = 429, .retry_in = 2s, .times = 1}, 1000ms},
      {"Retry-After seen negative",
       {.status = 429, .headers = {{"Retry-After", "-1"}}, .times = 1},
       900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    md_->ClearLog();
    md_->SetFault(path, c.fault);
    auto at_home = md->GetAtHome(id);
    ASSERT_TRUE(at_home) << at_home.error().detail;
    const auto requests = ApiRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_GE(requests[1].at - requests[0].at, c.least);
    md_->ClearFaults();
  }

  // A long wait is said at once instead of held.
  md_->ClearLog();
  md_->SetFault(path, {.status = 429, .retry_in = 60s});
  const auto start = SteadyClock::now();
  auto limited = md->GetAtHome(id);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, ErrorKind::kRateLimited);
  EXPECT_GE(limited.error().wait, 55s);
  EXPECT_LE(limited.error().wait, 61s);
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_EQ(ApiRequests().size(), 1u);
  // Meanwhile at-home is held back rather than asked again; at-home's own
  // window holds nothing else (a title page, a search go on).
  auto held = md->GetAtHome(id);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, ErrorKind::kRateLimited);
  EXPECT_EQ(ApiRequests().size(), 1u);
  auto other = md->GetManga(fake::kMoonlit);
  EXPECT_TRUE(other) << other.error().detail;
  EXPECT_EQ(ApiRequests().size(), 2u);
}

TEST_F(MangaDexClient, HugeWaitsAreBoundedAndSaid) {
  // Whatever a 429 names, the wait is between 1 s and an hour: no overflow
  // (this runs under UBSan too), no ignored wait, no pause until a restart.
  const std::string id = md_->ChapterId(fake::kMoonlit, "1");
  const std::string path = md_->ApiPath("/at-home/server/" + id);
  struct Case {
    const char* header;
    const char* value;
    std::chrono::seconds want;  // kMaxSiteWait: refused at once; else waited, then served
  };
  const Case cases[] = {
      {"Retry-After", "-9223372036854775808", kMaxSiteWait},
      {"Retry-After", "99999999999999999999999", kMaxSiteWait},
      {"Retry-After", "86400", kMaxSiteWait},
      {"X-RateLimit-Retry-After", "9223372036854775807", kMaxSiteWait},
      {"X-RateLimit-Retry-After", "-9223372036854775808", 1s},
      {"Retry-After", "soon", 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    auto md = Make();  // a limiter of its own: no pause left from the case before
    md_->ClearLog();
    md_->SetFault(path, {.status = 429, .headers = {{c.header, c.value}}, .times = 1});
    auto at_home = md->GetAtHome(id);
    if (c.want == kMaxSiteWait) {
      ASSERT_FALSE(at_home);
      EXPECT_EQ(at_home.error().kind, ErrorKind::kRateLimited);
      EXPECT_EQ(at_home.error().wait, kMaxSiteWait);
      EXPECT_EQ(ApiRequests().size(), 1u);
      // The pause holds the calls of its limit (every call for a plain
      // Retry-After, the whole API's), and says it ends within the hour.
      auto held = std::string_view(c.header) == "Retry-After"
                      ? ApiResult<int>(std::unexpected(md->GetManga(fake::kMoonlit).error()))
                      : ApiResult<int>(std::unexpected(md->GetAtHome(id).error()));
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().kind, ErrorKind::kRateLimited);
      EXPECT_GT(held.error().wait, kMaxSiteWait - 5s);
      EXPECT_LE(held.error().wait, kMaxSiteWait);
    } else {
      ASSERT_TRUE(at_home) << at_home.error().detail;
      const auto requests = ApiRequests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_GE(requests[1].at - requests[0].at, 900ms);
    }
    md_->ClearFaults();
  }
}

TEST_F(MangaDexClient, APauseHoldsStartsAlreadyGranted) {
  // Four calls at once get start times 0, 0.3, 0.6 and 0.9 s. The first is
  // told to wait 2 s: the other three must not go out meanwhile, though
  // their start times were handed out before the 429 came.
  auto md = Make({}, {.per_second = 4, .at_home_per_minute = 38, .spacing = 300ms});
  md_->SetFault(md_->ApiPath("/manga/" + std::string(fake::kMoonlit)),
                {.status = 429, .headers = {{"Retry-After", "2"}}, .times = 1});
  std::vector<std::thread> threads;
  std::atomic<int> served = 0;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (md->GetManga(fake::kMoonlit)) ++served;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, 4);
  const auto requests = ApiRequests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].status, 429);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].at - requests[0].at, 1900ms) << "request " << i;
  }
  // After the pause, the pace again: the three held calls do not all go out
  // at once. (Their exact spacing is pinned with the fake clock in
  // MangaDexRateLimiter.APauseTakesBackStartsInsideIt; on a loaded machine a
  // thread may wake a little late and close up on the next one.)
  EXPECT_LE(fake::MostStartsInAnyWindow(requests, 250ms), 2u);
}

TEST_F(MangaDexClient, HostileAnswersAreRefusedOrCut) {
  auto md = Make({}, {.per_second = 50, .at_home_per_minute = 38, .spacing = 0ms});
  const std::string chapter = md_->ChapterId(fake::kMoonlit, "1");
  struct Case {
    fake::Hostile mode;
    const char* says;
  };
  for (const Case c : {Case{fake::Hostile::kDeepNesting, "too deep to read"},
                       Case{fake::Hostile::kManyValues, "too large to read"}}) {
    SCOPED_TRACE(c.says);
    md_->SetHostile(c.mode);
    auto error_of = [](const auto& got) {
      return got ? ApiError{ErrorKind::kOther, "read as an answer"} : got.error();
    };
    const ApiError errors[] = {
        error_of(md->GetManga(fake::kMoonlit)), error_of(md->GetChapter(chapter)),
        error_of(md->GetFeed(fake::kMoonlit, "en")), error_of(md->GetAtHome(chapter)),
        error_of(md->Search("moon", 0, "en"))};
    for (const ApiError& e : errors) {
      EXPECT_EQ(e.kind, ErrorKind::kOversized) << e.detail;
      EXPECT_TRUE(Contains(e.detail, std::string("MangaDex sent an answer ") + c.says)) << e.detail;
    }
  }

  // A site that ignores `limit`: 2,000 matches give one page of 20.
  md_->SetHostile(fake::Hostile::kIgnoresLimit);
  md_->Edit([](fake::Catalogue& cat) {
    const fake::Title model = cat.titles.back();  // a Paper Crane: one chapter in en
    for (int i = 0; i < 2000; ++i) {
      fake::Title t = model;
      t.id = fmt::format("7f000000-0000-4000-8000-{:012}", i);
      t.title = {{"en", fmt::format("Flood {:04}", i)}};
      t.alt_titles.clear();
      for (auto& ch : t.chapters) ch.id = fmt::format("7f000001-0000-4000-8000-{:012}", i);
      cat.titles.push_back(std::move(t));
    }
  });
  auto found = md->Search("flood", 0, "en");
  ASSERT_TRUE(found) << found.error().detail;
  EXPECT_EQ(found->titles.size(), static_cast<size_t>(kSearchPageSize));
  EXPECT_EQ(found->total, 2000);
  EXPECT_TRUE(found->has_next);
  // And a feed whose pages hold everything from their offset: each chapter once.
  auto feed = md->GetFeed(fake::kLong, "en");
  ASSERT_TRUE(feed) << feed.error().detail;
  EXPECT_EQ(feed->chapters.size(), 1500u);
}

TEST_F(MangaDexClient, ErrorsInKinds) {
  auto md = Make({.request_timeout = 500ms});
  const std::string id = md_->ChapterId(fake::kMoonlit, "1");
  const std::string chapter_path = md_->ApiPath("/chapter/" + id);

  md_->SetMaintenance(true);
  EXPECT_EQ(md->GetChapter(id).error().kind, ErrorKind::kMaintenance);
  md_->SetMaintenance(false);

  md_->SetGuestLimit(true);
  auto guest = md->GetAtHome(id);
  ASSERT_FALSE(guest);
  EXPECT_EQ(guest.error().kind, ErrorKind::kGuestLimit) << guest.error().detail;
  md_->SetGuestLimit(false);

  md_->SetFault(chapter_path, {.status = 500});
  auto other = md->GetChapter(id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ErrorKind::kOther);
  EXPECT_TRUE(Contains(other.error().detail, "HTTP 500")) << other.error().detail;
  EXPECT_TRUE(Contains(other.error().detail, id)) << other.error().detail;

  md_->SetFault(chapter_path, {.body = "<html>not json</html>"});
  EXPECT_EQ(md->GetChapter(id).error().kind, ErrorKind::kOther);
  md_->SetFault(chapter_path, {.drop = true});
  EXPECT_EQ(md->GetChapter(id).error().kind, ErrorKind::kOther);
  md_->SetFault(chapter_path, {.hang = true});
  const auto start = SteadyClock::now();
  EXPECT_EQ(md->GetChapter(id).error().kind, ErrorKind::kOther);
  EXPECT_LT(SteadyClock::now() - start, 3s);
  md_->ReleaseHangs();
  md_->ClearFaults();

  // External and unavailable chapters are chapters; CheckReadable words them.
  auto feed = md->GetFeed(fake::kGaps, "en");
  ASSERT_TRUE(feed) << feed.error().detail;
  for (const Chapter& c : feed->chapters) {
    if (c.pages > 0 || c.external_url.empty()) continue;
    auto opened = md->GetChapter(c.id);
    ASSERT_TRUE(opened) << opened.error().detail;
    auto why = CheckReadable(*opened);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->kind, ErrorKind::kExternal);
    EXPECT_EQ(why->external_url, c.external_url);
  }
}

TEST_F(MangaDexClient, SearchPagesAndTheBlankQuery) {
  auto md = Make();
  auto found = md->Search("  moon ", 0, "en");
  ASSERT_TRUE(found) << found.error().detail;
  ASSERT_FALSE(found->titles.empty());
  EXPECT_FALSE(found->titles[0].cover_file.empty());
  auto requests = ApiRequests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& t = requests[0].target;
  for (const char* part :
       {"title=moon&", "limit=20", "offset=0", "includes[]=cover_art", "order[relevance]=desc",
        "contentRating[]=safe", "contentRating[]=suggestive", "contentRating[]=erotica",
        "availableTranslatedLanguage[]=en"}) {
    EXPECT_TRUE(Contains(t, part)) << part << " in " << t;
  }
  EXPECT_FALSE(Contains(t, "pornographic")) << t;

  const std::vector<std::string> all = {"safe", "pornographic", "bogus"};
  ASSERT_TRUE(md->Search("moon", 1, "en", all));
  requests = ApiRequests();
  EXPECT_TRUE(Contains(requests.back().target, "offset=20")) << requests.back().target;
  EXPECT_TRUE(Contains(requests.back().target, "contentRating[]=pornographic"));
  EXPECT_FALSE(Contains(requests.back().target, "bogus"));

  md_->ClearLog();
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto none = md->Search(blank, 0, "en");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->titles.empty());
    EXPECT_FALSE(none->has_next);
  }
  // Past the listing window: nothing, without asking.
  auto far = md->Search("moon", 500, "en");
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->titles.empty());
  EXPECT_TRUE(ApiRequests().empty());
}

TEST_F(MangaDexClient, ConcurrentCallersNeverPassTheSitesPace) {
  // The site's own log: no second holds more than 5 API request starts.
  auto md = Make();
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2; ++k) EXPECT_TRUE(md->GetManga(fake::kMoonlit));
    });
  }
  for (auto& t : threads) t.join();
  const auto requests = ApiRequests();
  ASSERT_EQ(requests.size(), 12u);
  for (size_t i = 0; i < requests.size(); ++i) {
    size_t in_second = 0;
    for (const auto& r : requests) {
      if (r.at >= requests[i].at && r.at < requests[i].at + 1s) ++in_second;
    }
    EXPECT_LE(in_second, 5u) << "from request " << i;
  }
  // And the pace is no slower than it must be: 12 at 4 a second.
  EXPECT_LT(requests.back().at - requests.front().at, 3500ms);
}

}  // namespace
}  // namespace inkloom::provider::mangadex
