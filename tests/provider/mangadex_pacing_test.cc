// The shared request pace and the feed cache, with a clock the tests move,
// also driven from many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "provider/mangadex/feed_cache.h"
#include "provider/mangadex/rate_limiter.h"

namespace inkloom::provider::mangadex {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  TimePoint operator()() const { return TimePoint(std::chrono::milliseconds(ms->load())); }
  void Advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

// Whether every window of `window` holds at most `limit` of `starts` and no
// two are closer than `spacing`.
::testing::AssertionResult Paced(std::vector<int64_t> starts, int64_t window, size_t limit,
                                 int64_t spacing) {
  std::sort(starts.begin(), starts.end());
  for (size_t i = 0; i < starts.size(); ++i) {
    if (i > 0 && starts[i] - starts[i - 1] < spacing)
      return ::testing::AssertionFailure() << "starts " << starts[i - 1] << " and " << starts[i];
    const auto end = std::lower_bound(starts.begin(), starts.end(), starts[i] + window);
    if (static_cast<size_t>(end - (starts.begin() + i)) > limit)
      return ::testing::AssertionFailure() << "too many from " << starts[i];
  }
  return ::testing::AssertionSuccess();
}

TEST(MangaDexRateLimiter, BurstThenOneSecondWindows) {
  FakeClock clock;
  RateLimiter limiter({.per_second = 4, .at_home_per_minute = 38, .spacing = 50ms}, clock);
  const int64_t want[] = {0, 50, 100, 150, 1000, 1050, 1100, 1150, 2000};
  for (int64_t w : want) {
    auto slot = limiter.Reserve(RequestKind::kApi, 60s);
    ASSERT_TRUE(slot.granted);
    EXPECT_EQ(slot.delay.count(), w);
  }
  // Time passes: a start already a second old no longer counts.
  clock.Advance(3s);
  EXPECT_EQ(limiter.Reserve(RequestKind::kApi, 0s).delay, 0ms);
}

TEST(MangaDexRateLimiter, AtHomeMinuteDoesNotHoldOtherCalls) {
  FakeClock clock;
  RateLimiter limiter({.per_second = 4, .at_home_per_minute = 3, .spacing = 0ms}, clock);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.Reserve(RequestKind::kAtHome, 0s).delay, 0ms);
  // The fourth at-home waits for the minute; too long for a 10 s bound, and
  // then nothing is recorded.
  auto refused = limiter.Reserve(RequestKind::kAtHome, 10s);
  EXPECT_FALSE(refused.granted);
  EXPECT_EQ(refused.delay, 60s);
  auto late = limiter.Reserve(RequestKind::kAtHome, 120s);
  ASSERT_TRUE(late.granted);
  EXPECT_EQ(late.delay, 60s);
  // Other calls go on meanwhile (one left in this second), then the next second.
  EXPECT_EQ(limiter.Reserve(RequestKind::kApi, 10s).delay, 0ms);
  EXPECT_EQ(limiter.Reserve(RequestKind::kApi, 10s).delay, 1s);
}

TEST(MangaDexRateLimiter, PauseHoldsEveryone) {
  FakeClock clock;
  RateLimiter limiter({}, clock);
  limiter.Pause(clock() + 5s);
  limiter.Pause(clock() + 2s);  // an earlier end changes nothing
  EXPECT_FALSE(limiter.Reserve(RequestKind::kApi, 4s).granted);
  EXPECT_EQ(limiter.Reserve(RequestKind::kApi, 10s).delay, 5s);
}

