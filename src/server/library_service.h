// The library's state and work: the menu's rows, the newest-number refresh
// and the covers of the pages for finding titles.
//
//   Library lib{db, images, settings, [&](int64_t id) { return TitleSite(id); }};
//   auto buffered = lib.ReadMissingThumbnails(mangas);
//   lib.FillRow(row, manga, key);
//   if (lib.ChapterRefresh.Claim(id)) ... lib.RefreshNumbers(due) in the background;
//
// One lives in the Server. Thread-safe: it holds no lock of its own. Each of
// its three stores guards its own state with its own lock (RefreshSchedule:
// the schedule and its task count; ChapterLists: the lists; CoverStore: the
// pages and their bytes), and none of them is held while another is taken
// or while a site is asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "database/manager.h"
#include "database/records.h"
#include "provider/provider.h"
#include "server/chapter_lists.h"
#include "server/chapter_refresh.h"
#include "server/covers.h"
#include "server/image_store.h"
#include "server/settings.h"
#include "view/viewmodels.h"

namespace inkloom::server {

// The site of a title record and the title's reference there.
struct SiteTitle {
  provider::Provider* site = nullptr;
  std::string ref;
};

class Library {
 public:
  // The site of a title id in the tables (Server::TitleSite).
  using TitleSiteFn = std::function<Result<SiteTitle>(int64_t title_id)>;

  // Each reference outlives the library.
  Library(database::Manager& db, ImageStore& images, Settings& settings, TitleSiteFn title_site);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Which titles' numbers the menu refreshes in the background, at most
  // once an hour each, and its running tasks. Thread-safe.
  RefreshSchedule ChapterRefresh;
  // The chapter lists the newest-number check and title pages learned, for
  // the menu's unread counts. Thread-safe.
  ChapterLists TitleChapters;
  // Covers of each session's current title or results page (covers.h).
  CoverStore Covers;

  // Asks the site for the title's newest chapter number and sets
  // manga.Definition.LastChapterNum; true when it changed. Prints
  // "Updating Manga: <title>". Takes no lock.
  [[nodiscard]] Result<bool> UpdateLatestAvailableChapter(database::Manga& manga);

  // Fills Definition.Thumbnail from the file for the records whose thumbnail
  // is not in the image store. A failed read leaves it absent: LoadThumbnail
  // then fetches it from the site. Returns, per record, whether the store
  // held it.
  [[nodiscard]] std::vector<char> ReadMissingThumbnails(std::vector<database::Manga>& mangas);

  // The menu row of a record, but for its title text.
  void FillRow(view::MangaViewModel& row, const database::Manga& m,
               std::string thumbnail_key) const;
  // What the menu sorts rows by and shows without a look at the title's
  // chapter list or thumbnail: all of FillRow but the unread count and the
  // thumbnail key.
  void FillRowFields(view::MangaViewModel& row, const database::Manga& m) const;

  // Stores thumbnails downloaded by a menu view. Only the thumbnail's column
  // is written, so that a number stored meanwhile is kept.
  void StoreThumbnails(std::vector<database::MangaDefinition>& defs);

  // Asks the site for the newest chapter numbers of `due` and stores the
  // ones that changed. Only the number's column is written, so that a
  // thumbnail stored meanwhile is kept.
  void RefreshNumbers(std::vector<database::Manga>& due);
  // The number of a title just read, asked at once and at the user's pace
  // (not as background work): the menu the reader returns to shows it, and
  // the reading has the title's chapters in memory already, so it costs the
  // site a request or two, like a prefetch. Stores it as RefreshNumbers does.
  void CheckTitleRead(database::Manga& m);
  // Names `titles` as their sites name them under `choices`, many titles a
  // request, as background work; stores the names that changed. Titles of
  // sites whose records keep a slug, or that cannot name many at once, keep
  // theirs.
  void RenameTitles(std::vector<database::Manga>& titles, const provider::ReadingChoices& choices);
  // The program ends: refreshes under way leave the titles not asked yet
  // (each waits for the site's budget, so a big library would hold the end).
  void StopRefresh() { stop_refresh_ = true; }

 private:
  std::atomic<bool> stop_refresh_{false};
  database::Manager& db_;
  ImageStore& images_;
  Settings& settings_;
  const TitleSiteFn title_site_;
};

}  // namespace inkloom::server
