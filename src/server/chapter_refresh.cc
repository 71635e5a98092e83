/*
 * Decides when a title is due for another check, remembers upload marks and counts running
 * background tasks. Each TaskStarted needs one TaskEnded, or WaitIdle never returns.
 */
#include "server/chapter_refresh.h"

#include <utility>

namespace inkloom::server {

// Called with mu_ held, which guards now_; a replacement clock must therefore not call back into
// the schedule.
RefreshSchedule::Clock::time_point RefreshSchedule::Now() const {
  return now_ ? now_() : Clock::now();
}

bool RefreshSchedule::Claim(int64_t title_id) {
  std::lock_guard lock(mu_);
  const auto now = Now();
  auto [it, fresh] = asked_.try_emplace(title_id, now);
  if (fresh) return true;
  // A refusal leaves the stored time alone, so frequent calls cannot keep postponing the next
  // check.
  if (now - it->second < interval_) return false;
  it->second = now;
  return true;
}

void RefreshSchedule::Mark(int64_t title_id) {
  std::lock_guard lock(mu_);
  asked_[title_id] = Now();
}

std::optional<std::string> RefreshSchedule::UploadMark(int64_t title_id) const {
  std::lock_guard lock(mu_);
  auto it = marks_.find(title_id);
  if (it == marks_.end()) return std::nullopt;
  return it->second;
}

void RefreshSchedule::SetUploadMark(int64_t title_id, std::string mark) {
  std::lock_guard lock(mu_);
  marks_[title_id] = std::move(mark);
}

void RefreshSchedule::TaskStarted() {
  std::lock_guard lock(mu_);
  ++running_;
}

void RefreshSchedule::TaskEnded() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void RefreshSchedule::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

void RefreshSchedule::SetClock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void RefreshSchedule::SetInterval(Clock::duration interval) {
  std::lock_guard lock(mu_);
  interval_ = interval;
}

}  // namespace inkloom::server
