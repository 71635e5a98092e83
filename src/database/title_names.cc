/*
 * Keeps one name per title id in the `title_names` table and reads names back for a batch of ids.
 * Both calls take a connection from the manager's pool and run one statement with bound values; a
 * closed database or a failed statement comes back as an error.
 */
#include "database/title_names.h"

#include <fmt/core.h>

#include <vector>

#include "database/connection.h"
#include "database/exec.h"

namespace inkloom::database {

Status SaveTitleName(Manager& db, int64_t title_id, std::string_view name,
                     std::source_location loc) {
  // An empty name counts as success and leaves a name stored earlier in place.
  if (name.empty()) return {};
  auto pool = db.Db();
  if (!pool) return Fail("sql: database is closed");
  auto conn = pool->Acquire();
  if (!conn) return std::unexpected(conn.error());
  // Only a changed name is written: a title page is shown often.
  const std::vector<Value> args{title_id, std::string(name)};
  // Storing "A" over "A" meets the conflict, fails the WHERE and touches no row; "B" over "A"
  // updates it.
  auto r = Run(*conn,
               "INSERT INTO `title_names` (`title_id`,`name`) VALUES (?,?) ON CONFLICT(`title_id`) "
               "DO UPDATE SET `name`=excluded.`name` WHERE `name` <> excluded.`name`",
               args, loc);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::map<int64_t, std::string>> TitleNames(Manager& db, std::span<const int64_t> title_ids,
                                                  std::source_location loc) {
  std::map<int64_t, std::string> out;
  if (title_ids.empty()) return out;
  auto pool = db.Db();
  if (!pool) return Fail("sql: database is closed");
  auto conn = pool->Acquire();
  if (!conn) return std::unexpected(conn.error());
  // One JSON array: no parameter list to build, whatever the number of titles.
  std::string json = "[";
  // Ids 3, 7 and 3 give "[3,7,3]"; IN returns a row once however often its id is repeated.
  for (size_t i = 0; i < title_ids.size(); ++i)
    json += fmt::format("{}{}", i == 0 ? "" : ",", title_ids[i]);
  json += "]";
  const std::vector<Value> args{json};
  auto r = Run(*conn,
               "SELECT `title_id`, `name` FROM `title_names` WHERE `title_id` IN (SELECT `value` "
               "FROM json_each(?))",
               args, loc, [&](sqlite3_stmt* s) -> Status {
                 const auto* text = sqlite3_column_text(s, 1);
                 // SQLite owns the text and may free it at the next step, so it is copied into the
                 // map here.
                 out.emplace(sqlite3_column_int64(s, 0),
                             text ? reinterpret_cast<const char*>(text) : "");
                 return {};
               });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace inkloom::database
