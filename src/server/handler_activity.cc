/*
 * Builds two pages that list chapters across a user's whole library: those newer than the furthest
 * one read, and those already read, latest first. Each handler loads the user's titles and read
 * records, joins them by title id into rows, and renders them through one shared template. A
 * database read that fails counts as an empty list, so the page still renders. The row builders
 * touch neither the database nor the response.
 */
#include "server/handler_activity.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "database/repository.h"
#include "database/title_names.h"
#include "server/library.h"
#include "server/progress.h"
#include "view/views.h"

namespace inkloom::server::activity {
namespace {

// Rows the pages show at most: a library of thousands of titles lists
// more than anyone reads down to.
constexpr size_t kMaxRows = 300;

// Gives the user's titles in the order of the menu rows, each with the name to show and the name
// of its site, which is empty when no site is found.
std::vector<LibraryTitle> Titles(database::Manager& db, int64_t user_id,
                                 const TitleSitesFn& title_sites) {
  std::vector<database::Manga> mangas =
      database::library::MenuRows(db, user_id).value_or(std::vector<database::Manga>{});
  std::vector<int64_t> ids;
  ids.reserve(mangas.size());
  for (const auto& m : mangas) ids.push_back(m.Definition.Id);
  const std::vector<provider::Provider*> sites = title_sites(ids);
  const std::map<int64_t, std::string> names =
      database::TitleNames(db, ids).value_or(std::map<int64_t, std::string>{});
  std::vector<LibraryTitle> out;
  out.reserve(mangas.size());
  for (size_t i = 0; i < mangas.size(); ++i) {
    const auto& def = mangas[i].Definition;
    // Sites are matched to titles by position, so ids must keep the order of mangas. A shorter
    // answer leaves the remaining titles without a site.
    provider::Provider* site = i < sites.size() ? sites[i] : nullptr;
    LibraryTitle t{def.Id, def.Title, site ? std::string(site->Name()) : std::string()};
    // A name from the database comes first, then a readable form of the title where the site's
    // titles are slugs; otherwise the title stays as stored.
    if (auto n = names.find(def.Id); n != names.end()) {
      t.name = n->second;
    } else if (site && site->TitlesAreSlugs()) {
      t.name = DisplayTitle(def.Title);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The page is written even when rendering fails, with whatever the template produced until then,
// and the failure goes to the log.
void Render(web::Response& w, view::TitleViewModel& model) {
  w.Header.Set("Cache-Control", "no-store");
  std::string page;
  auto rendered = view::Render(view::GetActivityTemplate(), model, page);
  w.Write(page);
  if (!rendered) PrintLine(rendered.error().message());
}

}  // namespace

// Collects the new chapters of every title before sorting, because the newest may belong to the
// last title; cutting at the limit earlier could lose them.
std::vector<view::ChapterRowViewModel> UpdateRows(std::span<const LibraryTitle> titles,
                                                  std::span<const database::Chapter> read,
                                                  const ChapterLists& lists, size_t limit) {
  std::unordered_map<int64_t, std::vector<database::Chapter>> by_title;
  for (const auto& c : read) by_title[c.MangaId].push_back(c);
  struct Found {
    std::string date;
    size_t order;  // the title's place, then the list's (newest first)
    view::ChapterRowViewModel row;
  };
  std::vector<Found> found;
  size_t order = 0;
  for (const LibraryTitle& t : titles) {
    auto list = lists.Find(t.id);
    auto it = by_title.find(t.id);
    // A title with no list yet, or with nothing read, has no point to count new chapters from and
    // adds no rows.
    if (!list || it == by_title.end()) continue;
    const database::Chapter* at = FurthestRead(it->second, list.get());
    const std::optional<size_t> after = at ? NewChapters(*list, *at) : std::nullopt;
    if (!after) continue;
    // The list runs newest first, so the count of new chapters is also where they end: a count of
    // 3 takes indexes 0, 1 and 2. The second bound keeps a larger count inside the list.
    for (size_t i = 0; i < *after && i < list->size(); ++i) {
      const ListedChapter& e = (*list)[i];
      view::ChapterRowViewModel row;
      row.Number = ChapterLabel(e.number, e.volume);
      row.Title = t.name;
      row.Group = t.source;
      row.Date = e.date;
      row.Url = e.ref;
      // The counter runs on across titles, so no two rows share a place and equal dates always
      // sort the same way.
      found.push_back({e.date, order++, std::move(row)});
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.date != b.date) return a.date > b.date;  // ISO dates; unknown ("") last
    return a.order < b.order;
  });
  std::vector<view::ChapterRowViewModel> rows;
  for (auto& f : found) {
    // The rows are sorted by now, so the limit drops the oldest and the undated ones.
    if (rows.size() == limit) break;
    rows.push_back(std::move(f.row));
  }
  return rows;
}

// Takes the records by value because it sorts them in place.
std::vector<view::ChapterRowViewModel> HistoryRows(std::span<const LibraryTitle> titles,
                                                   std::vector<database::Chapter> read,
                                                   size_t limit) {
  std::unordered_map<int64_t, const LibraryTitle*> by_id;
  // The map points into titles, which must stay unchanged until the rows are built; the rows copy
  // the strings they need.
  for (const auto& t : titles) by_id.emplace(t.id, &t);
  std::sort(read.begin(), read.end(), [](const database::Chapter& a, const database::Chapter& b) {
    // Records stamped in the same second fall back to the higher id first, which keeps the order
    // fixed.
    return a.TimeStampUnix != b.TimeStampUnix ? a.TimeStampUnix > b.TimeStampUnix : a.Id > b.Id;
  });
  std::vector<view::ChapterRowViewModel> rows;
  for (const auto& c : read) {
    // The limit counts rows kept, not records looked at: with a limit of 2 and a first record that
    // is skipped, the second and third still show.
    if (rows.size() == limit) break;
    auto t = by_id.find(c.MangaId);
    if (t == by_id.end() || c.Url.empty()) continue;  // a title no longer in the library
    view::ChapterRowViewModel row;
    row.Number = ChapterLabel(c.Number);
    row.Title = t->second->name;
    row.Group = t->second->source;
    row.Date = FormatLastTime(c.TimeStampUnix);
    row.Url = c.Url;
    rows.push_back(std::move(row));
  }
  return rows;
}

void HandleUpdates(web::Response& w, web::Request&, const database::User& user,
                   database::Manager& db, const ChapterLists& lists,
                   const TitleSitesFn& title_sites, const std::string& theme) {
  const std::vector<LibraryTitle> titles = Titles(db, user.Id, title_sites);
  const std::vector<database::Chapter> read =
      database::reading::AllReadChapters(db, user.Id).value_or(std::vector<database::Chapter>{});
  view::TitleViewModel model;
  model.Theme = theme;
  model.Title = "Updates";
  model.Chapters = UpdateRows(titles, read, lists, kMaxRows);
  if (model.Chapters.empty())
    model.Notice =
        "No new chapters. The library checks each title for new chapters once an hour; new "
        "ones after the chapter you have read furthest show here.";
  Render(w, model);
}

void HandleHistory(web::Response& w, web::Request&, const database::User& user,
                   database::Manager& db, const TitleSitesFn& title_sites,
                   const std::string& theme) {
  const std::vector<LibraryTitle> titles = Titles(db, user.Id, title_sites);
  std::vector<database::Chapter> read =
      database::reading::AllReadChapters(db, user.Id).value_or(std::vector<database::Chapter>{});
  view::TitleViewModel model;
  model.Theme = theme;
  model.Title = "History";
  model.Chapters = HistoryRows(titles, std::move(read), kMaxRows);
  if (model.Chapters.empty()) model.Notice = "No chapters read yet.";
  Render(w, model);
}

}  // namespace inkloom::server::activity
