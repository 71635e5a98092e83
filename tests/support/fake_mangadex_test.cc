// The fake MangaDex's own logic where tests of the client lean on it: feed
// paging and its window, the three-state include flags, node tokens that
// expire, the at-home rate limit, search, faults and modes.
#include "fake_mangadex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/http_client.h"

namespace inkloom::fakemangadex {
namespace {

using json = nlohmann::json;
using provider::HttpClient;
using provider::HttpResponse;

// Each test gets a fresh fake with default options, so catalogue changes, faults, rate counters
// and the request log do not carry over from one test to the next.
class FakeMangaDexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto md = FakeMangaDex::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use md_ without
    // checking it.
    ASSERT_TRUE(md) << md.error().message();
    md_ = std::move(*md);
  }

  // Only a failed transfer counts as a test failure here; a 403 or 503 comes back as a normal
  // response for the caller to check. After a failed transfer the caller gets an empty response
  // and the test goes on.
  HttpResponse Get(const std::string& url) {
    auto r = client_.Get(url);
    EXPECT_TRUE(r) << url << ": " << r.error().message();
    return r ? *r : HttpResponse{};
  }
  // Checks the status and the request id header on error answers too, so a test that expects 404
  // or 400 has to pass that status. Parsing runs with exceptions off: a body that is not JSON
  // gives a discarded value instead of a parse exception.
  json Api(const std::string& route, long status = 200) {
    HttpResponse r = Get(md_->api_base() + route);
    EXPECT_EQ(r.status, status) << route << "\n" << r.body;
    EXPECT_TRUE(r.Header("X-Request-ID")) << route;
    return json::parse(r.body, nullptr, false);
  }
  // The chapter numbers of a feed answer, null as "-".
  static std::vector<std::string> Numbers(const json& feed) {
    // Keeps the order of the answer, so comparing the result also checks the sorting.
    std::vector<std::string> out;
    for (const auto& c : feed["data"]) {
      const auto& n = c["attributes"]["chapter"];
      out.push_back(n.is_null() ? "-" : n.get<std::string>());
    }
    return out;
  }

  HttpClient client_;
  std::unique_ptr<FakeMangaDex> md_;
};

TEST_F(FakeMangaDexTest, FeedPagesThroughAllChaptersWithinTheWindow) {
  const std::string feed =
      "/manga/" + std::string(kLong) + "/feed?translatedLanguage[]=en&limit=500";
  size_t seen = 0;
  // Three pages, at offsets 0, 500 and 1000. The first chapter of each must be offset + 1, for
  // example 501 on the second page, which holds only if chapters are sorted as numbers; sorted as
  // text, "10" would come before "2".
  for (size_t offset = 0; offset < 1500; offset += 500) {
    json page = Api(feed + "&offset=" + std::to_string(offset) + "&order[chapter]=asc");
    EXPECT_EQ(page["response"], "collection");
    EXPECT_EQ(page["total"], 1500);
    EXPECT_EQ(page["limit"], 500);
    EXPECT_EQ(page["offset"], offset);
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(page["data"].size(), 500u);
    EXPECT_EQ(page["data"][0]["attributes"]["chapter"], std::to_string(offset + 1));
    seen += page["data"].size();
  }
  EXPECT_EQ(seen, 1500u);
  // An offset equal to the total is an empty page, not an error.
  EXPECT_EQ(Api(feed + "&offset=1500")["data"].size(), 0u);
  EXPECT_EQ(Api("/manga/" + std::string(kLong) + "/feed")["limit"], 100);  // the default

  struct Case {
    std::string query;
    long status;
    const char* title;
  };
  // Two kinds of refusal: a limit or offset out of its own range is a validation error, while
  // offset + limit past 10000 is a bad request. 9500 + 500 just fits, 9501 + 500 does not.
  for (const Case& c : std::vector<Case>{
           {"limit=501", 400, "validation_exception"},
           {"limit=0", 400, "validation_exception"},
           {"offset=-1", 400, "validation_exception"},
           {"limit=500&offset=9501", 400, "bad_request_http_exception"},
           {"limit=500&offset=9500", 200, nullptr},
       }) {
    SCOPED_TRACE(c.query);
    json r = Api("/manga/" + std::string(kLong) + "/feed?" + c.query, c.status);
    // A null title marks the accepted query, which has no error body to check.
    if (!c.title) continue;
    EXPECT_EQ(r["result"], "error");
    ASSERT_EQ(r["errors"].size(), 1u);
    EXPECT_EQ(r["errors"][0]["status"], c.status);
    EXPECT_EQ(r["errors"][0]["title"], c.title);
    EXPECT_TRUE(r["errors"][0]["context"].is_null());
  }
  // Unknown ids answer 404 with the error body; ids match in any case.
  EXPECT_EQ(Api("/manga/00000000-0000-4000-8000-000000000000/feed", 404)["errors"][0]["title"],
            "not_found_http_exception");
  std::string upper(kMoonlit);
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Api("/manga/" + upper)["data"]["id"], kMoonlit);
}

