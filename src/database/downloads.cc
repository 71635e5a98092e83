/*
 * Stores the download queue and the list of kept titles in two SQLite tables. Reads of queue rows
 * go through Select, which pairs a fixed column list with ReadRow, and most writes go through
 * Change, which returns the number of rows changed. Each such call leases its own connection, so
 * separate calls do not share a transaction. The state column drives the flow: queued rows become
 * done or failed, and failed ones return to the queue by retry time or on request.
 */
#include "database/downloads.h"

#include <fmt/core.h>

#include "database/connection.h"
#include "database/exec.h"

namespace inkloom::database::downloads {
namespace {

// A missing pool gives the same error text as a pool that is already closed, so callers see one
// kind of failure.
Result<Lease> Connect(Manager& db) {
  auto pool = db.Db();
  if (!pool) return Fail("sql: database is closed");
  return pool->Acquire();
}

std::string ColumnText(sqlite3_stmt* s, int column) {
  const auto* text = sqlite3_column_text(s, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

// Any text other than "failed" and "done" counts as queued, so an unknown state is read as work
// still to do.
State StateOf(std::string_view text) {
  if (text == "failed") return State::kFailed;
  if (text == "done") return State::kDone;
  return State::kQueued;
}

// ReadRow reads these by position, from `id` at 0 to `retry_at` at 17. A column added or moved
// here needs the same change there.
constexpr std::string_view kColumns =
    "`id`,`chapter_ref`,`title_ref`,`series`,`number`,`volume`,`chapter_title`,`language`,"
    "`groups`,`web`,`state`,`error`,`file`,`bytes`,`pages`,`added`,`tries`,`retry_at`";

Status ReadRow(sqlite3_stmt* s, Row& r) {
  r.id = sqlite3_column_int64(s, 0);
  r.chapter_ref = ColumnText(s, 1);
  r.title_ref = ColumnText(s, 2);
  r.series = ColumnText(s, 3);
  r.number = ColumnText(s, 4);
  r.volume = ColumnText(s, 5);
  r.chapter_title = ColumnText(s, 6);
  r.language = ColumnText(s, 7);
  r.groups = ColumnText(s, 8);
  r.web = ColumnText(s, 9);
  r.state = StateOf(ColumnText(s, 10));
  r.error = ColumnText(s, 11);
  r.file = ColumnText(s, 12);
  r.bytes = sqlite3_column_int64(s, 13);
  r.pages = sqlite3_column_int64(s, 14);
  r.added = sqlite3_column_int64(s, 15);
  r.tries = sqlite3_column_int64(s, 16);
  r.retry_at = sqlite3_column_int64(s, 17);
  return {};
}

// `where` is pasted into the SQL and holds only literal text from this file; values travel in
// `args` as bound parameters. The default `loc` is evaluated at the call, so the log names the
// function that called Select.
Result<std::vector<Row>> Select(Manager& db, std::string_view where, std::vector<Value> args,
                                const std::source_location& loc = std::source_location::current()) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  std::vector<Row> rows;
  auto r = Run(*conn, fmt::format("SELECT {} FROM `downloads` {}", kColumns, where), args, loc,
               [&](sqlite3_stmt* s) {
                 rows.emplace_back();
                 return ReadRow(s, rows.back());
               });
  if (!r) return std::unexpected(r.error());
  return rows;
}

// Passes an error through, turns an empty list into nullopt, and otherwise moves the first row
// out, which is why it takes the list by value.
Result<std::optional<Row>> First(Result<std::vector<Row>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::optional<Row>(std::move(rows->front()));
}

Result<int64_t> Change(Manager& db, std::string_view sql, std::vector<Value> args,
                       const std::source_location& loc = std::source_location::current()) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  return Run(*conn, sql, args, loc);
}

}  // namespace

// Needs to run before the other operations. kDownloadsTable does not contain `tries` or
// `retry_at`, so a table created here gets them from the ALTER statements below, just like an
// older one.
Status EnsureDownloadsTable(Manager& db) {
  for (std::string_view sql : {kDownloadsTable, kKeptTitlesTable})
    if (auto r = Change(db, sql, {}); !r) return std::unexpected(r.error());
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  bool has_tries = false;
  auto r = Run(*conn, "SELECT `name` FROM pragma_table_info('downloads')", {},
               std::source_location::current(), [&](sqlite3_stmt* s) -> Status {
                 if (ColumnText(s, 0) == "tries") has_tries = true;
                 return {};
               });
  if (!r) return std::unexpected(r.error());
  if (has_tries) return {};
  // SQLite accepts a new NOT NULL column only with a non-null default; existing rows then read 0,
  // meaning no failed tries and no retry time.
  for (std::string_view sql :
       {"ALTER TABLE `downloads` ADD COLUMN `tries` integer NOT NULL DEFAULT 0",
        "ALTER TABLE `downloads` ADD COLUMN `retry_at` integer NOT NULL DEFAULT 0"})
    if (auto changed = Run(*conn, sql, {}, std::source_location::current()); !changed)
      return std::unexpected(changed.error());
  return {};
}

// Keeping a title again updates its series name but leaves the first `added` time. Dropping a
// title that is not kept deletes nothing and still succeeds.
Status SetKept(Manager& db, const std::string& title_ref, const std::string& series, bool keep,
               int64_t now) {
  auto r = keep
               ? Change(db,
                        "INSERT INTO `download_titles` (`title_ref`,`series`,`added`) VALUES "
                        "(?,?,?) ON CONFLICT(`title_ref`) DO UPDATE SET `series`=excluded.`series`",
                        {title_ref, series, now})
               : Change(db, "DELETE FROM `download_titles` WHERE `title_ref`=?", {title_ref});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::optional<std::string>> Kept(Manager& db, std::string_view title_ref) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  std::optional<std::string> series;
  const std::vector<Value> args{std::string(title_ref)};
  auto r = Run(*conn, "SELECT `series` FROM `download_titles` WHERE `title_ref`=?", args,
               std::source_location::current(), [&](sqlite3_stmt* s) -> Status {
                 series = ColumnText(s, 0);
                 return {};
               });
  if (!r) return std::unexpected(r.error());
  return series;
}

// A new chapter is inserted and counts as one change. On a known `chapter_ref` the update applies
// only to a failed row, again one change; for a queued or done row its WHERE fails, nothing
// changes and the result is false. A failed row keeps its stored names and its `added` time.
Result<bool> Add(Manager& db, const Row& row) {
  auto r = Change(db,
                  "INSERT INTO `downloads` (`chapter_ref`,`title_ref`,`series`,`number`,`volume`,"
                  "`chapter_title`,`language`,`groups`,`web`,`state`,`added`) VALUES "
                  "(?,?,?,?,?,?,?,?,?,'queued',?) ON CONFLICT(`chapter_ref`) DO UPDATE SET "
                  "`state`='queued',`error`='',`tries`=0,`retry_at`=0 WHERE `state`='failed'",
                  {row.chapter_ref, row.title_ref, row.series, row.number, row.volume,
                   row.chapter_title, row.language, row.groups, row.web, row.added});
  if (!r) return std::unexpected(r.error());
  return *r > 0;
}

Result<std::vector<Row>> All(Manager& db) { return Select(db, "ORDER BY `id`", {}); }

// `after_id` is exclusive: with rows 3, 5 and 8 queued, 5 gives row 8. Passing the last id seen
// walks the queue without meeting the same row again.
Result<std::optional<Row>> NextQueued(Manager& db, int64_t after_id) {
  return First(Select(db, "WHERE `state`='queued' AND `id`>? ORDER BY `id` LIMIT 1", {after_id}));
}

Result<std::optional<Row>> Find(Manager& db, int64_t id) {
  return First(Select(db, "WHERE `id`=?", {id}));
}

Result<std::optional<Row>> FindChapter(Manager& db, std::string_view chapter_ref) {
  return First(Select(db, "WHERE `chapter_ref`=?", {std::string(chapter_ref)}));
}

// Neither the old state nor the row's existence is checked, so an id that matches nothing also
// returns success.
Status MarkDone(Manager& db, int64_t id, const std::string& file, int64_t bytes, int64_t pages) {
  auto r = Change(db,
                  "UPDATE `downloads` SET `state`='done',`error`='',`file`=?,`bytes`=?,`pages`=? "
                  "WHERE `id`=?",
                  {file, bytes, pages, id});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The count is raised inside the statement, so no separate read is needed. With `retry_at` 0 the
// row is passed over by RequeueDue and NextRetry.
Status MarkFailed(Manager& db, int64_t id, const std::string& error, int64_t retry_at) {
  auto r = Change(db,
                  "UPDATE `downloads` SET `state`='failed',`error`=?,`tries`=`tries`+1,"
                  "`retry_at`=? WHERE `id`=?",
                  {error, retry_at, id});
  if (!r) return std::unexpected(r.error());
  return {};
}

// With `now` 1000, a row due at 1000 is queued, while those at 1001 or 0 stay failed. Unlike
// Requeue, this keeps `tries` and `error`, so the count goes on across automatic retries.
Result<int64_t> RequeueDue(Manager& db, int64_t now) {
  return Change(db,
                "UPDATE `downloads` SET `state`='queued',`retry_at`=0 WHERE `state`='failed' AND "
                "`retry_at`>0 AND `retry_at`<=?",
                {now});
}

Result<std::optional<int64_t>> NextRetry(Manager& db) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  std::optional<int64_t> next;
  auto r =
      Run(*conn, "SELECT MIN(`retry_at`) FROM `downloads` WHERE `state`='failed' AND `retry_at`>0",
          {}, std::source_location::current(), [&](sqlite3_stmt* s) -> Status {
            // MIN over no rows still returns one row, holding NULL. Without this check it would be
            // read as 0 instead of leaving `next` empty.
            if (sqlite3_column_type(s, 0) != SQLITE_NULL) next = sqlite3_column_int64(s, 0);
            return {};
          });
  if (!r) return std::unexpected(r.error());
  return next;
}

Result<bool> Requeue(Manager& db, int64_t id) {
  auto r = Change(db,
                  "UPDATE `downloads` SET `state`='queued',`error`='',`tries`=0,`retry_at`=0 "
                  "WHERE `id`=? AND `state`='failed'",
                  {id});
  if (!r) return std::unexpected(r.error());
  return *r > 0;
}

// Deletes the row in whatever state it is; the archive named in `file` is not touched here.
Result<bool> Remove(Manager& db, int64_t id) {
  auto r = Change(db, "DELETE FROM `downloads` WHERE `id`=?", {id});
  if (!r) return std::unexpected(r.error());
  return *r > 0;
}

}  // namespace inkloom::database::downloads
