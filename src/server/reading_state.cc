#include "server/reading_state.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace inkloom::server {

void BackgroundTasks::Start(const void* owner, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    ++running_[owner];
    ++total_;
  }
  try {
    std::thread([this, owner, task = std::move(task)]() mutable {
      task();
      // Drop what the task holds (it may hold the Server, and with it this
      // tracker) only after the count is down.
      Finished(owner);
    }).detach();
  } catch (const std::exception& e) {
    std::printf("could not start a background task: %s\n", e.what());
    std::fflush(stdout);
    Finished(owner);
  }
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

std::shared_ptr<std::mutex> UserLocks::For(int64_t user_id) {
  std::lock_guard lock(mu_);
  auto& m = locks_[user_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

}  // namespace inkloom::server
