#include "server/handler_marks.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

#include "common/log_text.h"
#include "database/repository.h"
#include "database/site_ids.h"
#include "provider/mangadex/account.h"
#include "provider/mangadex/mangadex.h"
#include "server/library.h"
#include "server/login.h"
#include "server/server.h"

namespace inkloom::server::marks {
namespace {

constexpr int kStatusSeeOther = 303;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether the stored row stands for the listed chapter (or another upload
// of its number).
bool Same(const provider::ChapterEntry& e, const database::Chapter& c) {
  if ((c.ChapterId > 0 && e.chapter_id == c.ChapterId) || e.ref == c.Url) return true;
  return std::find(e.aliases.begin(), e.aliases.end(), c.Url) != e.aliases.end();
}

bool Names(const provider::ChapterEntry& e, std::string_view ref) {
  return e.ref == ref || std::find(e.aliases.begin(), e.aliases.end(), ref) != e.aliases.end();
}

// MangaDex's chapter id in a reference ("/chapter/<uuid>").
std::string IdOf(std::string_view ref) { return std::string(ref.substr(ref.rfind('/') + 1)); }

}  // namespace

void HandleMark(web::Response& w, web::Request& r, const database::User& user,
                database::Manager& db,
                const std::vector<std::shared_ptr<provider::Provider>>& sites,
                const provider::ReadingChoices& choices) {
  const std::string title_ref = r.FormValue("title");
  std::string chapter_ref = r.FormValue("read");
  bool read = true, upto = false;
  if (chapter_ref.empty()) {
    chapter_ref = r.FormValue("upto");
    upto = true;
  }
  if (chapter_ref.empty()) {
    chapter_ref = r.FormValue("unread");
    read = false;
    upto = false;
  }
  const std::string back =
      SafeReturnPath(r.FormValue("back")).value_or(fmt::format("/series{}", title_ref));

  provider::Provider* site = nullptr;
  for (const auto& s : sites) {
    if (s->Accepts(title_ref)) {
      site = s.get();
      break;
    }
  }
  if (!site || chapter_ref.empty()) return web::Error(w, "400 bad request: no such chapter", 400);
  auto listing = site->ListChapters(title_ref, choices);
  if (!listing) {
    PrintLine(fmt::format("mark {}: {}", title_ref, listing.error().message()));
    return web::Error(w, fmt::format("Could not reach {} to mark the chapter.", site->Name()),
                      web::kStatusBadGateway);
  }
  auto& chapters = listing->chapters;
  auto at = std::find_if(chapters.begin(), chapters.end(), [&](const provider::ChapterEntry& e) {
    return e.readable && Names(e, chapter_ref);
  });
  if (at == chapters.end()) return web::Error(w, "404 page not found: no such chapter", 404);
  // Newest first: the chapter, and with "up to here" every older one.
  std::vector<const provider::ChapterEntry*> targets;
  for (auto it = at; it != chapters.end() && (upto || it == at); ++it)
    if (it->readable && !it->ref.empty()) targets.push_back(&*it);

  // The title's id in the tables: its own, or the local id of its key.
  int64_t title_id = listing->title_id;
  if (!listing->title_key.empty()) {
    auto local =
        database::LocalId(db, site->ShortName(), database::SiteIdKind::kTitle, listing->title_key);
    if (!local) {
      SaveFailed(w, local.error());
      return;
    }
    title_id = *local;
  }
  auto stored = database::reading::ReadChapters(db, user.Id, title_id);
  if (!stored) {
    SaveFailed(w, stored.error());
    return;
  }

  std::vector<std::string> account_ids;  // for MangaDex
  if (read) {
    int64_t oldest = INT64_MAX;
    for (const auto& c : *stored) oldest = std::min(oldest, c.TimeStampUnix);
    if (oldest == INT64_MAX) oldest = NowUnix();
    std::vector<database::Chapter> rows;
    std::string name = listing->name;
    // Oldest first, each a second before the next, all before every view.
    int64_t stamp = oldest - static_cast<int64_t>(targets.size());
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
      const provider::ChapterEntry& e = **it;
      account_ids.push_back(IdOf(e.ref));
      const bool have = std::any_of(stored->begin(), stored->end(),
                                    [&](const database::Chapter& c) { return Same(e, c); });
      if (have) continue;
      auto record = site->Record(e.ref, choices);
      if (!record) {
        PrintLine(fmt::format("mark {}: {}", e.ref, record.error().message()));
        continue;
      }
      int64_t chapter_id = record->chapter_id;
      if (!record->chapter_key.empty()) {
        auto local = database::LocalId(db, site->ShortName(), database::SiteIdKind::kChapter,
                                       record->chapter_key);
        if (!local) {
          SaveFailed(w, local.error());
          return;
        }
        chapter_id = *local;
      }
      // The name a view would store (Bato: the slug), else the site's.
      if (site->TitlesAreSlugs() || name.empty()) name = record->title;
      database::Chapter c;
      c.ChapterId = chapter_id;
      c.Url = e.ref;
      c.Name = record->chapter;
      c.Number = record->number;
      c.TimeStampUnix = stamp++;
      rows.push_back(std::move(c));
    }
    if (auto st = database::reading::AddSiteMarks(db, user.Id, title_id, name, std::move(rows),
                                                  NowUnix());
        !st) {
      SaveFailed(w, st.error());
      return;
    }
  } else {
    std::vector<int64_t> keys;
    for (const provider::ChapterEntry* e : targets) {
      account_ids.push_back(IdOf(e->ref));
      for (const auto& alias : e->aliases) account_ids.push_back(IdOf(alias));
      for (const auto& c : *stored)
        if (Same(*e, c)) keys.push_back(c.Id);
    }
    if (auto st = database::reading::DeleteChapters(db, user.Id, keys); !st) {
      SaveFailed(w, st.error());
      return;
    }
  }

  auto* md = dynamic_cast<provider::MangaDex*>(site);
  if (md && !listing->title_key.empty() && md->client().account().SignedIn()) {
    const std::vector<std::string> none;
    auto sent = read ? md->client().MarkRead(listing->title_key, account_ids, none)
                     : md->client().MarkRead(listing->title_key, none, account_ids);
    if (!sent) PrintLine(EscapeControls(sent.error().detail));
  }
  web::Redirect(w, r, back, kStatusSeeOther);
}

}  // namespace inkloom::server::marks
