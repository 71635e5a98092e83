// The download queue: chapters asked for, fetched one at a time in the
// background through their site (the same provider calls, limiter and
// image servers as reading), written as CBZ files into the local library
// (cbz.h), and kept in the database so that a restart goes on where the
// last run stopped.
//
//   downloads::Queue queue(db, library_folder, {.post = ..., .site_for = ..., .choices = ...});
//   queue.Start();                       // sweeps leftovers, resumes the queue
//   queue.Add({{.chapter_ref = ref, .title_ref = title, .series = "Moonlit Harbor"}});
//   for (auto& item : *queue.Items()) ... item.done, item.total, item.row.error
//   queue.Stop();                        // before the sites and the pool go
//
// One chapter at a time: the sites' limiters know no priorities yet, so a
// second download at once would take from the pace the reader's own pages
// need. The worker is one task of the pool given (`post`), started when
// work comes and ended when the queue is empty; Stop waits for it.
//
// Thread-safe: every member may be called from any thread at once, except
// that Stop must not be called from the worker.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/lock_annotations.h"
#include "database/downloads.h"
#include "database/manager.h"
#include "provider/provider.h"

namespace inkloom::downloads {

using Row = database::downloads::Row;
using State = database::downloads::State;

// A row with what the worker knows of it now.
struct Item {
  Row row;
  bool running = false;  // being fetched now
  size_t done = 0;       // running: pages fetched so far
  size_t total = 0;      // running: pages of the chapter; 0 not known yet
};

struct QueueHooks {
  // Runs a task in the background; false when it could not be queued.
  std::function<bool(std::function<void()>)> post;
  // The site of a chapter reference; nullptr when none takes it.
  std::function<provider::Provider*(std::string_view)> site_for;
  // The menu's choices (language, image quality).
  std::function<provider::ReadingChoices()> choices;
  // Bounds each page image request.
  std::chrono::milliseconds image_timeout = std::chrono::seconds(60);
  // The wall clock the retries are timed by (a row keeps its due time
  // across a restart); tests set their own.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// The waits before a failed chapter is tried again by itself, one after
// each failed try; after the last it waits for Retry. A site that is down
// for a while is not asked every minute.
inline constexpr std::array<std::chrono::minutes, 3> kRetryWaits{
    std::chrono::minutes(1), std::chrono::minutes(5), std::chrono::minutes(30)};

// What the Downloads page says of a failed row's tries at `now` (seconds
// since the epoch): "try 1 of 4 failed; next try in 1 min", "4 tries
// failed; waits for Retry"; "" for a row that has not failed.
[[nodiscard]] std::string RetryText(const database::downloads::Row& row, int64_t now);

// What the menu's line says: chapters waiting or being fetched, failed.
struct Summary {
  size_t waiting = 0;
  size_t failed = 0;
  bool running = false;
};

class Queue {
 public:
  Queue(database::Manager& db, std::filesystem::path library, QueueHooks hooks);
  ~Queue();  // Stop()
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::filesystem::path& library() const { return library_; }
  // Now by the queue's clock, in seconds since the epoch.
  [[nodiscard]] int64_t Now() const;

  // Makes the table when missing, removes the temporary files a killed
  // process left in the library, and starts on the queued rows.
  [[nodiscard]] Status Start();
  // Ends the chapter being fetched (it stays queued) and waits for the
  // worker; later Adds queue rows without fetching them.
  void Stop();
  // Stop without the wait (at shutdown, before the site's requests are cut
  // short): the worker ends as soon as the request it waits on does.
  void RequestStop();

