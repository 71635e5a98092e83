// Title feeds kept in memory for a few minutes, so that Next, Prev, the menu
// and the title page do not ask the site again for every move.
//
//   FeedCache cache(3min);
//   auto feed = cache.Get(manga_id, "en", [&] { return client.GetFeed(manga_id, "en"); });
//
// Callers that ask at once for a feed that is not kept share one fetch: the
// first one runs it, the others wait for its result. A failed fetch is given
// to everyone who waited for it and is not kept. A kept feed is never changed;
// it stays alive as long as a caller holds it, also after it expired.
//
// Thread contract: thread-safe; one lock guards the entries. The fetch runs
// outside the lock.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "provider/mangadex/types.h"

namespace inkloom::provider::mangadex {

class FeedCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  using FeedPtr = std::shared_ptr<const Feed>;
  using Fetch = std::function<ApiResult<Feed>()>;

  // At most `max_titles` feeds are kept; the oldest goes first.
  explicit FeedCache(std::chrono::seconds lifetime, Clock now = {}, size_t max_titles = 64);

  // The feed of (`manga_id`, `language`) fetched within the lifetime, else the
  // result of `fetch` (kept when it succeeded). `fetch` is called at most once
  // per call and never with the lock held.
  [[nodiscard]] ApiResult<FeedPtr> Get(std::string_view manga_id, std::string_view language,
                                       const Fetch& fetch);

  // Drops the kept feeds of a title, every language; a fetch under way still
  // ends for its waiters but is not kept.
  void Forget(std::string_view manga_id);

 private:
  struct Entry {
    std::shared_future<ApiResult<FeedPtr>> result;
    TimePoint fetched{};  // when the fetch ended; valid once `done`
    bool done = false;
    uint64_t generation = 0;  // tells an entry from a later one of the same key
  };
  using Key = std::pair<std::string, std::string>;  // (manga id, language)

  void DropOldLocked(TimePoint now);

  const std::chrono::seconds lifetime_;
  const Clock now_;
  const size_t max_titles_;

  std::mutex mu_;  // guards entries_, next_generation_
  std::map<Key, Entry> entries_;
  uint64_t next_generation_ = 0;
};

}  // namespace inkloom::provider::mangadex
