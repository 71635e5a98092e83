#include "database/downloads.h"

#include <fmt/core.h>

#include "database/connection.h"
#include "database/exec.h"

namespace inkloom::database::downloads {
namespace {

Result<Lease> Connect(Manager& db) {
  auto pool = db.Db();
  if (!pool) return Fail("sql: database is closed");
  return pool->Acquire();
}

std::string ColumnText(sqlite3_stmt* s, int column) {
  const auto* text = sqlite3_column_text(s, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

State StateOf(std::string_view text) {
  if (text == "failed") return State::kFailed;
  if (text == "done") return State::kDone;
  return State::kQueued;
}

constexpr std::string_view kColumns =
    "`id`,`chapter_ref`,`title_ref`,`series`,`number`,`volume`,`chapter_title`,`language`,"
    "`groups`,`web`,`state`,`error`,`file`,`bytes`,`pages`,`added`";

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
  return {};
}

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

Status EnsureDownloadsTable(Manager& db) {
  for (std::string_view sql : {kDownloadsTable, kKeptTitlesTable})
    if (auto r = Change(db, sql, {}); !r) return std::unexpected(r.error());
  return {};
}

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

Result<bool> Add(Manager& db, const Row& row) {
  auto r = Change(db,
                  "INSERT INTO `downloads` (`chapter_ref`,`title_ref`,`series`,`number`,`volume`,"
                  "`chapter_title`,`language`,`groups`,`web`,`state`,`added`) VALUES "
                  "(?,?,?,?,?,?,?,?,?,'queued',?) ON CONFLICT(`chapter_ref`) DO UPDATE SET "
                  "`state`='queued',`error`='' WHERE `state`='failed'",
                  {row.chapter_ref, row.title_ref, row.series, row.number, row.volume,
                   row.chapter_title, row.language, row.groups, row.web, row.added});
  if (!r) return std::unexpected(r.error());
  return *r > 0;
}

Result<std::vector<Row>> All(Manager& db) { return Select(db, "ORDER BY `id`", {}); }

Result<std::optional<Row>> NextQueued(Manager& db, int64_t after_id) {
  return First(Select(db, "WHERE `state`='queued' AND `id`>? ORDER BY `id` LIMIT 1", {after_id}));
}

Result<std::optional<Row>> Find(Manager& db, int64_t id) {
  return First(Select(db, "WHERE `id`=?", {id}));
}

Result<std::optional<Row>> FindChapter(Manager& db, std::string_view chapter_ref) {
  return First(Select(db, "WHERE `chapter_ref`=?", {std::string(chapter_ref)}));
}

Status MarkDone(Manager& db, int64_t id, const std::string& file, int64_t bytes, int64_t pages) {
  auto r = Change(db,
                  "UPDATE `downloads` SET `state`='done',`error`='',`file`=?,`bytes`=?,`pages`=? "
                  "WHERE `id`=?",
                  {file, bytes, pages, id});
  if (!r) return std::unexpected(r.error());
  return {};
}

Status MarkFailed(Manager& db, int64_t id, const std::string& error) {
  auto r =
      Change(db, "UPDATE `downloads` SET `state`='failed',`error`=? WHERE `id`=?", {error, id});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<bool> Requeue(Manager& db, int64_t id) {
  auto r = Change(db,
                  "UPDATE `downloads` SET `state`='queued',`error`='' WHERE `id`=? AND "
                  "`state`='failed'",
                  {id});
  if (!r) return std::unexpected(r.error());
  return *r > 0;
}

Result<bool> Remove(Manager& db, int64_t id) {
  auto r = Change(db, "DELETE FROM `downloads` WHERE `id`=?", {id});
  if (!r) return std::unexpected(r.error());
  return *r > 0;
}

}  // namespace inkloom::database::downloads
