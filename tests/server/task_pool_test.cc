// The task pool: its bounds, its shutdown, and ParallelFor from inside a
// pool task (which must not wait on the queue it is part of).
#include "server/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace inkloom::server {
namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  bool Wait() const { return open.wait_for(20s) == std::future_status::ready; }
};

TEST(TaskPool, QueuesPastItsThreadsAndRefusesPastItsQueue) {
  TaskPool pool({.threads = 2, .queued = 3});
  Gate gate;
  std::atomic<int> started{0}, ran{0};
  auto task = [&] {
    ++started;
    if (gate.Wait()) ++ran;
  };
  // Two run at once; with both threads taken, three wait and the sixth is refused.
  ASSERT_TRUE(pool.Post(task));
  ASSERT_TRUE(pool.Post(task));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (started.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(started.load(), 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Post(task)) << i;
  EXPECT_FALSE(pool.Post(task));
  EXPECT_EQ(started.load(), 2);
  EXPECT_FALSE(pool.WaitIdle(0ms));
  gate.opened.set_value();
  EXPECT_TRUE(pool.WaitIdle(20s));
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(started.load(), 5);
}

TEST(TaskPool, ShutdownRunsWhatIsQueuedAndRefusesMore) {
  TaskPool pool({.threads = 1, .queued = 100});
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Post([&] {
    if (gate.Wait()) ++ran;
  }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Post([&] { ++ran; }));
  std::thread opener([&] { gate.opened.set_value(); });
  pool.Shutdown();
  opener.join();
  EXPECT_EQ(ran.load(), 11);
  EXPECT_FALSE(pool.Post([&] { ++ran; }));
  pool.Shutdown();  // again: nothing to do
}

TEST(TaskPool, ParallelForInsideATaskOfABusyPoolStillEnds) {
  // Every thread is taken by a task that itself runs a ParallelFor: its
  // helpers can only queue, so the task must do the work itself.
  TaskPool pool({.threads = 2, .queued = 100});
  std::vector<std::promise<int>> sums(2);
  for (auto& sum : sums) {
    ASSERT_TRUE(pool.Post([&pool, &sum] {
      std::atomic<int> total{0};
      ParallelFor(pool, 50, 8, [&](size_t i) { total += static_cast<int>(i); });
      sum.set_value(total.load());
    }));
  }
  for (auto& sum : sums) {
    auto f = sum.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), 50 * 49 / 2);
  }
  EXPECT_TRUE(pool.WaitIdle(20s));
}

TEST(TaskPool, ParallelForUsesThePoolAndRunsAloneWithoutIt) {
  for (const bool shut : {false, true}) {
    SCOPED_TRACE(shut ? "pool shut down" : "pool idle");
    TaskPool pool({.threads = 4, .queued = 100});
    if (shut) pool.Shutdown();
    // With the pool, four calls wait for each other at once; alone, the
    // caller runs them one after another, so none may wait for another.
    std::atomic<int> arrived{0};
    std::atomic<int> done{0};
    ParallelFor(pool, 4, 4, [&](size_t) {
      ++arrived;
      if (!shut) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (arrived.load() < 4 && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        EXPECT_EQ(arrived.load(), 4);
      }
      ++done;
    });
    EXPECT_EQ(done.load(), 4);
  }
}

}  // namespace
}  // namespace inkloom::server
