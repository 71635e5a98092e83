// The session store on its own, with a stand-in session and a test clock:
// idle expiry, the cap, the end hook, tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web/session_store.h"

namespace inkloom::web {
namespace {

using namespace std::chrono_literals;

struct Held {
  std::string name;
};

class SessionStoreTest : public ::testing::Test {
 protected:
  SessionStoreTest() {
    store_.SetClock([this] { return std::chrono::steady_clock::time_point(now_); });
    store_.OnEnd([this](Held& h) {
      ended_.push_back(h.name);
      // The hook runs outside the store's lock: it may use the store.
      sizes_at_end_.push_back(store_.Size());
    });
  }
  std::string Open(std::string name) {
    auto token = store_.Open(std::make_shared<Held>(Held{std::move(name)}));
    EXPECT_TRUE(token) << token.error().message();
    return token.value_or("");
  }

  std::chrono::seconds now_{1'000'000};
  SessionStore<Held> store_{3600s, 3};
  std::vector<std::string> ended_;
  std::vector<size_t> sizes_at_end_;
};

TEST_F(SessionStoreTest, AnIdleSessionEndsOnceWhateverFindsIt) {
  const std::string a = Open("a");
  const std::string b = Open("b");
  const std::string c = Open("c");
  now_ += 50min;
  ASSERT_NE(store_.Use(a), nullptr);  // in use: its hour starts again
  ASSERT_NE(store_.Use(c), nullptr);
  now_ += 50min;
  // b is past its hour: it ends when anything is asked for, and the hook
  // hears of it once.
  EXPECT_NE(store_.Find(b), nullptr);  // Find neither ages nor ends
  EXPECT_EQ(store_.Use(b), nullptr);
  EXPECT_NE(store_.Use(a), nullptr);
  EXPECT_EQ(store_.Use(b), nullptr);
  EXPECT_EQ(ended_, std::vector<std::string>{"b"});
  EXPECT_EQ(store_.Size(), 2u);

  // c is never asked for again: the next lookup a minute on ends it all the same.
  now_ += 11min;
  EXPECT_NE(store_.Use(a), nullptr);
  EXPECT_EQ(ended_, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(store_.Find(c), nullptr);
  EXPECT_EQ(sizes_at_end_, (std::vector<size_t>{2, 1}));
}

TEST_F(SessionStoreTest, PastTheCapTheSessionUnusedLongestEnds) {
  const std::string a = Open("a");
  now_ += 1s;
  const std::string b = Open("b");
  now_ += 1s;
  const std::string c = Open("c");
  now_ += 1s;
  ASSERT_NE(store_.Use(a), nullptr);  // b is now the one unused longest
  std::shared_ptr<Held> kept = store_.Find(b);
  const std::string d = Open("d");
  EXPECT_EQ(store_.Size(), 3u);
  EXPECT_EQ(store_.Use(b), nullptr);
  EXPECT_NE(store_.Use(a), nullptr);
  EXPECT_NE(store_.Use(d), nullptr);
  // Held elsewhere or not, an evicted session has ended.
  EXPECT_EQ(ended_, std::vector<std::string>{"b"});
  EXPECT_EQ(kept->name, "b");

  // Expired sessions make room before the cap counts.
  now_ += 2h;
  const std::string e = Open("e");
  EXPECT_EQ(store_.Size(), 1u);
  EXPECT_EQ(ended_.size(), 4u);
  EXPECT_EQ(store_.Use(e)->name, "e");
}

TEST_F(SessionStoreTest, TokensAreFreshAndCookieSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = NewSessionToken();
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->size(), 43u);  // 256 bits in base64url without padding
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(store_.Use("not a token"), nullptr);
  EXPECT_EQ(store_.Use(""), nullptr);
}

}  // namespace
}  // namespace inkloom::web

namespace inkloom::web {
namespace {

// With the sweeper on, an abandoned session ends when its idle time has
// passed, though nothing asks for any session; once none is left the
// sweeper sleeps without a timeout (it reads no clock until one is opened).
TEST(SessionSweeper, EndsAbandonedSessionsUnaskedThenSleeps) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ended;
  std::atomic<int> clock_reads{0};
  SessionStore<Held> store{60ms, 10};
  store.SetClock([&] {
    ++clock_reads;
    return std::chrono::steady_clock::now();
  });
  store.OnEnd([&](Held& h) {
    std::lock_guard lock(mu);
    ended.push_back(h.name);
    cv.notify_all();
  });
  store.StartSweeping();
  ASSERT_TRUE(store.Open(std::make_shared<Held>(Held{"a"})));
  ASSERT_TRUE(store.Open(std::make_shared<Held>(Held{"b"})));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ended.size() == 2; }));
  }
  EXPECT_EQ(store.Size(), 0u);
  const int reads = clock_reads;
  std::this_thread::sleep_for(150ms);  // more than two idle times
  EXPECT_EQ(clock_reads, reads) << "the sweeper woke with no session kept";

  // A session opened later wakes it again.
  ASSERT_TRUE(store.Open(std::make_shared<Held>(Held{"c"})));
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return ended.size() == 3; }));
  lock.unlock();
  store.StopSweeping();
}

}  // namespace
}  // namespace inkloom::web
