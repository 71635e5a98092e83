#include "provider/mangadex/rate_limiter.h"

#include <algorithm>

namespace inkloom::provider::mangadex {
namespace {

using TimePoint = RateLimiter::TimePoint;
using Duration = std::chrono::steady_clock::duration;

// Starts in [from, to) of the ascending `starts`.
size_t CountIn(const std::deque<TimePoint>& starts, TimePoint from, TimePoint to) {
  return static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), to) -
                             std::lower_bound(starts.begin(), starts.end(), from));
}

// Whether one more start at `t` keeps every window of length `window` that
// holds t at most `limit` starts. The fullest such window begins at t or at
// a start in (t - window, t]; a window moved right up to its first start
// loses none.
bool Fits(const std::deque<TimePoint>& starts, Duration window, int limit, TimePoint t) {
  const size_t most = static_cast<size_t>(limit > 0 ? limit - 1 : 0);
  if (CountIn(starts, t, t + window) > most) return false;
  auto it = std::upper_bound(starts.begin(), starts.end(), t - window);
  for (; it != starts.end() && *it <= t; ++it) {
    if (CountIn(starts, *it, *it + window) > most) return false;
  }
  return true;
}

bool Spaced(const std::deque<TimePoint>& starts, Duration spacing, TimePoint t) {
  return spacing <= Duration::zero() ||
         CountIn(starts, t - spacing + Duration(1), t + spacing) == 0;
}

// The earliest t >= from where Fits holds (and, with `spacing`, no start is
// closer than it). It is `from` or a moment where a start leaves a window.
TimePoint Earliest(const std::deque<TimePoint>& starts, Duration window, int limit,
                   Duration spacing, TimePoint from) {
  auto ok = [&](TimePoint t) {
    return Fits(starts, window, limit, t) && Spaced(starts, spacing, t);
  };
  if (ok(from)) return from;
  std::vector<TimePoint> candidates;
  candidates.reserve(starts.size() * 2);
  for (TimePoint s : starts) {
    for (TimePoint c : {s + window, s + spacing}) {
      if (c > from) candidates.push_back(c);
    }
  }
  std::sort(candidates.begin(), candidates.end());
  for (TimePoint c : candidates) {
    if (ok(c)) return c;
  }
  // After the last start plus a window, every window is empty again.
  return std::max(from, starts.back() + std::max(window, spacing));
}

void InsertSorted(std::deque<TimePoint>& starts, TimePoint t) {
  starts.insert(std::upper_bound(starts.begin(), starts.end(), t), t);
}

void EraseOne(std::deque<TimePoint>& starts, TimePoint t) {
  auto it = std::lower_bound(starts.begin(), starts.end(), t);
  if (it != starts.end() && *it == t) starts.erase(it);
}

void DropBefore(std::deque<TimePoint>& starts, TimePoint oldest) {
  while (!starts.empty() && starts.front() < oldest) starts.pop_front();
}

}  // namespace

RateLimiter& RateLimiter::Shared() {
  static RateLimiter limiter;
  return limiter;
}

RateLimiter::RateLimiter(RateLimits limits, Clock now)
    : limits_(limits),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void RateLimiter::Forget(TimePoint now) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  DropBefore(starts_, now - seconds(1) - limits_.spacing);
  DropBefore(at_home_starts_, now - minutes(1));
  DropBefore(search_starts_, now - seconds(1));
  DropBefore(background_starts_, now - seconds(1));
}

RateLimiter::TimePoint RateLimiter::EarliestStart(RequestKind kind, Priority priority,
                                                  TimePoint from) const {
  using std::chrono::minutes;
  using std::chrono::seconds;
  const bool background = priority == Priority::kBackground;
  // Background work leaves one start of every second to the user: a user
  // request coming just after it still finds a free start at once.
  const int per_second = background ? std::max(1, limits_.per_second - 1) : limits_.per_second;
  TimePoint t = std::max(from, PausedUntil(kind));
  // Each limit can only push t later; stop once all hold at the same t.
  for (;;) {
    TimePoint at = t;
    if (kind == RequestKind::kAtHome)
      at = Earliest(at_home_starts_, minutes(1), limits_.at_home_per_minute, Duration::zero(), at);
    if (kind == RequestKind::kSearch)
      at = Earliest(search_starts_, seconds(1), limits_.searches_per_second, Duration::zero(), at);
    if (background)
      at = Earliest(background_starts_, seconds(1), limits_.background_per_second, Duration::zero(),
                    at);
    at = Earliest(starts_, seconds(1), per_second, limits_.spacing, at);
    if (at == t) return t;
    t = at;
  }
}

void RateLimiter::Record(const Slot& slot) {
  InsertSorted(starts_, slot.at);
  if (slot.kind == RequestKind::kAtHome) InsertSorted(at_home_starts_, slot.at);
  if (slot.kind == RequestKind::kSearch) InsertSorted(search_starts_, slot.at);
  if (slot.priority == Priority::kBackground) InsertSorted(background_starts_, slot.at);
}

RateLimiter::Slot RateLimiter::Reserve(RequestKind kind, std::chrono::milliseconds max_wait) {
  std::lock_guard lock(mu_);
  const TimePoint now = now_();
  Forget(now);
  const TimePoint t = EarliestStart(kind, Priority::kUser, now);
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(t - now);
  if (delay > max_wait) return Slot{false, delay, {}, kind};
  Slot slot{true, delay, t, kind};
  Record(slot);
  return slot;
}

RateLimiter::Slot RateLimiter::TryBackground(RequestKind kind) {
  std::lock_guard lock(mu_);
  const TimePoint now = now_();
  Forget(now);
  const TimePoint t = EarliestStart(kind, Priority::kBackground, now);
  if (t > now) {
    return Slot{false,
                std::chrono::ceil<std::chrono::milliseconds>(t - now),
                {},
                kind,
                Priority::kBackground};
  }
  Slot slot{true, std::chrono::milliseconds(0), t, kind, Priority::kBackground};
  Record(slot);
  return slot;
}

void RateLimiter::AwaitTurn(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  paused_.wait_for(lock, d);
}

bool RateLimiter::AwaitStart(const Slot& slot) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Every slot starts at or after the pause in force when it was granted,
    // so one that starts before the pause's end now was granted before it.
    if (slot.at < PausedUntil(slot.kind)) {
      EraseOne(starts_, slot.at);
      if (slot.kind == RequestKind::kAtHome) EraseOne(at_home_starts_, slot.at);
      if (slot.kind == RequestKind::kSearch) EraseOne(search_starts_, slot.at);
      if (slot.priority == Priority::kBackground) EraseOne(background_starts_, slot.at);
      return false;
    }
    const Duration left = slot.at - now_();
    if (left <= Duration::zero()) return true;
    paused_.wait_for(lock, left);
  }
}

RateLimiter::TimePoint RateLimiter::PausedUntil(RequestKind kind) const {
  return std::max(paused_until_[static_cast<int>(RequestKind::kApi)],
                  paused_until_[static_cast<int>(kind)]);
}

void RateLimiter::Pause(TimePoint until, RequestKind kind) {
  {
    std::lock_guard lock(mu_);
    TimePoint& paused = paused_until_[static_cast<int>(kind)];
    if (until <= paused) return;
    paused = until;
  }
  paused_.notify_all();
}

}  // namespace inkloom::provider::mangadex
