// The library menu: one row per reading record of the session's user.
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/repository.h"
#include "database/title_names.h"
#include "server/handler_downloads.h"
#include "server/library.h"
#include "server/menu_page.h"
#include "server/progress.h"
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
std::vector<Result<LoadedThumbnail>> LoadMenuThumbnails(const MenuServices& srv,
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
    if (def.Thumbnail || srv.images.HasThumbnail(def.Id)) continue;
    if (fetched_by.emplace(def.Id, i).second) fetch.push_back(i);
  }
  if (!fetch.empty()) {
    std::vector<database::Manga*> titles;
    titles.reserve(fetch.size());
    for (size_t i : fetch) titles.push_back(&mangas[i]);
    auto loaded = srv.load_thumbnails(titles);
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
        out[i] = srv.load_thumbnail(mangas[i]);  // from the buffer or the record: no fetch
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

// The rows a menu page shows, and what narrows them: "/?filter=moon&page=2".
constexpr size_t kMenuPageSize = 100;

struct MenuQuery {
  std::string filter;  // blanks at the ends dropped; "" shows every row
  size_t page = 1;     // from 1
};

MenuQuery ReadMenuQuery(const Request& r) {
  MenuQuery q;
  const auto values = ParseQuery(r.RawQuery);
  if (auto it = values.find("filter"); it != values.end()) {
    std::string_view f = it->second;
    while (!f.empty() && (f.front() == ' ' || f.front() == '\t')) f.remove_prefix(1);
    while (!f.empty() && (f.back() == ' ' || f.back() == '\t')) f.remove_suffix(1);
    q.filter = std::string(f.substr(0, 200));
  }
  if (auto it = values.find("page"); it != values.end()) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
    if (ec == std::errc() && end == it->second.data() + it->second.size() && n > 0) q.page = n;
  }
  return q;
}

// Whether `text` holds `needle`, ASCII letters compared without case (other
// bytes as they are, so any script matches itself).
bool ContainsFolded(std::string_view text, std::string_view needle) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [&](char a, char b) {
           return fold(static_cast<unsigned char>(a)) == fold(static_cast<unsigned char>(b));
         }) != text.end();
}

struct MenuPage {
  size_t number = 1, pages = 1;  // from 1; a page past the last shows the last
  size_t begin = 0, end = 0;     // the rows it shows
  size_t total = 0;
};

MenuPage PageOf(size_t rows, size_t asked) {
  MenuPage p;
  p.total = rows;
  p.pages = std::max<size_t>(1, (rows + kMenuPageSize - 1) / kMenuPageSize);
  p.number = std::min(asked, p.pages);
  p.begin = (p.number - 1) * kMenuPageSize;
  p.end = std::min(rows, p.begin + kMenuPageSize);
  return p;
}

// A query value percent-encoded (letters, digits and -._~ kept).
std::string EscapeQueryValue(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The address of a page of the menu, without the leading "/" (the page adds it).
std::string MenuAddress(const MenuQuery& q, size_t page) {
  std::string out;
  std::string sep = "?";
  if (!q.filter.empty()) {
    out = "?filter=" + EscapeQueryValue(q.filter);
    sep = "&";
  }
  // Never "": the page shows a link only where there is an address.
  if (page > 1 || out.empty()) out += fmt::format("{}page={}", sep, page);
  return out;
}

// The filter box's text and, past one page, where the other pages are.
void FillPaging(view::MenuViewModel& model, const MenuQuery& q, const MenuPage& p) {
  model.Filter = q.filter;
  if (p.pages <= 1 && q.filter.empty()) return;
  model.Showing = p.total == 0 ? std::string("No titles match")
                               : fmt::format("Titles {}-{} of {}", p.begin + 1, p.end, p.total);
  if (p.number > 1) model.PrevUrl = MenuAddress(q, p.number - 1);
  if (p.number < p.pages) model.NextUrl = MenuAddress(q, p.number + 1);
}

}  // namespace

void Server::WatchSavedViews() {
  views_.OnSaved([weak = weak_from_this()](int64_t title_id) {
    auto self = weak.lock();
    if (!self || !self->library_.ChapterRefresh.Claim(title_id)) return;
    const int64_t ids[] = {title_id};
    auto found = database::library::FindTitles(self->DbMgr, ids);
    if (!found || found->empty()) return;
    database::Manga m;
    m.Definition.Id = title_id;
    m.Definition.Title = std::move(found->front().Title);
    m.Definition.LastChapterNum = std::move(found->front().LastChapterNum);
    StartMenuTask(self,
                  [m = std::move(m)](Server& srv) mutable { srv.Library().CheckTitleRead(m); });
  });
}

