// The parts of browsing that need no server: the unread count of a chapter
// list, and the per-session cover store driven from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "server/chapter_lists.h"
#include "server/covers.h"

namespace inkloom::server {
namespace {

TEST(NewChaptersTest, CountsTheEntriesAfterTheChapterReadLast) {
  // Newest first, as the lists are kept.
  const ChapterList list = {
      {"/t/5", 0, "5", {}}, {"/t/4a", 0, "4", {"/t/4b"}},  // two uploads of 4
      {"/t/3", 0, "3", {}}, {"/title/1-a/903-ch_2", 903, "2", {}}, {"/t/1", 0, "1", {}},
  };
  struct Case {
    const char* what;
    database::Chapter last;
    std::optional<size_t> want;
  };
  auto chapter = [](int64_t id, std::string url, std::string number) {
    database::Chapter c;
    c.ChapterId = id;
    c.Url = std::move(url);
    c.Number = std::move(number);
    return c;
  };
  const Case cases[] = {
      {"by reference", chapter(0, "/t/3", "3"), 2},
      {"the newest", chapter(0, "/t/5", "5"), 0},
      {"by chapter id, another address", chapter(903, "/title/1-b/903-ch_2", "2"), 3},
      {"another group's upload", chapter(0, "/t/4b", "4"), 1},
      {"not listed, same number", chapter(0, "/t/gone", "1"), 4},
      {"not listed, counted by value", chapter(0, "/t/gone", "3.5"), 2},
      {"not listed, a number past the list", chapter(0, "/t/gone", "10"), 0},
      {"not listed, no number to tell", chapter(0, "/t/gone", "Oneshot"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NewChapters(list, c.last), c.want) << c.what;
}

TEST(CoverStoreTest, APageKeepsWhatItShowsAgainAndDropsTheRest) {
  CoverStore store;
  int owner = 0;
  auto first = store.Show(&owner, {"https://x/a", "https://x/b", "https://x/a"});
  ASSERT_EQ(first.keys.size(), 3u);
  EXPECT_EQ(first.keys[0], first.keys[2]);  // one key, one fetch for an address shown twice
  ASSERT_EQ(first.fetch.size(), 2u);
  for (auto& c : first.fetch) c->Finish(std::string(100, 'x'));
  EXPECT_EQ(store.HeldBytes(), 200u);

  auto second = store.Show(&owner, {"https://x/b", "https://x/c"});
  ASSERT_EQ(second.fetch.size(), 1u);  // b is kept, only c is new
  EXPECT_EQ(second.fetch[0]->address(), "https://x/c");
  EXPECT_EQ(store.HeldBytes(), 100u);  // a left memory
  EXPECT_EQ(store.Find(&owner, first.keys[0]), nullptr);
  EXPECT_NE(store.Find(&owner, first.keys[1]), nullptr);
  int other = 0;
  EXPECT_EQ(store.Find(&other, first.keys[1]), nullptr);  // another session's page

  // A failed fetch gives no bytes; a request does not wait past its time.
  second.fetch[0]->Finish(Fail("404"));
  EXPECT_EQ(store.Find(&owner, second.keys[1])->Wait(std::chrono::milliseconds(0)), nullptr);
  store.Drop(&owner);
  EXPECT_EQ(store.HeldBytes(), 0u);
}

// Pages shown, fetches ending, covers asked for and sessions leaving, all
// at once (run under ThreadSanitizer by the CI).
TEST(CoverStoreTest, ManySessionsAtOnce) {
  CoverStore store;
  std::vector<std::jthread> threads;
  std::atomic<int> served{0};
  int owners[4] = {};  // four sessions
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const int owner_id = t % 4;  // two threads per session
      const void* owner = &owners[owner_id];
      for (int round = 0; round < 200; ++round) {
        std::vector<std::string> addresses;
        for (int i = 0; i < 5; ++i)
          addresses.push_back(fmt::format("https://x/{}", (round + i) % 9));
        auto shown = store.Show(owner, addresses);
        std::jthread fetcher([fetch = shown.fetch] {
          for (auto& c : fetch) c->Finish(std::string(10, 'c'));
        });
        for (const auto& key : shown.keys)
          if (auto c = store.Find(owner, key); c && c->Wait(std::chrono::milliseconds(1))) ++served;
        if (round % 7 == 0) store.Drop(owner);
      }
    });
  }
  threads.clear();
  for (const int& owner : owners) store.Drop(&owner);
  EXPECT_EQ(store.HeldBytes(), 0u);
  EXPECT_GT(served.load(), 0);
}

}  // namespace
}  // namespace inkloom::server
