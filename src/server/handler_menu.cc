// The library menu: one row per reading record of the session's user.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/repository.h"
#include "server/library.h"
#include "server/server.h"
#include "server/task_pool.h"
#include "view/views.h"

namespace inkloom::server {
namespace {

using Clock = std::chrono::steady_clock;

int64_t Millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// LoadThumbnail for every record, the ones that need the site in parallel.
// One fetch per title; other records of a title that failed fail alike.
// `buffered`: the records whose thumbnail the buffer held (thumbnails are
// never dropped from it), which need no second look.
std::vector<Result<LoadedThumbnail>> LoadMenuThumbnails(Server& srv,
                                                        std::vector<database::Manga>& mangas,
                                                        const std::vector<char>& buffered) {
  std::vector<std::optional<Result<LoadedThumbnail>>> out(mangas.size());
  std::unordered_map<int64_t, size_t> fetched_by;  // title id -> record that fetches it
  std::vector<size_t> fetch;
  for (size_t i = 0; i < mangas.size(); ++i) {
    const auto& def = mangas[i].Definition;
    if (buffered[i]) {
      out[i] = LoadedThumbnail{ImageStore::ThumbnailKey(def.Id), false};
      continue;
    }
    if (def.Thumbnail || srv.ImageBuffers.HasThumbnail(def.Id)) continue;
    if (fetched_by.emplace(def.Id, i).second) fetch.push_back(i);
  }
  if (!fetch.empty()) {
    std::vector<database::Manga*> titles;
    titles.reserve(fetch.size());
    for (size_t i : fetch) titles.push_back(&mangas[i]);
    auto loaded = srv.LoadThumbnails(titles);
    for (size_t k = 0; k < fetch.size(); ++k) out[fetch[k]] = std::move(loaded[k]);
  }
  std::vector<Result<LoadedThumbnail>> results;
  results.reserve(mangas.size());
  for (size_t i = 0; i < mangas.size(); ++i) {
    if (!out[i]) {
      auto it = fetched_by.find(mangas[i].Definition.Id);
      if (it != fetched_by.end() && !*out[it->second]) {
        out[i] = *out[it->second];
      } else {
        out[i] = srv.LoadThumbnail(mangas[i]);  // from the buffer or the record: no fetch
      }
    }
    results.push_back(std::move(*out[i]));
  }
  return results;
}

// Runs `task` on the task pool, counted by the library's ChapterRefresh so that
// WaitIdle sees it. When the pool refuses it the work is dropped: the
// numbers are asked for on a later view, a thumbnail is fetched again after
// a restart.
template <class Task>
void StartMenuTask(const std::shared_ptr<Server>& srv, Task task) {
  srv->Library().ChapterRefresh.TaskStarted();
  if (!TaskPool::Shared().Post([srv, task = std::move(task)]() mutable {
        task(*srv);
        srv->Library().ChapterRefresh.TaskEnded();
      }))
    srv->Library().ChapterRefresh.TaskEnded();
}

}  // namespace

void Server::HandleMenu(Response& w, Request& r) {
  auto tmpl = view::GetViewTemplate(view::View::Menu);
  if (!tmpl) AbortRequest(tmpl.error().message());
  auto session = getSessionFromCookie(w, r);
  if (!session) return;
  // Back at the library: the covers of search results and title pages go.
  library_.Covers.Drop(session->get());

  // The chapter just left is the one read last; past the wait the page
  // shows what is stored.
  (void)WaitViewsSaved((*session)->User.Id);
  // Query errors are not examined: the page shows what could be read.
  // Thumbnails are read from the file only for titles the buffer lacks: once
  // shown they stay in memory, and reading every blob again costs more than
  // the rest of the page.
  std::vector<database::Manga> mangas = database::library::MenuRows(DbMgr, (*session)->User.Id)
                                            .value_or(std::vector<database::Manga>{});
  const std::vector<char> buffered = library_.ReadMissingThumbnails(mangas);

  std::vector<view::MangaViewModel> rows(mangas.size());
  const auto rows_start = Clock::now();

  view::MenuViewModel model;
  model.Settings = StoredSettings.All();

  // Every thumbnail first, the missing ones fetched together; the total is
  // the wall time of that step. The downloaded ones are stored once the
  // page is on its way.
  const auto thumbnails_start = Clock::now();
  std::vector<Result<LoadedThumbnail>> thumbnails = LoadMenuThumbnails(*this, mangas, buffered);
  const auto thumbnails_total = Clock::now() - thumbnails_start;
  std::vector<database::MangaDefinition> downloaded;
  for (size_t i = 0; i < mangas.size(); ++i) {
    if (thumbnails[i] && thumbnails[i]->Downloaded) {
      const auto& def = mangas[i].Definition;
      downloaded.push_back({def.Id, def.Title, def.Thumbnail, ""});
    }
  }

  // The numbers come from the background check: the page waits for none.
  const Clock::duration chapters_total{};
  std::vector<database::Manga> due;  // numbers to refresh in the background
  std::vector<int64_t> title_ids;
  title_ids.reserve(mangas.size());
  for (const auto& m : mangas) title_ids.push_back(m.Definition.Id);
  const std::vector<provider::Provider*> sites = TitleSites(title_ids);
  for (size_t i = 0; i < mangas.size(); ++i) {
    database::Manga& m = mangas[i];
    view::MangaViewModel& row = rows[i];
    // Some sites' titles are stored as slugs (Bato's), others' under their names.
    row.Title = sites[i] && sites[i]->TitlesAreSlugs() ? DisplayTitle(m.Definition.Title)
                                                       : m.Definition.Title;
    if (!thumbnails[i]) {
      library_.FillRow(row, m, "");
      continue;
    }
    // The page never waits on the site: a title without a number yet shows
    // none, and the background check fills it in (at once for a title never
    // asked, else hourly).
    if (library_.ChapterRefresh.Claim(m.Definition.Id)) {
      database::Manga copy;
      copy.Id = m.Id;
      copy.MangaDefinitionId = m.MangaDefinitionId;
      copy.UserId = m.UserId;
      copy.Definition.Id = m.Definition.Id;
      copy.Definition.Title = m.Definition.Title;
      copy.Definition.LastChapterNum = m.Definition.LastChapterNum;
      due.push_back(std::move(copy));
    }
    library_.FillRow(row, m, thumbnails[i]->Key);
  }

  PrintLine(fmt::format("Loading Thumbnails took {} ms", Millis(thumbnails_total)));
  PrintLine(fmt::format("Loading latest Chapters took {} ms", Millis(chapters_total)));
  PrintLine(fmt::format("Creating Viewmodels took {} ms", Millis(Clock::now() - rows_start)));

  const auto sort_start = Clock::now();
  std::optional<std::string_view> order;
  if (auto it = model.Settings.find("order"); it != model.Settings.end()) order = it->second.Value;
  SortRows(rows, order);
  PrintLine(fmt::format("Sorting took {} ms", Millis(Clock::now() - sort_start)));

  model.Mangas = std::move(rows);
  // A notice is shown once (the end of a title reached by Next or Prev).
  (*session)->Update([&](SessionSlots& s) { std::swap(model.Notice, s.Notice); });
  // A view that could not be saved is told for as long as saving fails.
  if (std::string failed = views_.SaveNotice(); !failed.empty())
    model.Notice = model.Notice.empty() ? failed : failed + ". " + model.Notice;
  // The menu changes with every chapter read; Back must not show an old one.
  w.Header.Set("Cache-Control", "no-store");
  std::string page;
  auto rendered = view::Render(**tmpl, model, page);
  w.Write(page);  // what was rendered before a failure still goes out
  if (!rendered) PrintLine(rendered.error().message());

  if (auto self = weak_from_this().lock()) {
    if (!downloaded.empty()) {
      StartMenuTask(self, [defs = std::move(downloaded)](Server& srv) mutable {
        srv.Library().StoreThumbnails(defs);
      });
    }
    if (!due.empty()) {
      StartMenuTask(
          self, [due = std::move(due)](Server& srv) mutable { srv.Library().RefreshNumbers(due); });
    }
  } else {
    // Not shared (no background tasks possible): store in the request.
    library_.StoreThumbnails(downloaded);
  }
}

}  // namespace inkloom::server
