// The Updates page (chapters after the one read furthest in each title of
// the library, as the hourly newest-chapter check last listed them, newest
// first) and the History page (chapters opened, newest first). Each row is
// one click from its chapter.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "database/manager.h"
#include "database/records.h"
#include "provider/provider.h"
#include "server/chapter_lists.h"
#include "view/viewmodels.h"
#include "web/http.h"

namespace inkloom::server::activity {

// A title of the user's library as the pages name it.
struct LibraryTitle {
  int64_t id = 0;
  std::string name;
  std::string source;  // "Bato", "MangaDex"; "" unknown
};

// The rows of the Updates page: per title, the listed chapters after the
// one read furthest (titles with nothing read have none), newest first by
// date, then by list order, at most `limit`.
[[nodiscard]] std::vector<view::ChapterRowViewModel> UpdateRows(
    std::span<const LibraryTitle> titles, std::span<const database::Chapter> read,
    const ChapterLists& lists, size_t limit);

// The rows of the History page: the chapters read, the one read last first,
// at most `limit`.
[[nodiscard]] std::vector<view::ChapterRowViewModel> HistoryRows(
    std::span<const LibraryTitle> titles, std::vector<database::Chapter> read, size_t limit);

// The sites of title ids (Server::TitleSites).
using TitleSitesFn = std::function<std::vector<provider::Provider*>(std::span<const int64_t>)>;

// "GET /updates" and "GET /history".
void HandleUpdates(web::Response& w, web::Request& r, const database::User& user,
                   database::Manager& db, const ChapterLists& lists,
                   const TitleSitesFn& title_sites, const std::string& theme);
void HandleHistory(web::Response& w, web::Request& r, const database::User& user,
                   database::Manager& db, const TitleSitesFn& title_sites,
                   const std::string& theme);

}  // namespace inkloom::server::activity
