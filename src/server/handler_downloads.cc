/*
 * Serves the downloads page and its forms, and tells other pages what the download queue holds.
 * Every form handler checks the session first, turns the form into calls on the queue and answers
 * with a redirect. Adding or keeping a title asks its site for the chapter list, which RowsFor
 * turns into queue rows; no chapter is downloaded here, the queue's worker does that later. The
 * remaining functions have no session check of their own: they mark a title page's rows, queue the
 * chapters of kept titles, word the menu line and find the local copy of a chapter.
 */
#include "server/handler_downloads.h"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>

#include "common/log.h"
#include "common/log_text.h"
#include "database/repository.h"
#include "database/site_ids.h"
#include "provider/local/local.h"
#include "provider/local/names.h"
#include "provider/registry.h"
#include "server/library.h"
#include "view/views.h"

namespace inkloom::server::downloads_pages {
namespace {

namespace fs = std::filesystem;
using downloads::Item;
using downloads::State;

// The line break is added after the escaping, so that it stays a real one while control characters
// in the text, which may quote a site's message or a form's value, are escaped.
void LogLine(std::string_view text) { log::Write(log::Stream::kErr, EscapeControls(text) + "\n"); }

// The caller's session, as every page asks for it: to the login without one.
std::shared_ptr<UserSession> HasSession(web::Response& w, const web::Request& r,
                                        Sessions& sessions) {
  // On null the redirect to the login is already written to the response, so the caller must
  // return without writing anything more.
  auto cookie = r.GetCookie("session");
  std::shared_ptr<UserSession> session = cookie ? sessions.Use(cookie->Value) : nullptr;
  if (!session) web::Redirect(w, r, "/login", web::kStatusTemporaryRedirect);
  return session;
}

void ShowError(web::Response& w, std::string title, std::string message, int status,
               std::string theme) {
  // The page is rendered into a string first, so that a failed template can still be answered with
  // the plain error and the same status. The message was moved into the model by then, which is
  // why it is read back from there.
  std::string body;
  view::ErrorViewModel model{std::move(title), std::move(message)};
  model.Theme = std::move(theme);
  if (auto rendered = view::Render(view::GetErrorTemplate(), model, body); !rendered)
    return web::Error(w, model.Message, status);
  w.Status = status;
  w.Header.Set("Cache-Control", "no-store");
  w.Write(body);
}

// After a form: back where it came from (303, so that a reload asks nothing).
void Back(web::Response& w, const web::Request& r, std::string_view target) {
  web::Redirect(w, r, target, 303);
}

// The reference is appended as it is and brings its own leading slash: "/title/110100" gives
// "/series/title/110100".
std::string TitlePage(std::string_view title_ref) { return fmt::format("/series{}", title_ref); }

// The form's "id" as a positive number. The whole text must be digits: an empty field, "12x", "0",
// "-3" and a number too large for 64 bits all give nullopt.
std::optional<int64_t> IdOf(web::Request& r) {
  const std::string text = r.FormValue("id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

// For example "Some Title - Vol. 2 Ch. 7 - The Gate"; without volume and chapter title it is "Some
// Title - Ch. 7", and without a number "Some Title - Oneshot".
std::string NameOf(const downloads::Row& row) {
  std::string numbers;
  if (!row.volume.empty()) numbers = fmt::format("Vol. {} ", row.volume);
  numbers += row.number.empty() ? "Oneshot" : fmt::format("Ch. {}", row.number);
  return fmt::format("{} - {}{}", row.series, numbers,
                     row.chapter_title.empty() ? "" : " - " + row.chapter_title);
}

std::string Size(int64_t bytes) {
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
  if (bytes < int64_t{1024} * 1024 * 1024)
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024 * 1024));
  return fmt::format("{:.2f} GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
}

// Zero counts are left out: 2 waiting and 1 failed give "2 waiting, 1 failed.", only 1 failed
// gives "1 failed.". The chapter being downloaded counts as waiting.
std::string SummaryOf(const downloads::Summary& s) {
  std::vector<std::string> parts;
  if (s.waiting) parts.push_back(fmt::format("{} waiting", s.waiting));
  if (s.failed) parts.push_back(fmt::format("{} failed", s.failed));
  return parts.empty() ? std::string("Nothing waiting.")
                       : fmt::format("{}.", fmt::join(parts, ", "));
}

// The chapters of the listing the form asks for, as queue rows.
// The name the title's folder and files take: the site's, else its slug's.
std::string SeriesOf(const provider::TitleListing& listing, std::string_view title_ref) {
  // Without a name, the part after the last slash is used, less everything up to its first dash:
  // "/title/110100-some-name" gives "some-name", which DisplayTitle then turns into a title. A
  // reference without a slash is taken whole, as npos + 1 wraps to 0.
  if (!listing.name.empty()) return listing.name;
  const std::string_view tail = title_ref.substr(title_ref.rfind('/') + 1);
  const size_t dash = tail.find('-');
  return DisplayTitle(dash == std::string_view::npos ? tail : tail.substr(dash + 1));
}

// The chapters the form asks for, as queue rows.
std::vector<downloads::Row> RowsFor(const std::vector<provider::ChapterEntry>& chapters,
                                    const std::string& series, std::string_view title_ref,
                                    std::string_view chapter,
                                    const std::set<std::string, std::less<>>& skip,
                                    const std::string& language) {
  // An empty chapter means the whole list, less the references in skip. A chapter that is not in
  // the list, or not readable, gives no rows rather than an error.
  std::vector<downloads::Row> rows;
  // Oldest first, so that the queue fetches them in reading order.
  for (auto it = chapters.rbegin(); it != chapters.rend(); ++it) {
    const provider::ChapterEntry& e = *it;
    // Entries that only link elsewhere or have no reference cannot be fetched through the source,
    // so they never reach the queue.
    if (!e.readable || e.ref.empty()) continue;
    if (!chapter.empty() && e.ref != chapter) continue;
    if (skip.contains(e.ref)) continue;
    rows.push_back({.chapter_ref = e.ref,
                    .title_ref = std::string(title_ref),
                    .series = series,
                    .number = e.number,
                    .volume = e.volume,
                    .chapter_title = e.title,
                    .language = language,
                    .groups = e.group,
                    .web = downloads::WebAddress(e.ref),
                    .added = static_cast<int64_t>(::time(nullptr))});
  }
  return rows;
}

// The references of the listing's chapters this user has read.
std::set<std::string, std::less<>> ReadRefs(database::Manager& db, int64_t user_id,
                                            provider::Provider& site,
                                            const provider::TitleListing& listing) {
  // The result holds the listing's own references, not those of the reading record, because
  // RowsFor compares skip with e.ref. A chapter read through another upload is therefore found by
  // its alias but returned under the row's reference.
  std::set<std::string, std::less<>> out;
  int64_t title_id = listing.title_id;
  if (!listing.title_key.empty()) {
    // A site with its own title keys has a local id in the tables only once one was given; a
    // failed lookup counts as none.
    auto local = database::FindLocalId(db, site.ShortName(), database::SiteIdKind::kTitle,
                                       listing.title_key);
    title_id = local && *local ? **local : 0;
  }
  // With no local id, or when the record cannot be read, nothing counts as read, so that asking
  // for the unread chapters queues all readable ones.
  if (title_id == 0) return out;
  auto read = database::reading::ReadChapters(db, user_id, title_id);
  if (!read) return out;
  std::set<int64_t> ids;
  std::set<std::string, std::less<>> refs;
  for (const auto& c : *read) {
    if (c.ChapterId > 0) ids.insert(c.ChapterId);
    refs.insert(c.Url);
  }
  for (const auto& e : listing.chapters) {
    // An id of 0 stands for no id and must not match, hence the check on both sides; such chapters
    // are compared by reference alone.
    bool is_read = (e.chapter_id > 0 && ids.contains(e.chapter_id)) || refs.contains(e.ref);
    for (const auto& alias : e.aliases) is_read = is_read || refs.contains(alias);
    if (is_read) out.insert(e.ref);
  }
  return out;
}

}  // namespace

// Lists the queue's items with their state, the totals and the disk space used. The counts are
// taken from the same items as the rows, so that the two agree.
void HandlePage(web::Response& w, web::Request& r, downloads::Queue& queue, Sessions& sessions,
                Settings& settings) {
  if (!HasSession(w, r, sessions)) return;
  view::DownloadsViewModel model;
  model.Theme = settings.Value("theme");
  auto items = queue.Items();
  if (!items) {
    LogLine(fmt::format("downloads: {}", items.error().message()));
    return ShowError(w, "Could not show the downloads", items.error().message(), 500, model.Theme);
  }
  downloads::Summary summary;
  for (const Item& item : *items) {
    view::DownloadRowViewModel row{.Id = item.row.id, .Name = NameOf(item.row)};
    switch (item.row.state) {
      // The running item is still in the queued state; only its running flag tells it from the
      // ones waiting.
      case State::kQueued:
        ++summary.waiting;
        row.State = item.running ? "downloading" : "waiting";
        if (item.running) {
          model.Active = 1;
          // While the total is 0 no progress is shown; later it reads like "3 / 20 pages".
          if (item.total) row.Progress = fmt::format("{} / {} pages", item.done, item.total);
        }
        break;
      case State::kFailed:
        ++summary.failed;
        row.State = "failed";
        row.Failed = 1;
        row.Error = item.row.error;
        row.Progress = downloads::RetryText(item.row, queue.Now());
        break;
      case State::kDone:
        row.State = "downloaded";
        row.Done = 1;
        row.File = fs::path(item.row.file).filename().string();
        row.Progress = fmt::format("{} pages", item.row.pages);
        break;
    }
    model.Items.push_back(std::move(row));
  }
  // Waiting rows refresh the page too: the worker takes the next one up.
  if (summary.waiting) model.Active = 1;
  model.Summary = SummaryOf(summary);
  model.DiskUsed = fmt::format("{} used in {}", Size(queue.DiskBytes()), queue.library().string());
  std::string body;
  // Nothing has been written to the response yet, so a failed render can still be answered with a
  // clean 500.
  if (auto st = view::Render(view::GetDownloadsTemplate(), model, body); !st) {
    LogLine(st.error().message());
    return web::Error(w, "server error", web::kStatusInternalServerError);
  }
  w.Header.Set("Cache-Control", "no-store");
  w.Write(body);
}

// Queues one chapter, or all or the unread chapters of a title. The chapter list is fetched from
// the site again, so that names, numbers and groups come from the site and not from the form.
void HandleAdd(web::Response& w, web::Request& r, downloads::Queue& queue, Sessions& sessions,
               const Sources& sites, Settings& settings, database::Manager& db) {
  auto session = HasSession(w, r, sessions);
  if (!session) return;
  const std::string title_ref = r.FormValue("title");
  const std::string chapter = r.FormValue("chapter");
  const std::string which = r.FormValue("which");
  provider::Provider* site = nullptr;
  for (const auto& s : sites)
    if (s->Accepts(title_ref)) {
      site = s.get();
      break;
    }
  // Local titles are refused, as they are files already. Without a chapter, "which" must be
  // exactly "all" or "unread"; with one, it is ignored.
  if (!site || title_ref.empty() || site->ShortName() == "local" ||
      (chapter.empty() && which != "all" && which != "unread"))
    return ShowError(w, "Could not download", "Nothing to download was named.", 400,
                     settings.Value("theme"));
  const provider::ReadingChoices choices = settings.Choices();
  auto listing = site->ListChapters(title_ref, choices);
  if (!listing) {
    LogLine(fmt::format("downloads: {}: {}", title_ref, listing.error().message()));
    return ShowError(w, "Could not download",
                     fmt::format("{} did not give the chapter list: {}", site->Name(),
                                 listing.error().message()),
                     502, settings.Value("theme"));
  }
  // Only the unread choice skips anything: a chapter named by itself is queued even when it was
  // read.
  std::set<std::string, std::less<>> skip;
  if (chapter.empty() && which == "unread") skip = ReadRefs(db, session->User.Id, *site, *listing);
  auto rows = RowsFor(listing->chapters, SeriesOf(*listing, title_ref), title_ref, chapter, skip,
                      choices.language);
  if (auto added = queue.Add(rows); !added) {
    LogLine(fmt::format("downloads: {}", added.error().message()));
    return ShowError(w, "Could not download", added.error().message(), 500,
                     settings.Value("theme"));
  }
  Back(w, r, TitlePage(title_ref));
}

// Turns keeping a title downloaded on or off. Turning it on also queues the title's readable
// chapters at once, read ones included; KeepUp queues later lists.
void HandleKeep(web::Response& w, web::Request& r, downloads::Queue& queue, Sessions& sessions,
                const Sources& sites, Settings& settings) {
  if (!HasSession(w, r, sessions)) return;
  const std::string title_ref = r.FormValue("title");
  const bool keep = r.FormValue("keep") == "1";
  provider::Provider* site = nullptr;
  // The first source that accepts the reference wins, as in HandleAdd.
  for (const auto& s : sites)
    if (s->Accepts(title_ref)) site = site ? site : s.get();
  if (!site || title_ref.empty() || site->ShortName() == "local")
    return ShowError(w, "Could not keep the title downloaded", "No title was named.", 400,
                     settings.Value("theme"));
  // Turning it off needs no chapter list, so it works while the site cannot be reached. Files and
  // waiting rows are not touched here.
  if (!keep) {
    if (auto st = queue.Keep(title_ref, "", false); !st)
      return ShowError(w, "Could not change the title", st.error().message(), 500,
                       settings.Value("theme"));
    return Back(w, r, TitlePage(title_ref));
  }
  const provider::ReadingChoices choices = settings.Choices();
  auto listing = site->ListChapters(title_ref, choices);
  if (!listing)
    return ShowError(w, "Could not keep the title downloaded",
                     fmt::format("{} did not give the chapter list: {}", site->Name(),
                                 listing.error().message()),
                     502, settings.Value("theme"));
  const std::string series = SeriesOf(*listing, title_ref);
  // The title is marked as kept before its chapters are queued. If the queueing then fails, that
  // is only logged and the title stays kept, so a later KeepUp hands the chapters over again.
  if (auto st = queue.Keep(title_ref, series, true); !st)
    return ShowError(w, "Could not change the title", st.error().message(), 500,
                     settings.Value("theme"));
  if (auto added =
          queue.Add(RowsFor(listing->chapters, series, title_ref, "", {}, choices.language));
      !added)
    LogLine(fmt::format("downloads: {}", added.error().message()));
  Back(w, r, TitlePage(title_ref));
}

// A missing or malformed id changes nothing, and a refusal by the queue is only logged; either way
// the answer is the downloads page, which shows the state as it now is.
void HandleRetry(web::Response& w, web::Request& r, downloads::Queue& queue, Sessions& sessions) {
  if (!HasSession(w, r, sessions)) return;
  if (auto id = IdOf(r)) {
    if (auto st = queue.Retry(*id); !st)
      LogLine(fmt::format("downloads: {}", st.error().message()));
  }
  Back(w, r, "/downloads");
}

void HandleCancel(web::Response& w, web::Request& r, downloads::Queue& queue, Sessions& sessions) {
  if (!HasSession(w, r, sessions)) return;
  if (auto id = IdOf(r)) {
    if (auto st = queue.Cancel(*id); !st)
      LogLine(fmt::format("downloads: {}", st.error().message()));
  }
  Back(w, r, "/downloads");
}

// Deletes one file by its id, or every finished download of a title. A valid id wins over the
// title, which then only decides the page to go back to.
void HandleDelete(web::Response& w, web::Request& r, downloads::Queue& queue, Sessions& sessions) {
  if (!HasSession(w, r, sessions)) return;
  const std::string title_ref = r.FormValue("title");
  std::vector<int64_t> ids;
  if (auto id = IdOf(r)) {
    ids.push_back(*id);
  } else if (!title_ref.empty()) {
    // The ids are collected before the first deletion, and only finished items are taken: waiting
    // and failed ones of the title stay in the queue.
    if (auto items = queue.Items())
      for (const Item& item : *items)
        if (item.row.title_ref == title_ref && item.row.state == State::kDone)
          ids.push_back(item.row.id);
  }
  // One file that cannot be deleted does not stop the rest.
  for (int64_t id : ids)
    if (auto st = queue.DeleteFile(id); !st)
      LogLine(fmt::format("downloads: {}", st.error().message()));
  Back(w, r, title_ref.empty() ? std::string("/downloads") : TitlePage(title_ref));
}

// Must run after model.Chapters is filled, since it matches the rows by their Url. Local titles
// are left without any download fields.
void MarkTitlePage(view::TitleViewModel& model, const downloads::Queue& queue,
                   const provider::Provider& site, std::string_view title_ref, bool in_library) {
  if (site.ShortName() == "local") return;
  model.DownloadRef = std::string(title_ref);
  // Keeping is offered only for titles in the library.
  if (in_library) {
    model.Keepable = 1;
    model.Kept = queue.KeptSeries(title_ref) ? 1 : 0;
  }
  auto items = queue.Items();
  // The keys and pointers refer into items, which must therefore stay alive and unchanged until
  // the rows are done. If the items could not be read, the map stays empty and the rows simply
  // carry no state.
  std::unordered_map<std::string_view, const Item*> by_ref;
  if (items)
    for (const Item& item : *items)
      if (item.row.title_ref == title_ref) by_ref.emplace(item.row.chapter_ref, &item);
  for (auto& row : model.Chapters) {
    row.DownloadTitle = model.DownloadRef;
    auto it = by_ref.find(row.Url);
    // Rows that are not readable have an empty Url and can have no download.
    if (row.Url.empty() || it == by_ref.end()) continue;
    const Item& item = *it->second;
    std::error_code ec;
    // A finished item counts only while its file is still there: one removed from the disk by hand
    // gets no mark. The error code form makes a file system error count as missing instead of
    // throwing.
    if (item.row.state == State::kDone && fs::is_regular_file(item.row.file, ec)) {
      row.Downloaded = 1;
      row.DownloadId = item.row.id;
      ++model.DownloadedCount;
    } else if (item.row.state == State::kFailed) {
      row.DownloadState = "download failed";
    } else if (item.row.state == State::kQueued) {
      row.DownloadState = item.running ? "downloading" : "download waiting";
    }
  }
}

// Queues the chapters of a freshly fetched list when the title is kept, and does nothing
// otherwise. The whole list is handed to the queue each time, under the series name kept with the
// title rather than the listing's current one.
void KeepUp(downloads::Queue& queue, std::string_view title_ref,
            const std::vector<provider::ChapterEntry>& chapters, const std::string& language) {
  const auto series = queue.KeptSeries(title_ref);
  if (!series) return;
  if (auto added = queue.Add(RowsFor(chapters, *series, title_ref, "", {}, language)); !added)
    LogLine(fmt::format("downloads: {}", added.error().message()));
}

// Empty when nothing waits and nothing failed, "1 download failed" when only failures are left,
// and "Downloading 3 chapters, 1 failed" while some wait.
std::string MenuLine(const downloads::Queue& queue) {
  const downloads::Summary s = queue.Summarize();
  if (s.waiting == 0)
    return s.failed ? fmt::format("{} download{} failed", s.failed, s.failed == 1 ? "" : "s") : "";
  return fmt::format("Downloading {} chapter{}{}", s.waiting, s.waiting == 1 ? "" : "s",
                     s.failed ? fmt::format(", {} failed", s.failed) : "");
}

// The local source's reference for a chapter that was downloaded from another site. Gives nullopt
// when there is no local source, the chapter is local already, or the queue has no file for it.
std::optional<std::string> LocalCopy(const downloads::Queue& queue, const Sources& sites,
                                     std::string_view chapter_ref) {
  auto* local = dynamic_cast<provider::local::LocalSource*>(provider::SourceNamed(sites, "local"));
  if (!local || local->Accepts(chapter_ref)) return std::nullopt;
  auto file = queue.FileOf(chapter_ref);
  if (!file) return std::nullopt;
  std::error_code ec;
  const fs::path rel = fs::relative(*file, local->folder(), ec);
  // A path that begins with ".." lies outside the local source's folder, so that source could not
  // name it: "Some Title/Ch. 7.cbz" passes, "../old/Ch. 7.cbz" does not. The empty check comes
  // first, as an empty path has no first part to look at.
  if (ec || rel.empty() || rel.begin()->string() == "..") return std::nullopt;
  return provider::local::LocalSource::ChapterRef(provider::local::LibraryKey(rel.string()));
}

}  // namespace inkloom::server::downloads_pages
