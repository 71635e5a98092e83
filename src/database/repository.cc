/*
 * Carries out the settings, library and reading operations on top of the store's generic find,
 * save, update and delete calls. FindFirst lookups treat kRecordNotFound as an ordinary answer (an
 * empty result, nothing to delete or a row to create) and pass other errors on. Operations that
 * may write several rows read first, work out what is missing or changed, then open one WriteTx,
 * write and commit, so the rows are stored together. Title rows are looked up by title id alone,
 * while reading records, chapters and statuses also carry a user id.
 */
#include "database/repository.h"

#include <algorithm>
#include <climits>

#include "database/store.h"

namespace inkloom::database {

namespace settings {

Result<std::vector<Setting>> All(Manager& db) {
  std::vector<Setting> out;
  if (auto st = FindAll(db, out, {}); !st) return std::unexpected(st.error());
  return out;
}

// The first store of a name also sets its Default; later ones update the value column alone.
// Storing "light" and then "dark" leaves Value "dark" and Default "light".
Status Store(Manager& db, const std::string& name, const std::string& value) {
  Setting setting;
  auto found = FindFirst(db, setting, {{"name = ?", {Value(name)}}});
  if (!found && found.error().Is(kRecordNotFound)) {
    setting = Setting{name, value, value};
    return SaveRecord(db, setting);
  }
  if (!found) return std::unexpected(found.error());
  return UpdateColumn(db, setting, "value", Value(value));
}

}  // namespace settings

namespace library {

Result<std::vector<Manga>> MenuRows(Manager& db, int64_t user_id) {
  std::vector<Manga> rows;
  if (auto st = FindLibraryWithReadChapters(db, user_id, rows); !st)
    return std::unexpected(st.error());
  return rows;
}

// A title that is not stored gives an empty optional, so callers can tell it from a failed read.
Result<std::optional<MangaDefinition>> FindTitle(Manager& db, int64_t title_id) {
  MangaDefinition def;
  auto st = FindFirst(db, def, {Condition::Key(title_id)});
  if (st) return def;
  if (st.error().Is(kRecordNotFound)) return std::nullopt;
  return std::unexpected(st.error());
}

// Ids without a row are simply absent from the result, and no order is requested: match the rows
// by Id, not by position in title_ids.
Result<std::vector<MangaDefinition>> FindTitles(Manager& db, std::span<const int64_t> title_ids) {
  std::vector<MangaDefinition> defs;
  if (title_ids.empty()) return defs;
  std::string in = "`manga_definitions`.`id` IN (";
  std::vector<Value> args;
  // One placeholder per id, with args in step: three ids give "IN (?,?,?)" and three bound values.
  for (size_t i = 0; i < title_ids.size(); ++i) {
    in += i == 0 ? "?" : ",?";
    args.emplace_back(title_ids[i]);
  }
  in += ")";
  if (auto st = FindAll(db, defs, {{in, std::move(args)}}); !st) return std::unexpected(st.error());
  return defs;
}

// Writes this one column, so a title object read earlier cannot overwrite other columns that
// changed since.
Status SaveThumbnail(Manager& db, MangaDefinition& title) {
  return UpdateColumn(db, title, "thumbnail", Blob{title.Thumbnail});
}

Status SaveLastChapterNum(Manager& db, MangaDefinition& title) {
  return UpdateColumn(db, title, "last_chapter_num", Value(title.LastChapterNum));
}

Status SaveTitleName(Manager& db, MangaDefinition& title) {
  return UpdateColumn(db, title, "title", Value(title.Title));
}

// manga_id is the key of the reading record, not the title id. Requiring user_id as well makes
// another user's record look missing, and a missing record counts as success with nothing deleted.
Status DeleteTitle(Manager& db, int64_t user_id, int64_t manga_id) {
  Manga manga;
  auto found = FindFirst(db, manga, {Condition::Key(Value(manga_id)), {"user_id = ?", {user_id}}});
  if (!found) return found.error().Is(kRecordNotFound) ? Status{} : found;
  return DeleteByKey<Manga>(db, Value(manga.Id));
}

namespace {

// What a title needs before it is in the user's library: its title row and
// the user's reading record, each when missing (read before any write, as
// WriteTx wants).
struct Missing {
  std::optional<MangaDefinition> title;
  std::optional<Manga> reading;
};

// Only reads. A field of the result is set just when its row was not found, so two empty fields
// mean there is nothing to add.
Result<Missing> FindMissing(Manager& db, int64_t user_id, int64_t title_id, const std::string& name,
                            int64_t now) {
  Missing out;
  MangaDefinition def;
  if (auto st = FindFirst(db, def, {Condition::Key(title_id)}); !st) {
    if (!st.error().Is(kRecordNotFound)) return std::unexpected(st.error());
    def = MangaDefinition{title_id, name, std::nullopt, ""};
    out.title = def;
  }
  Manga manga;
  if (auto st = FindFirst(db, manga,
                          {{"user_id = ?", {user_id}}, {"manga_definition_id = ?", {title_id}}});
      !st) {
    if (!st.error().Is(kRecordNotFound)) return std::unexpected(st.error());
    manga = Manga{};
    manga.MangaDefinitionId = title_id;
    // def is either the stored title or the one built above, so the new record carries its
    // definition in both cases.
    manga.Definition = def;
    manga.UserId = user_id;
    manga.TimeStampUnix = now;
    out.reading = std::move(manga);
  }
  return out;
}

// Saves the title before the reading record that refers to it. The commit is left to the caller,
// who may add more writes to the same transaction.
Status SaveMissing(WriteTx& tx, Missing& missing) {
  if (missing.title) {
    if (auto st = SaveRecord(tx, *missing.title); !st) return st;
  }
  if (missing.reading) {
    if (auto st = SaveRecord(tx, *missing.reading); !st) return st;
  }
  return {};
}

Result<std::optional<ReadingStatus>> FindStatus(Manager& db, int64_t user_id, int64_t title_id) {
  ReadingStatus found;
  auto st =
      FindFirst(db, found, {{"user_id = ?", {user_id}}, {"manga_definition_id = ?", {title_id}}});
  if (st) return found;
  if (st.error().Is(kRecordNotFound)) return std::nullopt;
  return std::unexpected(st.error());
}

}  // namespace

// The result is true only when a reading record was added. Changing a followed title from
// "reading" to "on_hold" writes the status and still returns false.
Result<bool> AddFollowed(Manager& db, int64_t user_id, int64_t title_id, const std::string& name,
                         const std::string& status, int64_t now) {
  auto missing = FindMissing(db, user_id, title_id, name, now);
  if (!missing) return std::unexpected(missing.error());
  auto stored = FindStatus(db, user_id, title_id);
  if (!stored) return std::unexpected(stored.error());
  // An empty status means none was given and leaves a stored one alone; an equal one needs no
  // write.
  const bool status_changes = !status.empty() && (!*stored || (*stored)->Status != status);
  if (!missing->reading && !status_changes) return false;
  auto tx = WriteTx::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = SaveMissing(*tx, *missing); !st) return std::unexpected(st.error());
  if (status_changes) {
    // Starting from the stored row keeps its Id, so the save applies to that row and not to a
    // second one for the same user and title.
    ReadingStatus row = stored->value_or(
        ReadingStatus{.UserId = user_id, .MangaDefinitionId = title_id, .Status = {}});
    row.Status = status;
    if (auto st = SaveRecord(*tx, row); !st) return std::unexpected(st.error());
  }
  if (auto st = tx->Commit(); !st) return std::unexpected(st.error());
  // SaveMissing leaves the optional filled, so it still tells after the commit whether a record
  // was added.
  return missing->reading.has_value();
}

// A title without a stored status gives an empty string, not an error.
Result<std::string> SiteStatus(Manager& db, int64_t user_id, int64_t title_id) {
  auto stored = FindStatus(db, user_id, title_id);
  if (!stored) return std::unexpected(stored.error());
  return *stored ? (*stored)->Status : std::string{};
}

Result<std::map<int64_t, std::string>> SiteStatuses(Manager& db, int64_t user_id) {
  std::vector<ReadingStatus> rows;
  if (auto st = FindAll(db, rows, {{"user_id = ?", {user_id}}}); !st)
    return std::unexpected(st.error());
  std::map<int64_t, std::string> out;
  // Keyed by title id. There is one row per user and title, so no entry replaces another.
  for (auto& row : rows) out[row.MangaDefinitionId] = std::move(row.Status);
  return out;
}

}  // namespace library

