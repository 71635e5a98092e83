// Sessions by token: what a browser's "session" cookie names. A session
// unused for longer than the idle time ends (the cookie has expired in the
// browser by then); at the cap, opening one more ends the one unused
// longest, so that a client logging in without end cannot fill memory.
// Once StartSweeping is called, a thread of the store ends expired sessions
// when they expire, so that an abandoned session's chapters leave memory
// though no request comes; it sleeps without a timeout while no session is
// kept, so an idle reader is not woken.
//
//   SessionStore<UserSession> sessions{std::chrono::hours(1), 1000};
//   sessions.OnEnd([&covers](UserSession& s) { covers.Drop(&s); });
//   auto token = sessions.Open(std::make_shared<UserSession>(user));
//   ...
//   std::shared_ptr<UserSession> s = sessions.Use(cookie.Value);  // nullptr: log in again
//
// Whoever owns what a session holds elsewhere (keyed by the session)
// registers an on-end hook, so that it goes with the session however the
// session ends. Thread-safe, with a lock of its own that no hook runs under.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace inkloom::web {

// A fresh session token: 32 bytes from getrandom(2), base64url without
// padding (letters, digits, "-" and "_": a cookie value without quotes).
[[nodiscard]] Result<std::string> NewSessionToken();

template <class T>
class SessionStore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  using EndHook = std::function<void(T&)>;

  SessionStore(std::chrono::steady_clock::duration idle, size_t max_sessions)
      : idle_(idle), max_sessions_(std::max<size_t>(max_sessions, 1)) {}
  // Ends no session: what they hold elsewhere goes with its owner.
  ~SessionStore() { StopSweeping(); }
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The clock sessions are aged by (steady_clock::now unless set); a seam
  // for tests.
  void SetClock(Clock clock) {
    {
      std::lock_guard lock(mu_);
      clock_ = std::move(clock);
    }
    wake_.notify_all();  // the sweeper's next expiry is another now
  }

  // Starts the thread that ends sessions as they expire (once; the hooks
  // then run on it too).
  void StartSweeping() {
    std::lock_guard lock(mu_);
    if (sweeper_.joinable() || stop_) return;
    sweeper_ = std::thread([this] { sweepUntilStopped(); });
  }
  // Ends that thread (joined); the owner calls it before what the hooks
  // use goes. No later call starts it again.
  void StopSweeping() {
    std::thread sweeper;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      sweeper = std::move(sweeper_);
    }
    wake_.notify_all();
    if (sweeper.joinable()) sweeper.join();
  }
  // Runs hook(session) once for every session that ends, expired or pushed
  // out past the cap, on the thread that found it ended and after the
  // store's lock is released (the hook may use the store). Sessions still
  // in use elsewhere (a task holding the shared_ptr) end all the same.
  void OnEnd(EndHook hook) {
    std::lock_guard lock(mu_);
    on_end_ = std::move(hook);
  }

  // Keeps `session` under a fresh token and returns the token. First ends
  // the expired sessions and, at the cap, the one unused longest.
  [[nodiscard]] Result<std::string> Open(std::shared_ptr<T> session) {
    auto token = NewSessionToken();
    // Without a secure token no session can be opened; guessing one is worse.
    if (!token) return std::unexpected(token.error());
    Ended ended;
    std::lock_guard lock(mu_);
    ended.hook = on_end_;
    const TimePoint now = clock_();
    sweep(now, ended.sessions);
    if (sessions_.size() >= max_sessions_) {
      auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
        return a.second.last_used < b.second.last_used;
      });
      ended.sessions.push_back(std::move(oldest->second.session));
      sessions_.erase(oldest);
    }
    sessions_.insert_or_assign(*token, Entry{std::move(session), now});
    wake_.notify_all();  // the sweeper may have slept with nothing to end
    return token;
  }

  // The session `token` names, marked as used now; nullptr when there is
  // none, or when it has expired (it ends now).
  [[nodiscard]] std::shared_ptr<T> Use(std::string_view token) {
    Ended ended;
    std::lock_guard lock(mu_);
    ended.hook = on_end_;
    const TimePoint now = clock_();
    if (now - last_sweep_ >= kSweepEvery) sweep(now, ended.sessions);
    std::shared_ptr<T> found;
    if (auto it = sessions_.find(std::string(token)); it != sessions_.end()) {
      if (now - it->second.last_used > idle_) {
        ended.sessions.push_back(std::move(it->second.session));
        sessions_.erase(it);
      } else {
        it->second.last_used = now;
        found = it->second.session;
      }
    }
    return found;
  }

  // The session `token` names as it is, without marking it used or ending
  // it; nullptr when there is none.
  [[nodiscard]] std::shared_ptr<T> Find(std::string_view token) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(std::string(token));
    return it == sessions_.end() ? nullptr : it->second.session;
  }

  // Every session kept, expired ones not yet ended included: a snapshot, so
  // that the caller looks at them without the store's lock.
  [[nodiscard]] std::vector<std::shared_ptr<T>> All() const {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<T>> all;
    all.reserve(sessions_.size());
    for (const auto& [token, entry] : sessions_) all.push_back(entry.session);
    return all;
  }

  // How many sessions are kept, expired ones not yet ended included.
  [[nodiscard]] size_t Size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
  }

 private:
  // How often a lookup also ends every expired session: a session nobody
  // asks for again still ends within a minute of its hour (when anything
  // is asked at all), and a lookup stays one map access in between.
  static constexpr std::chrono::seconds kSweepEvery{60};

  struct Entry {
    std::shared_ptr<T> session;
    TimePoint last_used;
  };

  // The sessions an operation ended, handed to the hook and let go once the
  // store's lock is released (declared before the lock, so destroyed after
  // it): the hook takes other locks, and a session's last reference may
  // free much (its chapters' images).
  struct Ended {
    Ended() = default;
    ~Ended() {
      if (!hook) return;
      for (auto& s : sessions)
        if (s) hook(*s);
    }
    Ended(const Ended&) = delete;
    Ended& operator=(const Ended&) = delete;
    std::vector<std::shared_ptr<T>> sessions;
    EndHook hook;
  };

  // The sweeper: sleeps until the session unused longest expires (none
  // kept: until one is opened), ends the expired ones, again.
  void sweepUntilStopped() {
    for (;;) {
      Ended ended;  // its hooks run after the lock below is let go
      std::unique_lock lock(mu_);
      if (stop_) return;
      if (sessions_.empty()) {
        wake_.wait(lock);
        continue;
      }
      TimePoint oldest = TimePoint::max();
      for (const auto& [token, entry] : sessions_) oldest = std::min(oldest, entry.last_used);
      const auto left = oldest + idle_ - clock_();
      if (left >= std::chrono::steady_clock::duration::zero()) {
        // Past the idle time itself: a session is kept while unused for
        // exactly that long.
        wake_.wait_for(lock, left + std::chrono::milliseconds(1));
        continue;
      }
      ended.hook = on_end_;
      sweep(clock_(), ended.sessions);
    }
  }

  // Moves every expired session into `ended`. Under mu_.
  void sweep(TimePoint now, std::vector<std::shared_ptr<T>>& ended) {
    last_sweep_ = now;
    std::erase_if(sessions_, [&](auto& entry) {
      if (now - entry.second.last_used <= idle_) return false;
      ended.push_back(std::move(entry.second.session));
      return true;
    });
  }

  const std::chrono::steady_clock::duration idle_;
  const size_t max_sessions_;
  mutable std::mutex mu_;         // guards sessions_, last_sweep_, clock_, on_end_, sweeper_, stop_
  std::condition_variable wake_;  // the sweeper's: a session opened, the clock set, stop
  std::unordered_map<std::string, Entry> sessions_;
  TimePoint last_sweep_{};
  Clock clock_ = &std::chrono::steady_clock::now;
  EndHook on_end_;
  std::thread sweeper_;
  bool stop_ = false;
};

}  // namespace inkloom::web
