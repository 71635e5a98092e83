// The shared client and the image downloads against the fake site: order,
// retries, stalls, refused protocols and the redirect limit.
#include "provider/http_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_site.h"
#include "provider/image_download.h"

namespace inkloom::provider {
namespace {

using namespace std::chrono_literals;
using fakesite::FakeSite;

// Polls `cond` for up to 10 s.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(2ms);
  return cond();
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = FakeSite::Start();
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
  }
  std::string Url(const std::string& path) const { return site_->base() + path; }

  std::unique_ptr<FakeSite> site_;
  // Short stall bound so a hanging download ends within the test.
  HttpClient client_{HttpClientOptions{.low_speed_time = 1s}};
  DownloadOptions quick_{.retries = 2, .backoff = 10ms};
};

TEST_F(Client, GetReturnsStatusAndBody) {
  auto ok = client_.Get(Url(site_->ImagePath(2000001, 0)));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, site_->ImageBytes(2000001, 0));
  const auto requests = site_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("user-agent"), std::string("Inkloom/") + INKLOOM_VERSION);
  EXPECT_FALSE(requests[0].headers.contains("cookie"));
  auto missing = client_.Get(Url("/nothing-here"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
}

TEST_F(Client, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = client_.Get(Url(site_->ImagePath(2000002, i % 5)));
      if (r && r->status == 200 && r->body == site_->ImageBytes(2000002, i % 5)) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8);
}

// Plain http never multiplexes: transfers started together to a fresh host
// must not wait for the first one's answer before they go out.
TEST_F(Client, PlainHttpTransfersDoNotWaitForTheFirstAnswer) {
  const std::string slow = site_->ImagePath(2000001, 0);
  site_->SetFault(slow, {.latency = 60s});  // no answer until the site stops
  std::promise<void> fast_done;
  // Declared after the promise: its end fails the slow transfer first.
  HttpClient fresh{HttpClientOptions{.low_speed_time = 60s}};
  fresh.Start(Url(slow), [](Result<HttpResponse>) {});
  ASSERT_TRUE(Eventually([&] { return site_->Count(slow) == 1; }));
  fresh.Start(Url(site_->ImagePath(2000001, 1)), [&](Result<HttpResponse> r) {
    EXPECT_TRUE(r && r->status == 200);
    fast_done.set_value();
  });
  EXPECT_EQ(fast_done.get_future().wait_for(20s), std::future_status::ready);
}

TEST_F(Client, RedirectLoopStopsAtTenRequests) {
  site_->SetFault("/loop", {.location = "/loop"});
  auto r = client_.Get(Url("/loop"));
  EXPECT_FALSE(r);
  EXPECT_EQ(site_->Count("/loop"), 10u);

  // Nine redirects are still followed: the tenth request gets the normal 404.
  site_->ClearLog();
  site_->SetFault("/hop", {.location = "/hop", .times = 9});
  auto nine = client_.Get(Url("/hop"));
  ASSERT_TRUE(nine) << nine.error().message();
  EXPECT_EQ(nine->status, 404);
  EXPECT_EQ(site_->Count("/hop"), 10u);
}

TEST_F(Client, OnlyHttpAndHttps) {
  auto file = client_.Get("file:///etc/hostname");
  EXPECT_FALSE(file);
  site_->SetFault("/to-file", {.location = "file:///etc/hostname"});
  auto redirected = client_.Get(Url("/to-file"));
  EXPECT_FALSE(redirected);
  auto images = DownloadImages(
      client_, std::vector<std::string>{"file:///etc/hostname", Url("/to-file")}, quick_);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_FALSE(images[0]);
  EXPECT_FALSE(images[1]);
}

TEST_F(Client, DownloadsKeepOrderWhateverFinishesFirst) {
  const auto urls = site_->ImageUrls(2000002);
  // The first images finish last.
  for (int i = 0; i < 5; ++i)
    site_->SetFault(site_->ImagePath(2000002, i), {.latency = (5 - i) * 40ms});
  auto images = DownloadImages(client_, urls, quick_);
  ASSERT_EQ(images.size(), urls.size());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(images[i]) << images[i].error().message();
    EXPECT_EQ(*images[i], site_->ImageBytes(2000002, i));
  }
  EXPECT_TRUE(DownloadImages(client_, {}, quick_).empty());
}

TEST_F(Client, FailingImageIsRetriedThenReported) {
  const auto urls = site_->ImageUrls(2000001);
  const std::string bad = site_->ImagePath(2000001, 2);
  site_->SetFault(bad, {.status = 500});
  auto images = DownloadImages(client_, urls, quick_);
  ASSERT_EQ(images.size(), 5u);
  ASSERT_FALSE(images[2]);
  EXPECT_NE(images[2].error().message().find(urls[2]), std::string::npos)
      << images[2].error().message();
  EXPECT_NE(images[2].error().message().find("500"), std::string::npos);
  EXPECT_EQ(site_->Count(bad), 3u);  // first try and two retries
  for (int i : {0, 1, 3, 4}) EXPECT_TRUE(images[i]) << i;

  // A failure that clears up on the last retry is a success.
  site_->ClearLog();
  site_->SetFault(bad, {.status = 404, .times = 2});
  auto again = DownloadImage(client_, urls[2], quick_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, site_->ImageBytes(2000001, 2));
  EXPECT_EQ(site_->Count(bad), 3u);
}

TEST_F(Client, RefusedConnectionIsAnError) {
  const std::string url = Url(site_->ImagePath(2000001, 0));
  site_.reset();
  auto image = DownloadImage(client_, url, quick_);
  ASSERT_FALSE(image);
  EXPECT_NE(image.error().message().find(url), std::string::npos);
}