namespace reading {

// A chapter's manga_id column holds the title id, as RecordView and AddSiteMarks store it, not the
// key of the user's Manga record.
Result<std::vector<Chapter>> ReadChapters(Manager& db, int64_t user_id, int64_t title_id) {
  std::vector<Chapter> read;
  if (auto st = FindAll(db, read, {{"user_id = ?", {user_id}}, {"manga_id = ?", {title_id}}}); !st)
    return std::unexpected(st.error());
  return read;
}

Result<std::optional<Manga>> FindReading(Manager& db, int64_t user_id, int64_t title_id) {
  Manga found;
  auto st =
      FindFirst(db, found, {{"user_id = ?", {user_id}}, {"manga_definition_id = ?", {title_id}}});
  if (st) return found;
  if (st.error().Is(kRecordNotFound)) return std::nullopt;
  return std::unexpected(st.error());
}

namespace {

// The time stamp a view of the chapter stores. Stamps are whole seconds and
// the chapter read last is the one with the greatest stamp: a view in the
// same second as the title's newest stamp of another chapter (or, after a
// clock step back, before it) takes the second after it, so that it still
// counts as read last. A failed read stores `now`.
int64_t ViewTime(Manager& db, const View& view) {
  auto read = ReadChapters(db, view.user.Id, view.title_id);
  if (!read) return view.now;
  // With no other chapter read, this lowest value lets view.now through unchanged.
  int64_t newest_other = INT64_MIN;
  for (const auto& c : *read)
    if (c.ChapterId != view.chapter_id) newest_other = std::max(newest_other, c.TimeStampUnix);
  // If another chapter has stamp 1000, a view at 1000 stores 1001 and a view at 1005 stores 1005.
  // The viewed chapter's own old stamp was left out above, so reopening it does not push the time
  // forward.
  return view.now > newest_other ? view.now : newest_other + 1;
}

}  // namespace

// Stores one opened chapter: the title and the reading record are added if missing, and the
// chapter is added or gets a new stamp. An error before the commit returns at once, leaving the
// transaction uncommitted.
Status RecordView(Manager& db, const View& view) {
  const int64_t user_id = view.user.Id;
  // Everything is read before the transaction begins (see WriteTx).
  bool new_def = false, rename = false;
  MangaDefinition def;
  if (auto st = FindFirst(db, def, {Condition::Key(view.title_id)}); !st) {
    // Any other failure: saving would add rows under new keys. Skip this view.
    if (!st.error().Is(kRecordNotFound)) return std::unexpected(st.error());
    def = MangaDefinition{view.title_id, view.title, std::nullopt, ""};
    new_def = true;
  } else {
    // Only a stored title can be renamed; a new row takes view.title. An empty rename_title asks
    // for no change.
    rename = !view.rename_title.empty() && view.rename_title != def.Title;
  }

  Manga manga;
  bool new_manga = false;
  if (auto st = FindFirst(
          db, manga, {{"user_id = ?", {user_id}}, {"manga_definition_id = ?", {view.title_id}}});
      !st) {
    if (!st.error().Is(kRecordNotFound)) return std::unexpected(st.error());
    manga = Manga{};
    manga.MangaDefinitionId = def.Id;
    manga.Definition = def;
    manga.UserId = user_id;
    manga.User = view.user;
    manga.TimeStampUnix = view.now;
    new_manga = true;
  }

  Chapter chapter;
  const auto found =
      FindFirst(db, chapter, {{"user_id = ?", {user_id}}, {"chapter_id = ?", {view.chapter_id}}});
  if (!found && !found.error().Is(kRecordNotFound)) return std::unexpected(found.error());
  // ViewTime queries the store too, so it has to run before Begin. The same stamp serves a new
  // chapter and a reopened one.
  const int64_t stamp = ViewTime(db, view);

  // Only what this view adds or changes is written: the menu stores a
  // title's thumbnail and newest chapter number in the background, and a
  // whole row read here and written back would undo what it stored meanwhile.
  auto tx = WriteTx::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (rename) {
    if (auto st = UpdateColumn(*tx, def, "title", Value(view.rename_title)); !st) return st;
  }
  if (new_def) {
    if (auto st = SaveRecord(*tx, def); !st) return st;
  }
  if (new_manga) {
    if (auto st = SaveRecord(*tx, manga); !st) return st;
  }
  if (!found) {
    chapter = Chapter{};
    chapter.ChapterId = view.chapter_id;
    chapter.Url = view.url;
    chapter.Name = view.chapter;
    chapter.Number = view.number;
    chapter.TimeStampUnix = stamp;
    chapter.MangaId = view.title_id;
    chapter.UserId = user_id;
    if (auto st = SaveRecord(*tx, chapter); !st) return st;
  } else if (auto st = UpdateColumn(*tx, chapter, "time_stamp_unix", Value(stamp)); !st) {
    return st;
  }
  return tx->Commit();
}

// Takes the chapters by value because it sets the title and user on each. Their time stamps are
// saved as passed; now is used only for a reading record that has to be created.
Status AddSiteMarks(Manager& db, int64_t user_id, int64_t title_id, const std::string& name,
                    std::vector<Chapter> chapters, int64_t now) {
  // Without chapters neither the title nor a reading record is added.
  if (chapters.empty()) return {};
  auto missing = library::FindMissing(db, user_id, title_id, name, now);
  if (!missing) return std::unexpected(missing.error());
  auto tx = WriteTx::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = library::SaveMissing(*tx, *missing); !st) return st;
  for (Chapter& c : chapters) {
    c.MangaId = title_id;
    c.UserId = user_id;
    if (auto st = SaveRecord(*tx, c); !st) return st;
  }
  return tx->Commit();
}