TEST_F(FakeMangaDexTest, FeedFiltersByFlagsLanguageAndRating) {
  struct Case {
    std::string title;
    std::string query;
    std::vector<std::string> numbers;
  };
  const std::string gaps(kGaps);
  // Most rows use title 3, whose chapters differ in one property or another. With no flags, 4
  // (unavailable) and 8 (published in 2099) are missing; includeEmptyPages=0 drops 2 and 4.5,
  // which have no pages. A flag of 1 does not mean the same throughout: includeExternalUrl=1
  // leaves only the chapters with a link, but includeUnavailable=1 adds 4 to the others.
  for (const Case& c : std::vector<Case>{
           // No flag: published only; unavailable hidden; stored order.
           {gaps, "", {"1", "2", "3", "4.5", "5", "6a", "5.5", "7"}},
           {gaps, "includeFuturePublishAt=1", {"8"}},
           // One flag set turns the published-only default off (8 has pages).
           {gaps, "includeEmptyPages=0", {"1", "3", "5", "6a", "5.5", "7", "8"}},
           {gaps,
            "includeEmptyPages=0&includeFuturePublishAt=0",
            {"1", "3", "5", "6a", "5.5", "7"}},
           {gaps, "includeExternalUrl=1", {"2", "7"}},
           {gaps,
            "includeUnavailable=1&order[chapter]=desc",
            {"7", "6a", "5.5", "5", "4.5", "4", "3", "2", "1"}},
           {gaps, "translatedLanguage[]=fr", {}},
           {std::string(kBilingual), "translatedLanguage[]=fr", {"1", "2", "3"}},
           {std::string(kBilingual), "translatedLanguage[]=en", {"1", "3"}},
           {std::string(kVolumes),
            "order[volume]=desc&order[chapter]=asc",
            {"1", "2", "3", "1", "2", "3"}},
           {std::string(kPornographic), "", {}},
           {std::string(kPornographic), "contentRating[]=pornographic", {"1", "2"}},
       }) {
    SCOPED_TRACE(c.title + " " + c.query);
    json feed = Api("/manga/" + c.title + "/feed?" + c.query);
    EXPECT_EQ(Numbers(feed), c.numbers);
    // The total counts the chapters left after filtering, not those of the title.
    EXPECT_EQ(feed["total"], c.numbers.size());
  }
  // The chapter with no isUnavailable attribute leaves it out.
  json three = Api("/chapter/" + md_->ChapterId(kGaps, "3") + "?includes[]=manga");
  // Chapter 3 has a null `unavailable` in the catalogue; sending false instead would hide the case
  // from clients.
  EXPECT_FALSE(three["data"]["attributes"].contains("isUnavailable"));
  EXPECT_EQ(three["data"]["relationships"][1]["attributes"]["title"]["en"], "Harbor Signals");
}