TEST_F(Client, StalledDownloadIsAborted) {
  const auto urls = site_->ImageUrls(2000002);
  site_->SetFault(site_->ImagePath(2000002, 1), {.hang = true});
  auto images = DownloadImages(client_, urls, {.retries = 0});
  ASSERT_EQ(images.size(), 5u);
  EXPECT_FALSE(images[1]);
  for (int i : {0, 2, 3, 4}) EXPECT_TRUE(images[i]) << i;
}

TEST_F(Client, RequestHeadersMethodAndAnswerHeaders) {
  // A redirect first: only the final answer's headers come back.
  site_->SetFault("/hop", {.location = site_->ImagePath(2000001, 0)});
  auto r = client_.Get(Url("/hop"),
                       {.headers = {{"User-Agent", "Inkloom/9 (test)"}, {"X-Extra", "one"}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("CONTENT-length"), std::to_string(site_->ImageBytes(2000001, 0).size()));
  EXPECT_FALSE(r->Header("location"));
  auto requests = site_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& q : requests) {
    EXPECT_EQ(q.headers.at("user-agent"), "Inkloom/9 (test)") << q.line;
    EXPECT_EQ(q.headers.at("x-extra"), "one") << q.line;
  }

  site_->ClearLog();
  auto post = client_.Get(Url("/report"), {.headers = {{"Content-Type", "application/json"}},
                                           .method = HttpMethod::kPost,
                                           .body = R"({"a":1})"});
  ASSERT_TRUE(post) << post.error().message();
  requests = site_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line, "POST /report");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("content-length"), "7");
  EXPECT_FALSE(requests[0].headers.contains("expect"));
}

TEST_F(Client, TimeoutBoundsTheWholeTransfer) {
  site_->SetFault("/slow", {.hang = true});
  const auto start = std::chrono::steady_clock::now();
  auto r = client_.Get(Url("/slow"), {.timeout = 200ms});
  EXPECT_FALSE(r);
  // Well below the 1 s stall bound of this client.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  site_->ReleaseHangs();
}

// Past its cap of connections to one host the client queues transfers; every
// one still ends, and the host never sees more connections than the cap.
TEST_F(Client, ConnectionsPerHostAreCappedAndTheRestWait) {
  HttpClient capped{HttpClientOptions{.max_host_connections = 2}};
  site_->SetLatency(30ms);
  std::vector<std::string> urls;
  for (int i = 0; i < 60; ++i) urls.push_back(Url(site_->ImagePath(2400060, i)));
  std::atomic<bool> done = false;
  size_t most = 0;
  std::thread watch([&] {
    while (!done) {
      most = std::max(most, site_->Connections());
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto results = DownloadImages(capped, urls, quick_);
  done = true;
  watch.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_TRUE(results[i]) << i;
  EXPECT_LE(most, 2u);
  EXPECT_GE(most, 1u);
}

// The images of one call share a budget: those that would pass it fail at
// once, without retries, and what failed answers carried is given back.
TEST_F(Client, AByteBudgetBoundsTheImagesOfOneCallTogether) {
  const size_t image = site_->ImageBytes(2400060, 0).size();
  std::vector<std::string> urls;
  for (int i = 0; i < 10; ++i) urls.push_back(Url(site_->ImagePath(2400060, i)));
  site_->SetFault(site_->ImagePath(2400060, 9), {.status = 404});
  auto budget = std::make_shared<ByteBudget>(4 * image + image / 2, "the chapter's images");
  DownloadOptions options = quick_;
  options.budget = budget;
  const auto results = DownloadImages(client_, urls, options);
  size_t in = 0, bytes = 0;
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    if (results[i]) {
      ++in;
      bytes += results[i]->size();
      continue;
    }
    EXPECT_TRUE(results[i].error().Is(kBudgetSpent)) << results[i].error().message();
    EXPECT_NE(results[i].error().message().find("the chapter's images may hold"),
              std::string::npos);
    EXPECT_EQ(site_->Count(site_->ImagePath(2400060, i)), 1u) << "not retried";
  }
  EXPECT_EQ(in, 4u);
  EXPECT_FALSE(results[9]);
  EXPECT_EQ(budget->taken(), bytes) << "the error page's bytes went back";
}

// A transfer still queued for a connection ends as soon as its caller gives
// up, not once the host frees a connection.
TEST_F(Client, CancelledTransferLeavesTheQueueAtOnce) {
  HttpClient capped{HttpClientOptions{.max_host_connections = 1}};
  site_->SetFault("/slow", {.hang = true});
  std::promise<void> slow_done;
  capped.Start(Url("/slow"), [&](Result<HttpResponse>) { slow_done.set_value(); });
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::promise<Result<HttpResponse>> queued;
  capped.Start(Url(site_->ImagePath(2000001, 0)), {.cancel = cancel},
               [&](Result<HttpResponse> r) { queued.set_value(std::move(r)); });
  ASSERT_TRUE(Eventually([&] { return site_->Count("/slow") == 1; }));
  // Started after the queued one, so ended after the client took it on.
  EXPECT_FALSE(capped.Get("http://127.0.0.1:1/"));
  *cancel = true;
  auto ended = queued.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  const auto r = ended.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCancelled)) << r.error().message();
  EXPECT_EQ(site_->Count(site_->ImagePath(2000001, 0)), 0u);
  site_->ReleaseHangs();
  EXPECT_EQ(slow_done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace inkloom::provider
