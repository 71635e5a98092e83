// The download queue's rows: each chapter asked for, what it is, and how
// far it got. The table is made when it is missing (EnsureDownloadsTable,
// once before the others are used), so files from before open unchanged.
//
//   database::downloads::EnsureDownloadsTable(db);
//   auto added = database::downloads::Add(db, row);     // queued
//   auto next = database::downloads::NextQueued(db);
//   database::downloads::MarkDone(db, next->id, file, bytes, pages);
//
// Thread-safe, like the other store operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/manager.h"

namespace inkloom::database::downloads {

// Where a row stands. A row being fetched is still kQueued on disk, so that
// a process killed in the middle takes it up again on its next start.
enum class State { kQueued, kFailed, kDone };

struct Row {
  int64_t id = 0;
  std::string chapter_ref = {};  // the chapter's reference on its site; unique
  std::string title_ref = {};    // its title's
  std::string series = {};       // the title's name
  std::string number = {};       // "" none
  std::string volume = {};       // "" none
  std::string chapter_title = {};
  std::string language = {};
  std::string groups = {};
  std::string web = {};  // the chapter's address on its site
  State state = State::kQueued;
  std::string error = {};  // kFailed: what went wrong, in words
  std::string file = {};   // kDone: the archive's path
  int64_t bytes = 0;       // kDone: its size
  int64_t pages = 0;       // kDone: its pages
  int64_t added = 0;       // when it was asked for, seconds since the epoch
  int64_t tries = 0;       // fetches that failed since it was last asked for
  int64_t retry_at = 0;    // kFailed: when it is tried again by itself, seconds since the
                           // epoch; 0 it waits for Retry
};

inline constexpr std::string_view kDownloadsTable =
    "CREATE TABLE IF NOT EXISTS `downloads` (`id` integer PRIMARY KEY AUTOINCREMENT,"
    "`chapter_ref` text NOT NULL UNIQUE,`title_ref` text NOT NULL,`series` text NOT NULL,"
    "`number` text NOT NULL,`volume` text NOT NULL,`chapter_title` text NOT NULL,"
    "`language` text NOT NULL,`groups` text NOT NULL,`web` text NOT NULL,`state` text NOT "
    "NULL,`error` text NOT NULL DEFAULT '',`file` text NOT NULL DEFAULT '',`bytes` integer NOT "
    "NULL DEFAULT 0,`pages` integer NOT NULL DEFAULT 0,`added` integer NOT NULL)";

// The titles kept downloaded: every chapter of theirs the chapter check
// finds is queued.
inline constexpr std::string_view kKeptTitlesTable =
    "CREATE TABLE IF NOT EXISTS `download_titles` (`title_ref` text PRIMARY KEY,`series` text "
    "NOT NULL,`added` integer NOT NULL)";

// Makes both tables when missing, and adds the retry columns to a table
// from before them.
[[nodiscard]] Status EnsureDownloadsTable(Manager& db);

// Queues the chapter of `row` (its id, state and results are ignored): a new
// row, or a failed one queued again. True when it is queued now; false when
// it was queued or downloaded already (nothing written).
[[nodiscard]] Result<bool> Add(Manager& db, const Row& row);
// Every row, oldest first.
[[nodiscard]] Result<std::vector<Row>> All(Manager& db);
// The oldest queued row after `after_id` (0: any); nullopt when none.
[[nodiscard]] Result<std::optional<Row>> NextQueued(Manager& db, int64_t after_id = 0);
[[nodiscard]] Result<std::optional<Row>> Find(Manager& db, int64_t id);
[[nodiscard]] Result<std::optional<Row>> FindChapter(Manager& db, std::string_view chapter_ref);
[[nodiscard]] Status MarkDone(Manager& db, int64_t id, const std::string& file, int64_t bytes,
                              int64_t pages);
// Counts a failed try; `retry_at` 0 leaves it for Retry.
[[nodiscard]] Status MarkFailed(Manager& db, int64_t id, const std::string& error,
                                int64_t retry_at = 0);
// Queues again the failed rows whose retry is due at `now`; gives how many.
[[nodiscard]] Result<int64_t> RequeueDue(Manager& db, int64_t now);
// The earliest retry still to come; nullopt when no row waits for one.
[[nodiscard]] Result<std::optional<int64_t>> NextRetry(Manager& db);
// A failed row back in the queue, its tries counted afresh; false when it
// was not failed.
[[nodiscard]] Result<bool> Requeue(Manager& db, int64_t id);
// Removes the row; false when there was none.
[[nodiscard]] Result<bool> Remove(Manager& db, int64_t id);

// Keeps the title downloaded (`keep`), or no longer.
[[nodiscard]] Status SetKept(Manager& db, const std::string& title_ref, const std::string& series,
                             bool keep, int64_t now);
// The series name of a kept title; nullopt when it is not kept.
[[nodiscard]] Result<std::optional<std::string>> Kept(Manager& db, std::string_view title_ref);

}  // namespace inkloom::database::downloads