TEST_F(FakeMangaDexTest, NodeTokensExpireAndServeOnlyTheirChapter) {
  const std::string ch1 = md_->ChapterId(kMoonlit, "1");
  const std::string ch2 = md_->ChapterId(kMoonlit, "2");
  // The at-home answer gives a base URL with a token in it, a hash and two file lists. A page URL
  // is base, "data" or "data-saver", hash and file name, as put together below.
  json home = Api("/at-home/server/" + ch1);
  const std::string base = home["baseUrl"];
  ASSERT_TRUE(base.starts_with(md_->base() + "/node-")) << base;
  const std::string hash = home["chapter"]["hash"];
  ASSERT_EQ(home["chapter"]["data"].size(), 5u);
  ASSERT_EQ(home["chapter"]["dataSaver"].size(), 5u);
  // Index 1 is the second page; PageBytes counts from 0 as well, so the two line up.
  const std::string page2 =
      base + "/data/" + hash + "/" + home["chapter"]["data"][1].get<std::string>();
  HttpResponse img = Get(page2);
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.body, md_->PageBytes(ch1, 1));
  // The order matters: the first fetch of a page is a miss and only the repeat is a hit, so no
  // earlier line may fetch this URL.
  EXPECT_EQ(img.Header("X-Cache"), "MISS");
  EXPECT_EQ(Get(page2).Header("X-Cache"), "HIT");
  EXPECT_EQ(
      Get(base + "/data-saver/" + hash + "/" + home["chapter"]["dataSaver"][0].get<std::string>())
          .body,
      md_->PageBytes(ch1, 0, true));

  // A token serves its own chapter only.
  json other = Api("/at-home/server/" + ch2);
  // Chapter 2's own hash and file name are correct, so the 403 can come only from using them under
  // chapter 1's base.
  EXPECT_EQ(Get(base + "/data/" + other["chapter"]["hash"].get<std::string>() + "/" +
                other["chapter"]["data"][0].get<std::string>())
                .status,
            403);

  // Expiry makes the old base answer 403, and a new at-home call brings a different one. The hash
  // stays the same, so the old value is reused in the new URL.
  md_->ExpireTokens();
  EXPECT_EQ(Get(page2).status, 403);
  json again = Api("/at-home/server/" + ch1);
  EXPECT_NE(again["baseUrl"], base);
  EXPECT_EQ(Get(again["baseUrl"].get<std::string>() + "/data/" + hash + "/" +
                again["chapter"]["data"][1].get<std::string>())
                .body,
            md_->PageBytes(ch1, 1));

  // Unavailable: 404; external with no pages: empty arrays; uploads mode.
  Api("/at-home/server/" + md_->ChapterId(kGaps, "4"), 404);
  // Chapter 2 of title 3 is external and has 0 pages; it answers 200 with an empty list, unlike
  // the 404 of the unavailable chapter 4.
  EXPECT_TRUE(Api("/at-home/server/" + md_->ChapterId(kGaps, "2"))["chapter"]["data"].empty());
  // In this mode the base is the uploads address itself, with no node token, while hash and file
  // names still lead to the same bytes.
  md_->SetImageBase(ImageBase::kUploads);
  json up = Api("/at-home/server/" + ch1);
  EXPECT_EQ(up["baseUrl"], md_->uploads_base());
  EXPECT_EQ(
      Get(md_->uploads_base() + "/data/" + hash + "/" + up["chapter"]["data"][1].get<std::string>())
          .body,
      md_->PageBytes(ch1, 1));
}

TEST_F(FakeMangaDexTest, AtHomeAnswers429AfterFortyCallsInAMinute) {
  const std::string route = "/at-home/server/" + md_->ChapterId(kMoonlit, "1");
  // The remaining count already includes the current call: 39 after the first, 0 after the
  // fortieth, which is still served.
  for (int i = 0; i < 40; ++i) {
    HttpResponse r = Get(md_->api_base() + route);
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.Header("X-RateLimit-Remaining"), std::to_string(39 - i));
  }
  HttpResponse limited = Get(md_->api_base() + route);
  ASSERT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Header("X-RateLimit-Limit"), "40");
  EXPECT_EQ(limited.Header("X-RateLimit-Remaining"), "0");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ASSERT_TRUE(limited.Header("X-RateLimit-Retry-After"));
  // The header holds a point in time in Unix seconds, not a delay, so it is compared with the
  // clock. It must lie ahead, by at most the one-minute window and two seconds of slack.
  const long retry = std::stol(std::string(*limited.Header("X-RateLimit-Retry-After")));
  EXPECT_GT(retry, now);
  EXPECT_LE(retry, now + 62);
  EXPECT_EQ(json::parse(limited.body)["errors"][0]["status"], 429);
  // The refused call is counted as well: 40 served and 1 refused.
  EXPECT_EQ(md_->AtHomeCalls(), 41u);
}