  // Queues each chapter not queued or downloaded already (a failed one
  // again); gives how many were queued.
  [[nodiscard]] Result<size_t> Add(const std::vector<Row>& rows);
  // A failed row queued again.
  [[nodiscard]] Status Retry(int64_t id);
  // A queued or failed row taken out of the queue (the one being fetched
  // stops); a downloaded one keeps its file (DeleteFile removes it).
  [[nodiscard]] Status Cancel(int64_t id);
  // Removes a downloaded chapter's file and its row.
  [[nodiscard]] Status DeleteFile(int64_t id);
  // Every row, oldest first, with the progress of the one being fetched.
  [[nodiscard]] Result<std::vector<Item>> Items() const;
  [[nodiscard]] Summary Summarize() const;
  // The archive of a downloaded chapter when its file is there.
  [[nodiscard]] std::optional<std::filesystem::path> FileOf(std::string_view chapter_ref) const;
  // The bytes the downloaded files take on disk now.
  [[nodiscard]] int64_t DiskBytes() const;

  // Keeps the title downloaded, or no longer: a kept title's chapters are
  // queued whenever its chapter list is learned (KeepUp).
  [[nodiscard]] Status Keep(const std::string& title_ref, const std::string& series, bool keep);
  // The series name of a kept title; nullopt when it is not kept.
  [[nodiscard]] std::optional<std::string> KeptSeries(std::string_view title_ref) const;

  // Queues the failed rows whose retry is due and arms the timer for the
  // next one; the timer calls it, and tests whose clock they moved.
  void RetryDue();

  // Test hook: waits until no row is queued and the worker has ended;
  // false when `timeout` passed first.
  [[nodiscard]] bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  void StartWorker();
  void Work();
  // Sets the timer to the earliest retry in the table (none: it sleeps
  // until set again).
  void ArmTimer();
  void RunTimer();
  size_t total_snapshot() const;
  // Fetches and writes one chapter; the error says why it failed.
  [[nodiscard]] Result<std::filesystem::path> Download(
      const Row& row, const std::shared_ptr<std::atomic<bool>>& cancel);
  // Writes each page into the archive as soon as the pages before it are
  // in, so that the disk works while the rest download.
  [[nodiscard]] Result<std::filesystem::path> FetchPages(
      provider::Provider& site, const Row& row, const std::shared_ptr<std::atomic<bool>>& cancel);

  database::Manager& db_;
  const std::filesystem::path library_;
  const QueueHooks hooks_;

  mutable std::mutex mu_;            // guards everything below
  std::condition_variable changed_;  // the worker ended, or a chapter did
  bool started_ INKLOOM_GUARDED_BY(mu_) = false;
  bool stopping_ INKLOOM_GUARDED_BY(mu_) = false;
  bool worker_ INKLOOM_GUARDED_BY(mu_) = false;     // a worker task is queued or running
  bool pending_ INKLOOM_GUARDED_BY(mu_) = false;    // rows were added since the worker looked
  int64_t current_ INKLOOM_GUARDED_BY(mu_) = 0;     // the row being fetched; 0 none
  bool cancelled_ INKLOOM_GUARDED_BY(mu_) = false;  // Cancel was asked for it
  std::shared_ptr<std::atomic<bool>> cancel_ INKLOOM_GUARDED_BY(mu_);
  // Its progress, set from the HTTP client's thread.
  std::shared_ptr<std::atomic<size_t>> done_ INKLOOM_GUARDED_BY(mu_);
  size_t total_ INKLOOM_GUARDED_BY(mu_) = 0;
  // The timer: one thread that sleeps until the next retry is due, and
  // without one until it is armed, so an idle queue never wakes.
  std::condition_variable timer_changed_;
  std::optional<int64_t> next_retry_ INKLOOM_GUARDED_BY(mu_);  // seconds since the epoch
  std::thread timer_ INKLOOM_GUARDED_BY(mu_);
  // Orders ArmTimer's read of the table with its setting of next_retry_, so
  // that an older read never replaces a newer one.
  std::mutex arm_mu_;
};

// The address a person opens the chapter at on its site ("" unknown).
[[nodiscard]] std::string WebAddress(std::string_view chapter_ref);

}  // namespace inkloom::downloads
