// When each title's newest chapter number was last asked from the site, so
// that the menu refreshes a title in the background once per interval (an
// hour) and at once when it was never asked; the site's upload mark seen
// then (Provider::UploadMarks), so that a title whose mark stayed is not
// asked again; and the background tasks that do it.
//
//   if (server.ChapterRefresh.Claim(title_id)) { ...ask the site in a task... }
//   if (schedule.UploadMark(id) == mark) ...   // unchanged since the last check
//   server.ChapterRefresh.WaitIdle();   // tests: until every task has ended
//
// One lives in the Server for the whole process. Thread-safe: one lock
// guards the times, the marks and the task count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace inkloom::server {

class RefreshSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  RefreshSchedule() = default;
  RefreshSchedule(const RefreshSchedule&) = delete;
  RefreshSchedule& operator=(const RefreshSchedule&) = delete;

  // True when the title was not asked for within the interval; it then
  // counts as asked now. False leaves the schedule as it was.
  bool Claim(int64_t title_id);
  // The title was asked for now (by the menu request itself).
  void Mark(int64_t title_id);

  // The upload mark of the title's last successful check; nullopt before one.
  [[nodiscard]] std::optional<std::string> UploadMark(int64_t title_id) const;
  void SetUploadMark(int64_t title_id, std::string mark);

  // A background task begins or ends. WaitIdle returns once none runs.
  void TaskStarted();
  void TaskEnded();
  void WaitIdle();

  // Test seams: the clock and the interval. Set before serving.
  void SetClock(std::function<Clock::time_point()> now);
  void SetInterval(Clock::duration interval);

 private:
  Clock::time_point Now() const;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable idle_;
  std::unordered_map<int64_t, Clock::time_point> asked_;
  std::unordered_map<int64_t, std::string> marks_;
  int running_ = 0;
  std::function<Clock::time_point()> now_;
  Clock::duration interval_ = std::chrono::hours(1);
};

}  // namespace inkloom::server
