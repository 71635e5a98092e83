// Answers kept in memory for a few minutes: the feed of a title (so that
// Next, Prev, the menu and the title page do not ask the site again for every
// move) and chapters (opening, recording and prefetching one chapter asks
// once).
//
//   FeedCache cache(3min);
//   auto feed = cache.Get(manga_id, "en", [&] { return client.GetFeed(manga_id, "en"); });
//
// Callers that ask at once for a value that is not kept share one fetch: the
// first one runs it, the others wait for its result. A failed fetch is given
// to everyone who waited for it and is not kept. A kept value is never
// changed; it stays alive as long as a caller holds it, also after it expired.
//
// Thread contract: thread-safe; one lock guards the entries. The fetch runs
// outside the lock.
#pragma once

#include <algorithm>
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

template <class V>
class KeptAnswers {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  using Ptr = std::shared_ptr<const V>;
  using Fetch = std::function<ApiResult<V>()>;

  // At most `max_entries` values are kept; the oldest goes first.
  explicit KeptAnswers(std::chrono::seconds lifetime, Clock now = {}, size_t max_entries = 64)
      : lifetime_(lifetime),
        now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
        max_entries_(std::max<size_t>(max_entries, 1)) {}

  // The value of (`id`, `variant`) fetched within the lifetime, else the
  // result of `fetch` (kept when it succeeded). `fetch` is called at most once
  // per call and never with the lock held.
  [[nodiscard]] ApiResult<Ptr> Get(std::string_view id, std::string_view variant,
                                   const Fetch& fetch) {
    Key key{std::string(id), std::string(variant)};
    std::promise<ApiResult<Ptr>> promise;
    uint64_t generation;
    {
      std::unique_lock lock(mu_);
      const TimePoint now = now_();
      auto it = entries_.find(key);
      if (it != entries_.end() && (!it->second.done || now - it->second.fetched < lifetime_)) {
        // Kept, or being fetched by another caller: wait for that one outside
        // the lock.
        auto shared = it->second.result;
        lock.unlock();
        return shared.get();
      }
      if (it != entries_.end()) entries_.erase(it);
      DropOldLocked(now);
      generation = next_generation_++;
      entries_[key] = Entry{promise.get_future().share(), {}, false, generation};
    }

    ApiResult<V> fetched = fetch();
    ApiResult<Ptr> result = fetched ? ApiResult<Ptr>(std::make_shared<const V>(std::move(*fetched)))
                                    : ApiResult<Ptr>(std::unexpected(fetched.error()));
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      // Forget (or expiry and a newer fetch) may have replaced the entry.
      if (it != entries_.end() && it->second.generation == generation) {
        if (result) {
          it->second.done = true;
          it->second.fetched = now_();
        } else {
          entries_.erase(it);
        }
      }
    }
    promise.set_value(result);
    return result;
  }

  // Drops the kept values of `id`, every variant; a fetch under way still
  // ends for its waiters but is not kept.
  void Forget(std::string_view id) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = it->first.first == id ? entries_.erase(it) : std::next(it);
    }
  }

 private:
  struct Entry {
    std::shared_future<ApiResult<Ptr>> result;
    TimePoint fetched{};  // when the fetch ended; valid once `done`
    bool done = false;
    uint64_t generation = 0;  // tells an entry from a later one of the same key
  };
  using Key = std::pair<std::string, std::string>;  // (id, variant)

  void DropOldLocked(TimePoint now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const bool expired = it->second.done && now - it->second.fetched >= lifetime_;
      it = expired ? entries_.erase(it) : std::next(it);
    }
    // Room for one more: the oldest finished ones go first.
    while (entries_.size() >= max_entries_) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.done &&
            (oldest == entries_.end() || it->second.fetched < oldest->second.fetched))
          oldest = it;
      }
      if (oldest == entries_.end()) break;  // all being fetched
      entries_.erase(oldest);
    }
  }

  const std::chrono::seconds lifetime_;
  const Clock now_;
  const size_t max_entries_;

  std::mutex mu_;  // guards entries_, next_generation_
  std::map<Key, Entry> entries_;
  uint64_t next_generation_ = 0;
};

// Feeds by (title id, language).
using FeedCache = KeptAnswers<Feed>;
// Chapters by (chapter id, "").
using ChapterCache = KeptAnswers<Chapter>;

}  // namespace inkloom::provider::mangadex