MenuServices Server::MenuPage() {
  return MenuServices{
      .db = DbMgr,
      .settings = StoredSettings,
      .views = views_,
      .library = library_,
      .images = ImageBuffers,
      .downloads = Downloads(),
      .title_sites = [this](std::span<const int64_t> ids) { return TitleSites(ids); },
      .load_thumbnail = [this](database::Manga& m) { return LoadThumbnail(m); },
      .load_thumbnails =
          [this](std::span<database::Manga* const> ms) { return LoadThumbnails(ms); },
      .start =
          [weak = weak_from_this()](std::function<void(server::Library&)> task) {
            auto self = weak.lock();
            if (!self) return false;  // not shared: no task may outlive the request
            StartMenuTask(self, [task = std::move(task)](Server& srv) { task(srv.Library()); });
            return true;
          },
  };
}

void Server::WatchNameChoices() {
  StoredSettings.OnChange([weak = weak_from_this()](const std::string& name) {
    // The names the library shows follow the choice without a title page
    // per title: the sites are asked in the background, many a request.
    if (name != "english" && name != "language") return;
    auto self = weak.lock();
    if (!self) return;
    StartMenuTask(self, [](Server& srv) {
      auto titles = database::library::MenuRows(srv.DbMgr, LocalUser().Id);
      if (titles) srv.Library().RenameTitles(*titles, srv.Choices());
    });
  });
}

