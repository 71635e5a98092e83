// The process-wide pace of MangaDex API requests. MangaDex allows about 5
// requests per second per address for the whole API and 40 per minute for
// GET /at-home/server; going on past its 429 answers ends in a ban. Every API
// request of the process takes a start time here first, so that any window
// of one second holds at most `per_second` starts and any window of a minute
// at most `at_home_per_minute` at-home starts (prefetches included). Bursts
// up to the limit start at once (spaced by `spacing`); a steady stream runs
// at the limit.
//
//   auto slot = limiter.Reserve(RequestKind::kAtHome, 10s);
//   while (slot.granted && !limiter.AwaitStart(slot))   // a pause took it back
//     slot = limiter.Reserve(RequestKind::kAtHome, 10s);
//   if (!slot.granted) return RateLimited(slot.delay);
//   client.Start(url, ...);
//
// A start time is handed out once and counts whether or not the request is
// then made. After a 429 answer, Pause keeps the later starts of the limit
// that answered behind the time the site named, and takes back the start
// times handed out before it that fall inside it: their requests must not go
// out during the pause either, nor all at once when it ends. Each limit has
// its own pause: at-home's own limit (or the read marks') holds only those
// requests, the whole API's holds every request. Searches keep to a share
// of each second (RateLimits::searches_per_second) besides the whole limit.
//
// Work the user waits on comes first. Background work (the newest-chapter
// check of the library, cover prefetch) never queues: TryBackground hands
// out a start only when it can be at once, within the background share of
// each second (RateLimits::background_per_second) and leaving a start of
// every second free, and otherwise says when to look again. So background
// work holds no future start a user request would queue behind, and a user
// request waits at most one slot more than on an idle reader.
//
// Thread contract: thread-safe; one lock guards the recorded starts and the
// pause.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace inkloom::provider::mangadex {

enum class RequestKind {
  kApi,        // any API request but the two below
  kAtHome,     // GET /at-home/server/{chapter}: counts in both limits
  kReadMarks,  // POST /manga/{id}/read: the whole API's limit, a pause of its own
  kSearch,     // GET /manga?title=: the whole API's limit and the searches' share
};
inline constexpr int kRequestKinds = 4;

enum class Priority {
  kUser,        // someone waits for the answer: queues for the earliest start
  kBackground,  // the reader's own chores: only free starts, within their share
};

struct RateLimits {
  int per_second = 4;           // under the site's 5
  int at_home_per_minute = 38;  // under the site's 40
  // Any web page can make the reader search (a popup moved through search
  // addresses), so searches get at most this many starts of any second; the
  // rest stay free for opening and reading, which then wait as on an idle
  // reader.
  int searches_per_second = 2;
  // The reader's own chores get at most this many starts of any second: a
  // fifth of the site's 5.
  int background_per_second = 1;
  // No two starts closer than this: a burst is spread a little, so that
  // uneven network delays cannot bunch two bursts into one second at the
  // site. Sequential calls (each waits for the one before) never feel it.
  std::chrono::milliseconds spacing{50};
};

class RateLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // The limiter that every MangaDex request of the process goes through.
  static RateLimiter& Shared();

  explicit RateLimiter(RateLimits limits = {}, Clock now = {});
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  struct Slot {
    // Whether a start time was handed out; when not, nothing was recorded.
    bool granted = false;
    // granted: how long from now until the request may start (0: at once);
    // otherwise how long the caller would have had to wait.
    std::chrono::milliseconds delay{0};
    TimePoint at{};  // granted: the start time recorded
    RequestKind kind = RequestKind::kApi;
    Priority priority = Priority::kUser;
  };
  // The earliest start time that keeps both limits (and any pause), recorded
  // for this request when it is at most `max_wait` away.
  [[nodiscard]] Slot Reserve(RequestKind kind, std::chrono::milliseconds max_wait);

  // A background start now, when the pause, the limits, the background
  // share and the start kept free for the user allow one: granted with no
  // delay. Otherwise nothing is recorded and `delay` says when one may be
  // free (user requests that come meanwhile may take it).
  [[nodiscard]] Slot TryBackground(RequestKind kind);

  // Waits for `d` on the steady clock, or less when a pause begins or
  // grows: a background caller's wait before it tries again.
  void AwaitTurn(std::chrono::milliseconds d);

  // Blocks until the start time of a granted slot (at once when it has
  // passed) and gives true. A pause that came after the slot was granted and
  // ends after its start takes the slot back instead, at once: false, its
  // start no longer counts, and the caller reserves again, behind the pause.
  // Waits on the steady clock for as long as the limiter's clock says is
  // left (with a test's clock, call it when the start has passed or a pause
  // has taken it back).
  [[nodiscard]] bool AwaitStart(const Slot& slot);

  // No start of `kind` before `until` (the site asked to wait); kApi, the
  // whole API's limit, holds every kind. An earlier pause than one in force
  // changes nothing.
  void Pause(TimePoint until, RequestKind kind = RequestKind::kApi);

  TimePoint Now() const { return now_(); }

 private:
  const RateLimits limits_;
  const Clock now_;

  // The pause in force for a kind: the whole API's or its own. Under mu_.
  TimePoint PausedUntil(RequestKind kind) const;

  // The earliest start of `kind` at or after `from` that keeps every limit
  // (for background work, also its share and the start kept free). Under mu_.
  TimePoint EarliestStart(RequestKind kind, Priority priority, TimePoint from) const;
  void Forget(TimePoint now);
  void Record(const Slot& slot);

  // guards starts_, at_home_starts_, search_starts_, background_starts_, paused_until_
  std::mutex mu_;
  std::condition_variable paused_;  // a pause began or grew: AwaitStart looks again
  // Start times handed out within the last minute and in the future, in
  // ascending order (a far at-home start may sit behind later API starts).
  std::deque<TimePoint> starts_;
  std::deque<TimePoint> at_home_starts_;
  std::deque<TimePoint> search_starts_;
  std::deque<TimePoint> background_starts_;
  TimePoint paused_until_[kRequestKinds]{};  // by RequestKind
};

}  // namespace inkloom::provider::mangadex