TEST(MangaDexRateLimiter, APauseTakesBackStartsInsideIt) {
  FakeClock clock;
  RateLimiter limiter({.per_second = 4, .at_home_per_minute = 38, .spacing = 50ms}, clock);
  std::vector<RateLimiter::Slot> granted;
  for (auto kind : {RequestKind::kApi, RequestKind::kAtHome, RequestKind::kApi, RequestKind::kApi})
    granted.push_back(limiter.Reserve(kind, 10s));
  const auto first = granted.front();
  ASSERT_TRUE(limiter.AwaitStart(first));  // its time has come: sent
  // The site says 429 and names 2 s: the three not sent yet wait behind it.
  limiter.Pause(clock() + 2s);
  for (size_t i = 1; i < granted.size(); ++i) {
    ASSERT_TRUE(granted[i].granted);
    EXPECT_FALSE(limiter.AwaitStart(granted[i])) << "slot " << i;
  }
  // Asked again, they keep the pace after the pause instead of bunching at
  // its end with the starts they had before it.
  std::vector<int64_t> again;
  for (size_t i = 1; i < granted.size(); ++i) {
    auto slot = limiter.Reserve(granted[i].kind, 10s);
    ASSERT_TRUE(slot.granted);
    again.push_back(slot.delay.count());
  }
  EXPECT_EQ(again, (std::vector<int64_t>{2000, 2050, 2100}));
  // A slot granted after the pause is not taken back by it.
  auto late = limiter.Reserve(RequestKind::kApi, 10s);
  clock.Advance(late.delay);
  EXPECT_TRUE(limiter.AwaitStart(late));
  // Nor by a pause that ends before it starts.
  auto later = limiter.Reserve(RequestKind::kApi, 10s);
  ASSERT_GT(later.delay, 0ms);
  limiter.Pause(clock() + later.delay - 1ms);
  clock.Advance(later.delay);
  EXPECT_TRUE(limiter.AwaitStart(later));
}

TEST(MangaDexRateLimiter, ManyThreadsKeepThePace) {
  FakeClock clock;
  RateLimiter limiter({.per_second = 4, .at_home_per_minute = 10, .spacing = 50ms}, clock);
  std::mutex mu;
  std::vector<int64_t> all, at_home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const bool home = (t + i) % 3 == 0;
        // The clock moves while others reserve.
        if (i == 3) clock.Advance(200ms);
        auto slot = limiter.Reserve(home ? RequestKind::kAtHome : RequestKind::kApi, 600s);
        ASSERT_TRUE(slot.granted);
        std::lock_guard lock(mu);
        all.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(slot.at.time_since_epoch())
                .count());
        if (home) at_home.push_back(all.back());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(all.size(), 48u);
  EXPECT_TRUE(Paced(all, 1000, 4, 50)) << "all requests";
  EXPECT_TRUE(Paced(at_home, 60000, 10, 0)) << "at-home";
}

Feed FeedOf(int chapters) {
  Feed f;
  f.total = chapters;
  f.chapters.resize(static_cast<size_t>(chapters));
  return f;
}

// A web page moves a popup through search addresses every 150 ms (each a
// search queued for up to 2 s) while the user opens a chapter: two requests
// one after the other (the chapter, then its image server), each answered
// after `latency`. Gives how long the open took, in fake milliseconds.
int64_t OpenDuringStorm(bool storm, std::chrono::milliseconds latency) {
  FakeClock clock;
  RateLimiter limiter({}, clock);
  constexpr int64_t kOpenAt = 5000, kEnd = 20000;
  const RequestKind open[] = {RequestKind::kApi, RequestKind::kAtHome};
  size_t next = 0;          // the open's next request
  int64_t ready = kOpenAt;  // when it is asked for
  int64_t started = -1;     // its start time once granted
  for (int64_t t = 0; t < kEnd; t += 5) {
    if (storm && t % 150 == 0) (void)limiter.Reserve(RequestKind::kSearch, 2s);
    if (next < std::size(open) && started < 0 && t >= ready) {
      auto slot = limiter.Reserve(open[next], 10s);
      if (!slot.granted) return kEnd;
      started = t + slot.delay.count();
    }
    if (started >= 0 && t >= started + latency.count()) {
      ready = t;
      started = -1;
      if (++next == std::size(open)) return t - kOpenAt;
    }
    clock.Advance(5ms);
  }
  return kEnd;
}

TEST(MangaDexRateLimiter, SearchStormLeavesTheOpenItsPace) {
  const RateLimits limits;
  const int64_t slot = 1000 / limits.per_second;
  for (auto latency : {0ms, 20ms, 100ms}) {
    const int64_t idle = OpenDuringStorm(false, latency);
    const int64_t stormy = OpenDuringStorm(true, latency);
    EXPECT_LE(stormy, idle + slot) << "latency " << latency.count() << " ms, idle " << idle;
  }
  // The searches themselves keep to their share of each second.
  FakeClock clock;
  RateLimiter limiter({.per_second = 4, .searches_per_second = 2, .spacing = 0ms}, clock);
  std::vector<int64_t> starts;
  for (int i = 0; i < 6; ++i)
    starts.push_back(limiter.Reserve(RequestKind::kSearch, 10s).delay.count());
  EXPECT_TRUE(Paced(starts, 1000, 2, 0));
  EXPECT_EQ(limiter.Reserve(RequestKind::kApi, 0s).delay, 0ms);
}