void HandleMenu(Response& w, Request& r, UserSession& session, const MenuServices& services) {
  auto tmpl = view::GetViewTemplate(view::View::Menu);
  if (!tmpl) AbortRequest(tmpl.error().message());
  Library& library = services.library;
  database::Manager& db = services.db;
  const int64_t user_id = session.User.Id;
  // Back at the library: the covers of search results and title pages go.
  library.Covers.Drop(&session);

  // The chapter just left is the one read last; past the wait the page
  // shows what is stored.
  (void)services.views.WaitSaved(user_id, Server::kViewSaveWait);
  // Query errors are not examined: the page shows what could be read.
  // Thumbnails are read from the file only for titles the buffer lacks: once
  // shown they stay in memory, and reading every blob again costs more than
  // the rest of the page.
  // With every chapter read of each title, for the one read furthest.
  std::vector<database::Manga> mangas =
      database::library::MenuRows(db, user_id).value_or(std::vector<database::Manga>{});
  const MenuQuery query = ReadMenuQuery(r);

  std::vector<view::MangaViewModel> rows(mangas.size());
  const auto rows_start = Clock::now();

  view::MenuViewModel model;
  model.Settings = services.settings.All();

  // Every row is filled from its record (sorting and the filter see all of
  // them); thumbnails and unread counts only for the page's rows, so that a
  // library of thousands costs little more than a page of them.
  std::vector<int64_t> title_ids;
  title_ids.reserve(mangas.size());
  for (const auto& m : mangas) title_ids.push_back(m.Definition.Id);
  const std::vector<provider::Provider*> sites = services.title_sites(title_ids);
  const auto statuses =
      database::library::SiteStatuses(db, user_id).value_or(std::map<int64_t, std::string>{});
  // The names the sites' pages gave titles whose records keep a slug.
  const std::map<int64_t, std::string> names =
      database::TitleNames(db, title_ids).value_or(std::map<int64_t, std::string>{});
  std::unordered_map<int64_t, size_t> record_of;  // row ID -> index in mangas
  record_of.reserve(mangas.size());
  for (size_t i = 0; i < mangas.size(); ++i) {
    const database::Manga& m = mangas[i];
    view::MangaViewModel& row = rows[i];
    // Some sites' titles are stored as slugs (Bato's), others' under their names.
    row.Title = sites[i] && sites[i]->TitlesAreSlugs() ? DisplayTitle(m.Definition.Title)
                                                       : m.Definition.Title;
    if (auto name = names.find(m.Definition.Id); name != names.end()) row.Title = name->second;
    if (sites[i]) row.Source = std::string(sites[i]->Name());
    if (auto st = statuses.find(m.Definition.Id); st != statuses.end())
      row.SiteStatus = view::SiteStatusWords(st->second);
    library.FillRowFields(row, m);
    record_of.emplace(m.Id, i);
  }

  const auto sort_start = Clock::now();
  std::optional<std::string_view> order;
  if (auto it = model.Settings.find("order"); it != model.Settings.end()) order = it->second.Value;
  SortRows(rows, order);
  const auto sort_total = Clock::now() - sort_start;

  if (!query.filter.empty()) {
    std::erase_if(rows, [&](const view::MangaViewModel& row) {
      return !ContainsFolded(row.Title, query.filter);
    });
  }
  const MenuPage slice = PageOf(rows.size(), query.page);
  std::vector<view::MangaViewModel> shown(
      std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(slice.begin)),
      std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(slice.end)));
  std::vector<database::Manga> shown_records;
  shown_records.reserve(shown.size());
  std::vector<char> on_page(mangas.size());
  for (const auto& row : shown) {
    const size_t i = record_of[row.ID];
    on_page[i] = 1;
    shown_records.push_back(std::move(mangas[i]));
  }

  // The page's thumbnails, the missing ones fetched together; the total is
  // the wall time of that step. The downloaded ones are stored once the
  // page is on its way. Thumbnails are read from the file only for titles
  // the buffer lacks.
  const auto thumbnails_start = Clock::now();
  const std::vector<char> buffered = library.ReadMissingThumbnails(shown_records);
  std::vector<Result<LoadedThumbnail>> thumbnails =
      LoadMenuThumbnails(services, shown_records, buffered);
  const auto thumbnails_total = Clock::now() - thumbnails_start;
  std::vector<database::MangaDefinition> downloaded;
  std::unordered_map<int64_t, char> failed;  // title id -> its thumbnail failed on this page
  for (size_t k = 0; k < shown.size(); ++k) {
    const database::Manga& m = shown_records[k];
    if (!thumbnails[k]) {
      failed[m.Definition.Id] = 1;
      library.FillRow(shown[k], m, "");
      continue;
    }
    if (thumbnails[k]->Downloaded)
      downloaded.push_back({m.Definition.Id, m.Definition.Title, m.Definition.Thumbnail, ""});
    library.FillRow(shown[k], m, thumbnails[k]->Key);
  }

  // The page never waits on the site: a title without a number yet shows
  // none, and the background check fills it in (at once for a title never
  // asked, else hourly). A title whose thumbnail failed is left alone.
  std::vector<database::Manga> due;
  auto consider = [&](const database::Manga& m) {
    if (failed.contains(m.Definition.Id) || !library.ChapterRefresh.Claim(m.Definition.Id)) return;
    database::Manga copy;
    copy.Id = m.Id;
    copy.MangaDefinitionId = m.MangaDefinitionId;
    copy.UserId = m.UserId;
    copy.Definition.Id = m.Definition.Id;
    copy.Definition.Title = m.Definition.Title;
    copy.Definition.LastChapterNum = m.Definition.LastChapterNum;
    due.push_back(std::move(copy));
  };
  for (const auto& m : shown_records) consider(m);
  for (size_t i = 0; i < mangas.size(); ++i)
    if (!on_page[i]) consider(mangas[i]);

  // The numbers come from the background check: the page waits for none.
  const Clock::duration chapters_total{};
  PrintLine(fmt::format("Loading Thumbnails took {} ms", Millis(thumbnails_total)));
  PrintLine(fmt::format("Loading latest Chapters took {} ms", Millis(chapters_total)));
  PrintLine(fmt::format("Creating Viewmodels took {} ms", Millis(Clock::now() - rows_start)));
  PrintLine(fmt::format("Sorting took {} ms", Millis(sort_total)));

  rows = std::move(shown);
  FillPaging(model, query, slice);
  model.Mangas = std::move(rows);
  // A notice is shown once (the end of a title reached by Next or Prev).
  session.Update([&](SessionSlots& s) { std::swap(model.Notice, s.Notice); });
  model.Downloads = downloads_pages::MenuLine(services.downloads);
  // A view that could not be saved is told for as long as saving fails.
  if (std::string failed = services.views.SaveNotice(); !failed.empty())
    model.Notice = model.Notice.empty() ? failed : failed + ". " + model.Notice;
  // The menu changes with every chapter read; Back must not show an old one.
  w.Header.Set("Cache-Control", "no-store");
  std::string page;
  auto rendered = view::Render(**tmpl, model, page);
  w.Write(page);  // what was rendered before a failure still goes out
  if (!rendered) PrintLine(rendered.error().message());

  if (!downloaded.empty()) {
    auto defs = std::make_shared<std::vector<database::MangaDefinition>>(std::move(downloaded));
    if (!services.start([defs](Library& lib) { lib.StoreThumbnails(*defs); }))
      library.StoreThumbnails(*defs);  // no background: stored in the request
  }
  if (!due.empty())
    (void)services.start([due = std::move(due)](Library& lib) mutable { lib.RefreshNumbers(due); });
}

}  // namespace inkloom::server
