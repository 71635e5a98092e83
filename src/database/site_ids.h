// Local integer ids for titles and chapters of sites whose ids are texts
// (MangaDex UUIDs). The five record tables hold integer ids; the table
// `mangadex_ids` gives each UUID a row, and the local id is the negated row
// key: never 0, never positive, so it can never equal a Bato id (those are
// the site's own non-negative numbers). A key is never handed out twice
// (AUTOINCREMENT), so a deleted mapping cannot make an old id mean another
// title.
//
//   auto id = database::LocalId(mgr, database::SiteIdKind::kTitle, uuid);   // -3
//   auto back = database::SiteKey(mgr, *id);   // {kTitle, uuid}
//
// Thread-safe, like the other store operations; UUIDs are stored lower-case.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/manager.h"

namespace inkloom::database {

enum class SiteIdKind { kTitle, kChapter };

// The CREATE TABLE text of the mapping table (the migration creates it).
inline constexpr std::string_view kSiteIdsTable =
    "CREATE TABLE `mangadex_ids` (`id` integer PRIMARY KEY AUTOINCREMENT,`uuid` text NOT NULL "
    "UNIQUE,`kind` text)";

// The local id of `uuid`, made on first use.
[[nodiscard]] Result<int64_t> LocalId(Manager& db, SiteIdKind kind, std::string_view uuid,
                                      std::source_location loc = std::source_location::current());

// The local id of `uuid` when it has one; nullopt otherwise. Writes nothing
// (for pages that only show what is there).
[[nodiscard]] Result<std::optional<int64_t>> FindLocalId(
    Manager& db, std::string_view uuid,
    std::source_location loc = std::source_location::current());

struct SiteKey {
  SiteIdKind kind = SiteIdKind::kTitle;
  std::string uuid;
};

// The UUID a local id stands for; nullopt when `local_id` is not one (a Bato
// id, or a mapping that does not exist).
[[nodiscard]] Result<std::optional<SiteKey>> FindSiteKey(
    Manager& db, int64_t local_id, std::source_location loc = std::source_location::current());

// Whether a title or chapter id of the tables is a local id of this table.
inline bool IsLocalId(int64_t id) { return id < 0; }

}  // namespace inkloom::database