// The library's newest-chapter check of 1,000 titles runs in the background
// (eight workers, two requests a title, each answered after `latency`)
// while the user makes `flow`'s requests one after the other from 5 s on.
// Gives how long the flow took, in fake milliseconds, and the background
// start times until then.
struct Flow {
  const char* name;
  std::vector<RequestKind> requests;
};

int64_t FlowDuringRefresh(bool refresh, const Flow& flow, std::chrono::milliseconds latency,
                          std::vector<int64_t>* background = nullptr) {
  FakeClock clock;
  RateLimiter limiter({}, clock);
  constexpr int64_t kFlowAt = 5000, kEnd = 60000;
  constexpr int kWorkers = 8, kTitles = 1000;
  struct Worker {
    int64_t retry_at = 0;  // when it asks the limiter next
    int64_t done_at = -1;  // its request's answer, once started
    int left = 0;          // requests left of its title
  };
  std::vector<Worker> workers(refresh ? kWorkers : 0);
  int titles = kTitles;
  size_t next = 0;
  int64_t ready = kFlowAt, started = -1;
  for (int64_t t = 0; t < kEnd; t += 5) {
    for (Worker& w : workers) {
      if (w.done_at >= 0) {
        if (t < w.done_at) continue;
        w.done_at = -1;
        w.retry_at = t;
      }
      if (w.left == 0 && titles > 0) {
        --titles;
        w.left = 2;
      }
      if (w.left == 0 || t < w.retry_at) continue;
      auto slot = limiter.TryBackground(RequestKind::kApi);
      if (!slot.granted) {
        w.retry_at = t + slot.delay.count();
        continue;
      }
      if (background) background->push_back(t);
      --w.left;
      w.done_at = t + latency.count();
    }
    if (next < flow.requests.size() && started < 0 && t >= ready) {
      auto slot = limiter.Reserve(flow.requests[next], 10s);
      if (!slot.granted) return kEnd;
      started = t + slot.delay.count();
    }
    if (started >= 0 && t >= started + latency.count()) {
      ready = t;
      started = -1;
      if (++next == flow.requests.size()) return t - kFlowAt;
    }
    clock.Advance(5ms);
  }
  return kEnd;
}

TEST(MangaDexRateLimiter, BackgroundWorkLeavesTheUserItsPace) {
  const RateLimits limits;
  const int64_t slot = 1000 / limits.per_second;
  const Flow flows[] = {
      {"open", {RequestKind::kApi, RequestKind::kAtHome}},
      {"title page", {RequestKind::kApi, RequestKind::kApi}},
      {"search", {RequestKind::kSearch}},
      {"next without prefetch", {RequestKind::kApi, RequestKind::kApi, RequestKind::kAtHome}},
  };
  for (const Flow& flow : flows) {
    for (auto latency : {0ms, 20ms, 100ms}) {
      const int64_t idle = FlowDuringRefresh(false, flow, latency);
      const int64_t busy = FlowDuringRefresh(true, flow, latency);
      EXPECT_LE(busy, idle + slot)
          << flow.name << ", latency " << latency.count() << " ms, idle " << idle;
    }
  }
  // The background keeps to its share of every second, and goes on.
  std::vector<int64_t> background;
  (void)FlowDuringRefresh(true, flows[0], 20ms, &background);
  EXPECT_TRUE(Paced(background, 1000, static_cast<size_t>(limits.background_per_second), 0));
  EXPECT_GE(background.size(), 5u);  // about one a second from the start to the flow's end
}