Result<std::vector<Chapter>> AllReadChapters(Manager& db, int64_t user_id) {
  std::vector<Chapter> read;
  if (auto st = FindAll(db, read, {{"user_id = ?", {user_id}}}); !st)
    return std::unexpected(st.error());
  return read;
}

// The keys are chapter row Ids, not the site's chapter ids. Given 4, 5 and 9 where 5 belongs to
// another user, it deletes 4 and 9 in one transaction and reports success.
Status DeleteChapters(Manager& db, int64_t user_id, std::span<const int64_t> keys) {
  if (keys.empty()) return {};
  // Read before the transaction begins (see WriteTx): only this user's rows.
  std::vector<int64_t> own;
  for (int64_t key : keys) {
    Chapter c;
    auto found = FindFirst(db, c, {Condition::Key(Value(key)), {"user_id = ?", {user_id}}});
    if (found) {
      own.push_back(c.Id);
    } else if (!found.error().Is(kRecordNotFound)) {
      return found;
    }
  }
  // Nothing of this user's was found, so no transaction is opened.
  if (own.empty()) return {};
  auto tx = WriteTx::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  for (int64_t key : own)
    if (auto st = DeleteByKey<Chapter>(*tx, Value(key)); !st) return st;
  return tx->Commit();
}

}  // namespace reading

}  // namespace inkloom::database
