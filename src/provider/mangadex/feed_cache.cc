/*
 * Keeps fetched feeds in memory and lets callers who ask for the same key at once share one fetch.
 * Get puts an unfinished entry in the map under the lock, fetches without the lock, then takes it
 * again to mark the entry done or remove it. The generation ties a fetch to its own entry, so
 * Forget may drop that entry midway.
 */
#include "provider/mangadex/feed_cache.h"

#include <algorithm>

namespace inkloom::provider::mangadex {

FeedCache::FeedCache(std::chrono::seconds lifetime, Clock now, size_t max_titles)
    : lifetime_(lifetime),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      max_titles_(std::max<size_t>(max_titles, 1)) {}

ApiResult<FeedCache::FeedPtr> FeedCache::Get(std::string_view manga_id, std::string_view language,
                                             const Fetch& fetch) {
  Key key{std::string(manga_id), std::string(language)};
  std::promise<ApiResult<FeedPtr>> promise;
  uint64_t generation;
  {
    std::unique_lock lock(mu_);
    const TimePoint now = now_();
    auto it = entries_.find(key);
    // An unfinished entry matches whatever its age. With a lifetime of 180 s, a finished one still
    // matches at 179 s and is fetched anew at 180 s.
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
    // Stored before the lock is released, so that a second caller finds the entry and waits
    // instead of fetching.
    entries_[key] = Entry{promise.get_future().share(), {}, false, generation};
  }

  ApiResult<Feed> fetched = fetch();
  ApiResult<FeedPtr> result = fetched ? ApiResult<FeedPtr>(std::make_shared<const Feed>(std::move(*fetched)))
                                      : std::unexpected(fetched.error());
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // Forget (or expiry and a newer fetch) may have replaced the entry.
    if (it != entries_.end() && it->second.generation == generation) {
      if (result) {
        it->second.done = true;
        // The lifetime counts from the end of the fetch, so a slow answer is not kept for less
        // time.
        it->second.fetched = now_();
      } else {
        entries_.erase(it);
      }
    }
  }
  // Waiters wake outside the lock; a caller who finds the entry done just before this line blocks
  // briefly on the future.
  promise.set_value(result);
  return result;
}

void FeedCache::Forget(std::string_view manga_id) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry still being fetched goes too; its waiters hold their own copy of the future and
    // still get the result.
    it = it->first.first == manga_id ? entries_.erase(it) : std::next(it);
  }
}

void FeedCache::DropOldLocked(TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool expired = it->second.done && now - it->second.fetched >= lifetime_;
    it = expired ? entries_.erase(it) : std::next(it);
  }
  // Room for one more: the oldest finished ones go first.
  while (entries_.size() >= max_titles_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.done && (oldest == entries_.end() || it->second.fetched < oldest->second.fetched))
        oldest = it;
    }
    // The map may then grow past max_titles_, since dropping an unfinished entry would let a
    // second fetch of its key start.
    if (oldest == entries_.end()) break;  // all being fetched
    entries_.erase(oldest);
  }
}

}  // namespace inkloom::provider::mangadex