TEST(MangaDexRateLimiter, BackgroundTakesOnlyFreeStarts) {
  FakeClock clock;
  RateLimiter limiter({.per_second = 4, .background_per_second = 1, .spacing = 0ms}, clock);
  // Queued user requests hold the second: the background waits, records nothing.
  for (int i = 0; i < 3; ++i) (void)limiter.Reserve(RequestKind::kApi, 10s);
  auto refused = limiter.TryBackground(RequestKind::kApi);
  EXPECT_FALSE(refused.granted);
  EXPECT_EQ(refused.delay, 1s);
  // The fourth start of that second is still the user's.
  EXPECT_EQ(limiter.Reserve(RequestKind::kApi, 10s).delay, 0ms);
  clock.Advance(1s);
  EXPECT_TRUE(limiter.TryBackground(RequestKind::kApi).granted);
  EXPECT_FALSE(limiter.TryBackground(RequestKind::kApi).granted);  // its share is one
  // A pause holds background work as well.
  clock.Advance(1s);
  limiter.Pause(clock() + 5s);
  auto paused = limiter.TryBackground(RequestKind::kApi);
  EXPECT_FALSE(paused.granted);
  EXPECT_EQ(paused.delay, 5s);
}

TEST(MangaDexFeedCache, KeptForItsLifetimeFailuresNot) {
  FakeClock clock;
  FeedCache cache(180s, clock);
  int fetches = 0;
  auto ok = [&] {
    ++fetches;
    return ApiResult<Feed>(FeedOf(fetches));
  };
  auto a = cache.Get("t1", "en", ok);
  ASSERT_TRUE(a);
  clock.Advance(179s);
  auto b = cache.Get("t1", "en", ok);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(fetches, 1);
  // Another language is another feed.
  EXPECT_TRUE(cache.Get("t1", "fr", ok));
  EXPECT_EQ(fetches, 2);
  clock.Advance(1s);
  auto c = cache.Get("t1", "en", ok);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->total, 3);
  EXPECT_EQ((*a)->total, 1);  // still alive for its holder

  auto fail = [&] {
    ++fetches;
    return ApiResult<Feed>(std::unexpected(ApiError{ErrorKind::kMaintenance, "503"}));
  };
  auto d = cache.Get("t2", "en", fail);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ErrorKind::kMaintenance);
  EXPECT_TRUE(cache.Get("t2", "en", ok));
  EXPECT_EQ(fetches, 5);

  cache.Forget("t1");
  EXPECT_TRUE(cache.Get("t1", "en", ok));
  EXPECT_TRUE(cache.Get("t1", "fr", ok));
  EXPECT_EQ(fetches, 7);
}

TEST(MangaDexFeedCache, CallersAtOnceShareOneFetch) {
  FakeClock clock;
  FeedCache cache(180s, clock);
  std::atomic<int> fetches = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto slow = [&] {
    if (++fetches == 1) started.set_value();
    released.wait();
    return ApiResult<Feed>(FeedOf(7));
  };
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto f = cache.Get("t1", "en", slow);
      if (f && (*f)->total == 7) ++good;
    });
  }
  started.get_future().wait();
  release.set_value();
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(good, 8);
}

TEST(MangaDexFeedCache, ForgetDuringAFetchAndTheTitleBound) {
  FakeClock clock;
  FeedCache cache(180s, clock, 2);
  int fetches = 0;
  auto forgetting = [&] {
    ++fetches;
    cache.Forget("t1");  // e.g. the title was deleted meanwhile
    return ApiResult<Feed>(FeedOf(1));
  };
  auto ok = [&] {
    ++fetches;
    return ApiResult<Feed>(FeedOf(2));
  };
  EXPECT_TRUE(cache.Get("t1", "en", forgetting));
  EXPECT_TRUE(cache.Get("t1", "en", ok));  // not kept: fetched again
  EXPECT_EQ(fetches, 2);
  clock.Advance(1s);
  EXPECT_TRUE(cache.Get("t2", "en", ok));
  clock.Advance(1s);
  EXPECT_TRUE(cache.Get("t3", "en", ok));  // the oldest (t1) makes room
  EXPECT_EQ(fetches, 4);
  EXPECT_TRUE(cache.Get("t2", "en", ok));
  EXPECT_EQ(fetches, 4);
  EXPECT_TRUE(cache.Get("t1", "en", ok));
  EXPECT_EQ(fetches, 5);
}

}  // namespace
}  // namespace inkloom::provider::mangadex
