// Pieces of the reading flow's state: the background tasks the Server has
// started (so tests can wait for them), and for the reading log
// (reading_log.h) one lock per user that keeps the record writes of two
// views of one user apart and the queues of record writes that pages do
// not wait for.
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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace inkloom::server {

// Runs tasks nobody waits for on the process's TaskPool and counts them
// per owner (a session, or nullptr for tasks of no session). The task must
// keep alive whatever it uses; the tracker must outlive the task's return
// (the Server's tasks hold the Server).
class BackgroundTasks {
 public:
  // Queues `task`. False when the pool refuses it (full, or shut down at
  // exit): the task is dropped with a line on standard output, and the
  // request that asked for it goes on.
  bool Start(const void* owner, std::function<void()> task);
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

// Writes of one user that the page that caused them does not wait for,
// run in the order queued by one pool task at a time per user, which drains
// the user's queue.
// Whoever reads the user's records waits for the ones queued before
// (WaitWritten), so no page shows less than the reader has already seen.
//
//   writes.Queue(user.Id, [this, user] { save(user); }, shared_from_this());
//   ...
//   (void)writes.WaitWritten(user.Id, std::chrono::seconds(10));
class UserWrites {
 public:
  // Queues `write` behind the user's earlier ones. `keep` is held until the
  // task is done with this object (the Server that owns it). When the pool
  // refuses the task (shut down at exit), the writes run here.
  void Queue(int64_t user_id, std::function<void()> write, std::shared_ptr<const void> keep);
  // Waits until the writes of the user queued before the call are done
  // (not the ones queued meanwhile, which a busy user may never stop
  // adding); false when `timeout` passed first.
  [[nodiscard]] bool WaitWritten(int64_t user_id, std::chrono::milliseconds timeout);
  // Waits until no user has a write queued or running.
  [[nodiscard]] bool WaitAllWritten(std::chrono::milliseconds timeout);

 private:
  struct Writes {
    std::deque<std::function<void()>> queued;  // the front one runs
    uint64_t added = 0;                        // ever queued
    uint64_t done = 0;                         // ever finished
  };
  void Drain(int64_t user_id);

  std::mutex mu_;  // guards users_, busy_
  std::condition_variable written_;
  // One entry per user that ever wrote; a task drains a non-empty queue.
  std::unordered_map<int64_t, Writes> users_;
  int busy_ = 0;  // users with writes queued or running
};

}  // namespace inkloom::server
