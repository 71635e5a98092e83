/*
 * Translates between a site's own keys and the local ids used in the record tables, with the sign
 * flipped at this boundary: row keys are negated on the way out and ids negated again on the way
 * in. Each operation leases a connection, binds its values as parameters and lets a row callback
 * copy the result out before the statement moves on. Only LocalId writes; the others report an
 * absent row as an empty result, not as an error.
 */
#include "database/site_ids.h"

#include <fmt/core.h>

#include <vector>

#include "database/connection.h"
#include "database/exec.h"

namespace inkloom::database {
namespace {

// These words are stored in the `kind` column and are part of the unique key. Changing one would
// make lookups miss the existing rows, and LocalId would then give the same key a second id.
std::string_view KindText(SiteIdKind kind) {
  return kind == SiteIdKind::kTitle ? "title" : "chapter";
}

Result<Lease> Connect(Manager& db) {
  auto pool = db.Db();
  if (!pool) return Fail("sql: database is closed");
  return pool->Acquire();
}

// Copies the text, since SQLite's pointer does not outlive the current row; NULL becomes an empty
// string.
std::string ColumnText(sqlite3_stmt* s, int column) {
  const auto* text = sqlite3_column_text(s, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

// The placeholders take site, kind, key in that order, as `args` is built in both callers; LocalId
// binds the same vector to its INSERT.
constexpr std::string_view kLookup =
    "SELECT `id` FROM `site_ids` WHERE `site` = ? AND `kind` = ? AND `site_key` = ?";

}  // namespace

Result<int64_t> LocalId(Manager& db, std::string_view site, SiteIdKind kind, std::string_view key,
                        std::source_location loc) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  // Known ids are only read: a write transaction (and its sync) on every
  // view would cost more than the rest of the view.
  int64_t row = 0;
  const std::vector<Value> args{std::string(site), std::string(KindText(kind)), std::string(key)};
  auto known = Run(*conn, kLookup, args, loc, [&](sqlite3_stmt* s) -> Status {
    row = sqlite3_column_int64(s, 0);
    return {};
  });
  if (!known) return std::unexpected(known.error());
  // Generated keys start at 1, so 0 still means that no row was found. Row 3 gives the local id
  // -3.
  if (row > 0) return -row;
  // A new row, or the key of one made meanwhile by another view (the no-op
  // update makes RETURNING give it).
  auto r = Run(*conn,
               "INSERT INTO `site_ids` (`site`,`kind`,`site_key`) VALUES (?,?,?) ON "
               "CONFLICT(`site`,`kind`,`site_key`) DO UPDATE SET `site_key`=excluded.`site_key` "
               "RETURNING `id`",
               args, loc, [&](sqlite3_stmt* s) -> Status {
                 row = sqlite3_column_int64(s, 0);
                 return {};
               });
  if (!r) return std::unexpected(r.error());
  // Without a returned row the result would be 0, which is not below zero and so not a valid local
  // id.
  if (row <= 0) return Fail(fmt::format("site_ids: no key for {} {}", site, key));
  return -row;
}

Result<std::optional<int64_t>> FindLocalId(Manager& db, std::string_view site, SiteIdKind kind,
                                           std::string_view key, std::source_location loc) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  const std::vector<Value> args{std::string(site), std::string(KindText(kind)), std::string(key)};
  std::optional<int64_t> found;
  auto r = Run(*conn, kLookup, args, loc, [&](sqlite3_stmt* s) -> Status {
    found = -sqlite3_column_int64(s, 0);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

Result<std::optional<SiteKey>> FindSiteKey(Manager& db, int64_t local_id,
                                           std::source_location loc) {
  // The one id no row can have: its negation does not fit.
  if (local_id == INT64_MIN) return std::nullopt;
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  // Id -3 looks up row 3; a positive id such as 5 looks up -5, which no generated key equals, so
  // it yields nullopt.
  const std::vector<Value> args{-local_id};
  std::optional<SiteKey> found;
  auto r = Run(*conn, "SELECT `site`, `kind`, `site_key` FROM `site_ids` WHERE `id` = ?", args, loc,
               [&](sqlite3_stmt* s) -> Status {
                 found = SiteKey{
                     ColumnText(s, 0),
                     ColumnText(s, 1) == "chapter" ? SiteIdKind::kChapter : SiteIdKind::kTitle,
                     ColumnText(s, 2)};
                 return {};
               });
  if (!r) return std::unexpected(r.error());
  return found;
}

Result<std::unordered_map<int64_t, std::string>> FindSites(Manager& db,
                                                           std::span<const int64_t> local_ids,
                                                           std::source_location loc) {
  std::unordered_map<int64_t, std::string> sites;
  if (local_ids.empty()) return sites;
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  // The ids as one JSON array: one statement for a library of any size.
  std::string ids = "[";
  for (int64_t id : local_ids) {
    // Negating this value would overflow. The others are joined as row keys: -3 and 5 give [3,-5],
    // and the size test omits the comma right after the bracket.
    if (id == INT64_MIN) continue;
    ids += fmt::format("{}{}", ids.size() > 1 ? "," : "", -id);
  }
  ids += "]";
  const std::vector<Value> args{std::move(ids)};
  auto r = Run(*conn,
               "SELECT `id`, `site` FROM `site_ids` WHERE `id` IN (SELECT `value` FROM "
               "json_each(?))",
               args, loc, [&](sqlite3_stmt* s) -> Status {
                 sites.emplace(-sqlite3_column_int64(s, 0), ColumnText(s, 1));
                 return {};
               });
  if (!r) return std::unexpected(r.error());
  return sites;
}

}  // namespace inkloom::database
