// State of the reading flow that the Server owns besides its maps: the
// background tasks it has started (so tests can wait for them) and one lock
// per user that keeps the record writes of two views of one user apart.
//
//   tasks.Start(session.get(), [self, session] { self->LoadNext(session); });
//   ...
//   bool idle = tasks.WaitIdle(session.get(), std::chrono::seconds(10));
//
// Thread-safe: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace inkloom::server {

// Runs tasks nobody waits for, each on a detached thread of its own, and
// counts them per owner (a session, or nullptr for tasks of no session).
// The task must keep alive whatever it uses; the tracker must outlive the
// task's return (the Server's tasks hold the Server).
class BackgroundTasks {
 public:
  // Starts `task`. If no thread can be created the task is dropped with a
  // line on standard output; the request that asked for it goes on.
  void Start(const void* owner, std::function<void()> task);
  // Waits until no task of `owner` is running; false when `timeout` passed first.
  [[nodiscard]] bool WaitIdle(const void* owner, std::chrono::milliseconds timeout);
  // Waits until no task at all is running.
  [[nodiscard]] bool WaitAllIdle(std::chrono::milliseconds timeout);

 private:
  void Finished(const void* owner);

  std::mutex mu_;  // guards running_, total_
  std::condition_variable idle_;
  std::unordered_map<const void*, int> running_;
  int total_ = 0;
};

// One mutex per user id, made on first use and kept for the process.
class UserLocks {
 public:
  std::shared_ptr<std::mutex> For(int64_t user_id);

 private:
  std::mutex mu_;  // guards locks_
  std::map<int64_t, std::shared_ptr<std::mutex>> locks_;
};

struct ReadingState {
  BackgroundTasks tasks;
  UserLocks user_locks;
};

}  // namespace inkloom::server
