#include "server/reading_state.h"

#include "common/log.h"
#include "server/task_pool.h"

namespace inkloom::server {

bool BackgroundTasks::Start(const void* owner, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    ++running_[owner];
    ++total_;
  }
  const bool queued = TaskPool::Shared().Post([this, owner, task = std::move(task)]() mutable {
    task();
    // What the task holds (it may hold the Server, and with it this
    // tracker) goes only after the count is down.
    Finished(owner);
  });
  if (!queued) {
    log::Write(log::Stream::kOut,
               "could not start a background task: the task pool is full or shut down\n");
    Finished(owner);
  }
  return queued;
}

void BackgroundTasks::Finished(const void* owner) {
  std::lock_guard lock(mu_);
  if (auto it = running_.find(owner); it != running_.end() && --it->second == 0) running_.erase(it);
  --total_;
  idle_.notify_all();
}

bool BackgroundTasks::WaitIdle(const void* owner, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return !running_.contains(owner); });
}

bool BackgroundTasks::WaitAllIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return total_ == 0; });
}

void UserWrites::Queue(int64_t user_id, std::function<void()> write,
                       std::shared_ptr<const void> keep) {
  {
    std::lock_guard lock(mu_);
    Writes& w = users_[user_id];
    w.queued.push_back(std::move(write));
    ++w.added;
    // A thread is at work on this user's queue and takes it from there.
    if (w.queued.size() > 1) return;
    ++busy_;
  }
  if (!TaskPool::Shared().Post([this, user_id, keep = std::move(keep)] { Drain(user_id); }))
    Drain(user_id);
}

void UserWrites::Drain(int64_t user_id) {
  std::unique_lock lock(mu_);
  Writes& w = users_.at(user_id);  // entries are never erased
  while (!w.queued.empty()) {
    // Stays queued while it runs: Queue must not start a second thread.
    std::function<void()> write = std::move(w.queued.front());
    lock.unlock();
    write();
    write = nullptr;
    lock.lock();
    w.queued.pop_front();
    ++w.done;
    written_.notify_all();
  }
  --busy_;
  written_.notify_all();
}

bool UserWrites::WaitWritten(int64_t user_id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto it = users_.find(user_id);
  if (it == users_.end()) return true;
  // A reference, unlike the iterator, outlives a rehash by another user's first write.
  const Writes& w = it->second;
  const uint64_t target = w.added;
  return written_.wait_for(lock, timeout, [&] { return w.done >= target; });
}

bool UserWrites::WaitAllWritten(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return written_.wait_for(lock, timeout, [&] { return busy_ == 0; });
}

std::shared_ptr<std::mutex> UserLocks::For(int64_t user_id) {
  std::lock_guard lock(mu_);
  auto& m = locks_[user_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

}  // namespace inkloom::server