TEST_F(FakeMangaDexTest, SearchMatchesTitlesAndPages) {
  json moon = Api("/manga?title=MOON&includes[]=cover_art");
  ASSERT_EQ(moon["total"], 1);
  EXPECT_EQ(moon["data"][0]["id"], kMoonlit);
  // titles[0] is the moon title because the catalogue keeps its build order. The cover is the
  // third relationship of a title.
  EXPECT_EQ(moon["data"][0]["relationships"][2]["attributes"]["fileName"],
            md_->Snapshot().titles[0].cover_file);
  EXPECT_EQ(Get(md_->CoverUrl(kMoonlit, 256)).body, md_->CoverBytes(kMoonlit, 256));

  // 24 titles match, so offset 20 leaves 21 to 24.
  json page2 = Api("/manga?title=paper%20crane&limit=20&offset=20&order[relevance]=desc");
  EXPECT_EQ(page2["total"], 24);
  EXPECT_EQ(page2["data"].size(), 4u);
  EXPECT_EQ(page2["data"][0]["attributes"]["title"]["en"], "Paper Crane 21");
  // An empty description is sent as an empty array and not as an object, which a client's parser
  // has to accept.
  EXPECT_EQ(Api("/manga?title=hoshizora")["data"][0]["attributes"]["description"], json::array());
  EXPECT_EQ(Api("/manga?title=traveler")["data"][0]["id"], kNoEnglishTitle);  // alt titles match
  // The pornographic title stays hidden unless its rating is asked for; the next line finds it.
  EXPECT_EQ(Api("/manga?title=velvet")["total"], 0);
  EXPECT_EQ(Api("/manga?title=velvet&contentRating[]=pornographic")["total"], 1);
  EXPECT_EQ(Api("/manga?title=midnight&availableTranslatedLanguage[]=en")["total"], 0);
  // Search takes a smaller limit than the feed, which accepts 500.
  Api("/manga?limit=101", 400);
  // Without a title the order is the catalogue's, whatever the order asked.
  json all = Api("/manga?limit=3&order[relevance]=desc");
  EXPECT_EQ(all["data"][0]["id"], kMoonlit);
  EXPECT_EQ(all["data"][2]["id"], kGaps);
}

