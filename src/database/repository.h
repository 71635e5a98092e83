// The reader's persistence as named operations: every read and write the
// handlers make, with the conditions they use. A write that spans several
// statements runs in one transaction (WriteTx), so that a failure part way
// leaves nothing of it behind.
//
//   auto read = database::reading::ReadChapters(db, user_id, title_id);
//   if (auto st = database::library::DeleteTitle(db, user_id, manga_id); !st) ...
//
// Thread-safe, like the store operations (store.h) they are made of; the
// statements are the store's own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/manager.h"
#include "database/records.h"

namespace inkloom::database {

namespace settings {

// Every stored setting.
[[nodiscard]] Result<std::vector<Setting>> All(Manager& db);

// Stores a setting: a new one with Default = its first value, else only its
// value changes. The caller has checked the name and the value.
[[nodiscard]] Status Store(Manager& db, const std::string& name, const std::string& value);

}  // namespace settings

namespace library {

// The user's reading records as the menu shows them: each with its title
// (without the thumbnail) and every chapter the user read of it (store.h,
// FindLibraryWithReadChapters).
[[nodiscard]] Result<std::vector<Manga>> MenuRows(Manager& db, int64_t user_id);

// The title row with this id, thumbnail included; nullopt when there is none.
[[nodiscard]] Result<std::optional<MangaDefinition>> FindTitle(Manager& db, int64_t title_id);

// The title rows of `title_ids` (thumbnails included) in one statement, in
// SQLite's order; ids without a row are left out.
[[nodiscard]] Result<std::vector<MangaDefinition>> FindTitles(Manager& db,
                                                              std::span<const int64_t> title_ids);

// Only the title's thumbnail column, so that a number stored meanwhile is kept.
[[nodiscard]] Status SaveThumbnail(Manager& db, MangaDefinition& title);

// Only the title's newest chapter number (title.LastChapterNum), so that a
// thumbnail stored meanwhile is kept.
[[nodiscard]] Status SaveLastChapterNum(Manager& db, MangaDefinition& title);
// Only the title's name (title.Title), for the same reason.
[[nodiscard]] Status SaveTitleName(Manager& db, MangaDefinition& title);

// Removes the user's reading record with key `manga_id`; its chapters and
// its title stay. A record of another user, or none, is left alone (no error).
[[nodiscard]] Status DeleteTitle(Manager& db, int64_t user_id, int64_t manga_id);

// Puts a title the user follows on a site into the library: its title row
// (named `name`) when it has none, the user's reading record (first opened
// `now`) when there is none, and the site's reading status `status` (none
// when empty: a stored one is kept), in one transaction. True when the
// record is new, false when the title was in the library already.
[[nodiscard]] Result<bool> AddFollowed(Manager& db, int64_t user_id, int64_t title_id,
                                       const std::string& name, const std::string& status,
                                       int64_t now);

// The site's reading status of the title for the user, empty when none.
[[nodiscard]] Result<std::string> SiteStatus(Manager& db, int64_t user_id, int64_t title_id);
// Every stored site status of the user, by title id: one query for the menu.
[[nodiscard]] Result<std::map<int64_t, std::string>> SiteStatuses(Manager& db, int64_t user_id);

}  // namespace library

namespace reading {

// The chapter rows the user opened of the title.
[[nodiscard]] Result<std::vector<Chapter>> ReadChapters(Manager& db, int64_t user_id,
                                                        int64_t title_id);

// The user's reading record of the title, without associations; nullopt
// when the user never opened it.
[[nodiscard]] Result<std::optional<Manga>> FindReading(Manager& db, int64_t user_id,
                                                       int64_t title_id);

// One view of a chapter, as the reading flow records it.
struct View {
  User user;
  int64_t title_id = 0;    // ids in the tables (local ids for keyed sites)
  int64_t chapter_id = 0;  //
  std::string title;       // the title's name or slug
  // The site's own name of the title, in the language now chosen: replaces
  // a stored one that differs. Empty: the stored name is kept.
  std::string rename_title;
  std::string chapter;  // the chapter's name (slug)
  std::string number;
  std::string url;  // the chapter's sub-URL as opened
  int64_t now = 0;  // the view's time, whole seconds since the epoch
};

// Records the view: the title, the user's reading record and the chapter
// row are created when missing; the chapter's time stamp set to `now`, or
// to one second past every other chapter of the title the user read when
// that is later (the chapter viewed is the one read last). Only what the
// view adds or changes is written, all in one transaction. The caller keeps
// two views of one user from running at once.
[[nodiscard]] Status RecordView(Manager& db, const View& view);

// Stores chapters the site has marked read and the user never opened here
// (each row with its ChapterId, Url, Name, Number and TimeStampUnix; the
// user and title are set here), with the title row (named `name`) and the
// reading record made when missing, all in one transaction.
[[nodiscard]] Status AddSiteMarks(Manager& db, int64_t user_id, int64_t title_id,
                                  const std::string& name, std::vector<Chapter> chapters,
                                  int64_t now);

// Every chapter row of the user, of all titles, in one statement (the
// menu's furthest chapter of each title).
[[nodiscard]] Result<std::vector<Chapter>> AllReadChapters(Manager& db, int64_t user_id);

// Removes the user's chapter rows with these keys (marked unread), in one
// transaction; rows of another user are left alone.
[[nodiscard]] Status DeleteChapters(Manager& db, int64_t user_id, std::span<const int64_t> keys);

}  // namespace reading

}  // namespace inkloom::database
