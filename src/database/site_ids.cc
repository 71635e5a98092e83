#include "database/site_ids.h"

#include <cctype>
#include <vector>

#include "database/connection.h"
#include "database/exec.h"

namespace inkloom::database {
namespace {

std::string_view KindText(SiteIdKind kind) {
  return kind == SiteIdKind::kTitle ? "title" : "chapter";
}

Result<Lease> Connect(Manager& db) {
  auto pool = db.Db();
  if (!pool) return Fail("sql: database is closed");
  return pool->Acquire();
}

}  // namespace

Result<int64_t> LocalId(Manager& db, SiteIdKind kind, std::string_view uuid,
                        std::source_location loc) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  std::string lower(uuid);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Known ids are only read: a write transaction (and its sync) on every
  // view would cost more than the rest of the view.
  int64_t key = 0;
  const std::vector<Value> lookup{lower};
  auto known = Run(*conn, "SELECT `id` FROM `mangadex_ids` WHERE `uuid` = ?", lookup, loc,
                   [&](sqlite3_stmt* s) -> Status {
                     key = sqlite3_column_int64(s, 0);
                     return {};
                   });
  if (!known) return std::unexpected(known.error());
  if (key > 0) return -key;
  // A new row, or the key of one made meanwhile by another view (the no-op
  // update makes RETURNING give it).
  const std::vector<Value> args{lower, std::string(KindText(kind))};
  auto r = Run(*conn,
               "INSERT INTO `mangadex_ids` (`uuid`,`kind`) VALUES (?,?) ON CONFLICT(`uuid`) DO "
               "UPDATE SET `uuid`=excluded.`uuid` RETURNING `id`",
               args, loc, [&](sqlite3_stmt* s) -> Status {
                 key = sqlite3_column_int64(s, 0);
                 return {};
               });
  if (!r) return std::unexpected(r.error());
  if (key <= 0) return Fail("mangadex_ids: no key for " + lower);
  return -key;
}

Result<std::optional<int64_t>> FindLocalId(Manager& db, std::string_view uuid,
                                           std::source_location loc) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  std::string lower(uuid);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<Value> args{lower};
  std::optional<int64_t> found;
  auto r = Run(*conn, "SELECT `id` FROM `mangadex_ids` WHERE `uuid` = ?", args, loc,
               [&](sqlite3_stmt* s) -> Status {
                 found = -sqlite3_column_int64(s, 0);
                 return {};
               });
  if (!r) return std::unexpected(r.error());
  return found;
}

Result<std::optional<SiteKey>> FindSiteKey(Manager& db, int64_t local_id,
                                           std::source_location loc) {
  if (!IsLocalId(local_id)) return std::nullopt;
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  const std::vector<Value> args{-local_id};
  std::optional<SiteKey> found;
  auto r = Run(*conn, "SELECT `uuid`, `kind` FROM `mangadex_ids` WHERE `id` = ?", args, loc,
               [&](sqlite3_stmt* s) -> Status {
                 const auto* uuid = sqlite3_column_text(s, 0);
                 const auto* kind = sqlite3_column_text(s, 1);
                 found = SiteKey{
                     kind && std::string_view(reinterpret_cast<const char*>(kind)) == "chapter"
                         ? SiteIdKind::kChapter
                         : SiteIdKind::kTitle,
                     uuid ? reinterpret_cast<const char*>(uuid) : ""};
                 return {};
               });
  if (!r) return std::unexpected(r.error());
  return found;
}

}  // namespace inkloom::database