// The steps share one request log, and the checks near the end count on their order: the first
// request must be the one that meets the fault and the last one the report.
TEST_F(FakeMangaDexTest, FaultsModesAndLogs) {
  const std::string feed = "/manga/" + std::string(kMoonlit) + "/feed";
  // With times = 1 the fault is used up by one request, so the same URL answers 200 straight
  // after.
  md_->SetFault(md_->ApiPath(feed),
                {.status = 429, .retry_in = std::chrono::seconds(3), .times = 1});
  HttpResponse first = Get(md_->api_base() + feed);
  EXPECT_EQ(first.status, 429);
  EXPECT_TRUE(first.Header("X-RateLimit-Retry-After"));
  EXPECT_EQ(json::parse(first.body)["errors"][0]["title"], "too_many_requests_http_exception");
  EXPECT_EQ(Get(md_->api_base() + feed).status, 200);

  // The wildcard is needed because the node path holds a token that is known only after the
  // at-home call.
  md_->SetFault("/node-*", {.status = 500});
  json home = Api("/at-home/server/" + md_->ChapterId(kMoonlit, "1"));
  EXPECT_EQ(Get(home["baseUrl"].get<std::string>() + "/data/" +
                home["chapter"]["hash"].get<std::string>() + "/" +
                home["chapter"]["data"][0].get<std::string>())
                .status,
            500);

  md_->SetMaintenance(true);
  EXPECT_EQ(Get(md_->api_base() + feed).status, 503);
  EXPECT_EQ(Get(md_->CoverUrl(kMoonlit)).status, 503);
  md_->SetMaintenance(false);
  md_->SetGuestLimit(true);
  // The request carries no Authorization header, so it counts as a guest's and is refused.
  json guest = Api("/at-home/server/" + md_->ChapterId(kMoonlit, "1"), 403);
  EXPECT_EQ(guest["errors"][0]["title"], "guest_limit_exceeded_exception");

  provider::RequestOptions post{.headers = {{"Content-Type", "application/json"}},
                                .method = provider::HttpMethod::kPost,
                                .body = R"({"url":"x","success":true})"};
  // Get sends the method named in its options, so this is a POST.
  auto report = client_.Get(md_->report_url(), post);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, 200);
  ASSERT_EQ(md_->Reports().size(), 1u);
  EXPECT_EQ(md_->Reports()[0].body, post.body);
  EXPECT_EQ(md_->Reports()[0].content_type, "application/json");

  const auto log = md_->Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].role, Role::kApi);
  EXPECT_EQ(log[0].status, 429);
  EXPECT_EQ(log[0].path, md_->ApiPath(feed));
  EXPECT_TRUE(log[0].headers.contains("user-agent"));
  // The feed was requested three times, answered 429, 200 and 503: requests stopped by a fault or
  // by maintenance are logged too.
  EXPECT_EQ(md_->Count(md_->ApiPath(feed)), 3u);
  EXPECT_EQ(log.back().role, Role::kReport);

  // A chapter published at runtime shows in the feed at once.
  const std::string id = md_->PublishChapter(kMoonlit, "5");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Numbers(Api(feed)), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // Reset takes the published chapter back out and clears the log, so the one feed request after
  // it is the only entry.
  md_->Reset();
  EXPECT_EQ(Numbers(Api(feed)), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(md_->Requests().size(), 1u);
}

// Checks the counting helper on made-up log entries, with no server. The entries are deliberately
// out of time order, so the helper may not assume a sorted log.
TEST(MostStartsInAnyWindow, CountsTheBusiestSecondOfTheRole) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::time_point{};
  auto at = [&](int ms, Role role = Role::kApi) {
    LoggedRequest r;
    r.role = role;
    r.at = t0 + milliseconds(ms);
    return r;
  };
  // Five inside [100, 1100), the sixth exactly a second after the first.
  std::vector<LoggedRequest> log = {at(1100),
                                    at(100),
                                    at(300),
                                    at(500),
                                    at(700),
                                    at(1099),
                                    at(600, Role::kNode),
                                    at(650, Role::kNode)};
  // The window leaves out its end: from 100 it reaches 1099 but not 1100. The two node entries
  // would make it seven, so the default counts API requests only.
  EXPECT_EQ(MostStartsInAnyWindow(log), 5u);
  // 100 and 300 are exactly 200 ms apart and do not share a window; the pair found is 1099 and
  // 1100.
  EXPECT_EQ(MostStartsInAnyWindow(log, milliseconds(200)), 2u);
  EXPECT_EQ(MostStartsInAnyWindow(log, std::chrono::seconds(1),
                                  [](const LoggedRequest& r) { return r.role == Role::kNode; }),
            2u);
  EXPECT_EQ(MostStartsInAnyWindow({}), 0u);
}

TEST_F(FakeMangaDexTest, ApiRateLimitWhenAsked) {
  // Three requests a second are let through, and the fourth is refused.
  md_->SetApiRateLimit(3);
  const std::string url = md_->api_base() + "/manga/" + std::string(kMoonlit);
  std::vector<long> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(Get(url).status);
  // Loopback requests one after another: all four start within a second.
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 200, 429}));
  // The refused request is in the log as well, so the busiest second holds four starts, not three.
  EXPECT_EQ(MostStartsInAnyWindow(md_->Requests()), 4u);
}

}  // namespace
}  // namespace inkloom::fakemangadex
