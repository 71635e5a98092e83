// Local integer ids for the titles and chapters of sources whose own ids the
// record tables do not hold as they are (MangaDex UUIDs, or the numbers of
// any site but the one whose numbers the tables keep: Bato's, which would
// collide with them). The five record tables hold integer ids; the table
// `site_ids` gives each site's key of a title or chapter a row, named by the
// site's short name ("mangadex"), and the local id is the negated row key.
//
// Which site a title id of the tables belongs to is read from this table
// (FindSiteKey, FindSites): an id with no row here is one of the site whose
// own numbers the tables keep. Local ids are handed out below zero only so
// that they can never equal such a number; nothing reads meaning into the
// sign. A key is never handed out twice (AUTOINCREMENT), so a deleted mapping
// cannot make an old id mean another title.
//
//   auto id = database::LocalId(mgr, "mangadex", database::SiteIdKind::kTitle, uuid);  // -3
//   auto back = database::FindSiteKey(mgr, *id);   // {"mangadex", kTitle, uuid}
//
// Files from before the table had its site column kept the mapping in
// `mangadex_ids` (kOldSiteIdsTable); opening one moves its rows here with
// their keys, so every local id keeps its number (schema.h).
//
// Keys are stored as the site gives them (MangaDex gives its UUIDs in lower
// case). Thread-safe, like the other store operations.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "database/manager.h"

namespace inkloom::database {

enum class SiteIdKind { kTitle, kChapter };

// The CREATE TABLE text of the mapping table (the migration creates it).
inline constexpr std::string_view kSiteIdsTable =
    "CREATE TABLE `site_ids` (`id` integer PRIMARY KEY AUTOINCREMENT,`site` text NOT NULL,"
    "`site_key` text NOT NULL,`kind` text NOT NULL,UNIQUE(`site`,`kind`,`site_key`))";

// The mapping table of files from before: MangaDex UUIDs alone.
inline constexpr std::string_view kOldSiteIdsTableName = "mangadex_ids";
inline constexpr std::string_view kOldSiteIdsTable =
    "CREATE TABLE `mangadex_ids` (`id` integer PRIMARY KEY AUTOINCREMENT,`uuid` text NOT NULL "
    "UNIQUE,`kind` text)";

// The local id of the site's `key`, made on first use.
[[nodiscard]] Result<int64_t> LocalId(Manager& db, std::string_view site, SiteIdKind kind,
                                      std::string_view key,
                                      std::source_location loc = std::source_location::current());

// The local id of the site's `key` when it has one; nullopt otherwise.
// Writes nothing (for pages that only show what is there).
[[nodiscard]] Result<std::optional<int64_t>> FindLocalId(
    Manager& db, std::string_view site, SiteIdKind kind, std::string_view key,
    std::source_location loc = std::source_location::current());

struct SiteKey {
  std::string site;  // the source's short name
  SiteIdKind kind = SiteIdKind::kTitle;
  std::string key;  // the site's own id
};

// What a local id stands for; nullopt when the table has no row for
// `local_id` (an id of the site whose own numbers the tables keep).
[[nodiscard]] Result<std::optional<SiteKey>> FindSiteKey(
    Manager& db, int64_t local_id, std::source_location loc = std::source_location::current());

// The site of each of `local_ids` that has a row, in one statement (the
// menu's titles); ids without a row are left out.
[[nodiscard]] Result<std::unordered_map<int64_t, std::string>> FindSites(
    Manager& db, std::span<const int64_t> local_ids,
    std::source_location loc = std::source_location::current());

}  // namespace inkloom::database
