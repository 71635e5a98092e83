// The schema: CREATE TABLE texts built from the record layouts, and the
// migration that brings an existing file up to date without dropping
// anything. Internal to the database library.
#pragma once

#include <source_location>
#include <string>

#include "common/error.h"
#include "database/connection.h"

namespace inkloom::database {

// The title rows' columns but the thumbnail, in an index of their own. A
// thumbnail spills over several pages, and the column after it
// (`last_chapter_num`) lies beyond them: every read of a title row without
// its thumbnail would walk those pages, about three page reads per title,
// and after any write SQLite reads them from the file again. The menu reads
// the index instead (kTitleColumnsIndexName).
inline constexpr std::string_view kTitleColumnsIndexName = "manga_definitions_without_thumbnail";
inline constexpr std::string_view kTitleColumnsIndex =
    "CREATE INDEX `manga_definitions_without_thumbnail` ON "
    "`manga_definitions`(`id`,`title`,`last_chapter_num`)";

// The chapter rows of each user and title in the order of their time
// stamps: the menu finds the chapter read last of each title without
// reading the others.
inline constexpr std::string_view kLatestChapterIndexName = "chapters_by_reader";
inline constexpr std::string_view kLatestChapterIndex =
    "CREATE INDEX `chapters_by_reader` ON `chapters`(`user_id`,`manga_id`,`time_stamp_unix`)";

// The CREATE TABLE statement of record R's table, as stored in sqlite_master.
template <class R>
std::string CreateTableSql();

// For MangaDefinition, User, Manga, Chapter, Setting in that order: creates a
// missing table, adds missing columns, rebuilds a table whose column types
// differ or that lacks a constraint. Then creates the id mapping (site_ids.h)
// when it is missing, moving the rows of a file's old MangaDex mapping into
// it with their keys, and the indexes kTitleColumnsIndex and
// kLatestChapterIndex. Each step runs as its own logged statement; a rebuild
// and the move run in one transaction each.
[[nodiscard]] Status MigrateSchema(Lease& conn, const std::source_location& loc);

}  // namespace inkloom::database
