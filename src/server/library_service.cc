#include "server/library_service.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "database/repository.h"
#include "database/title_names.h"
#include "server/library.h"
#include "server/progress.h"
#include "server/task_pool.h"

namespace inkloom::server {
namespace {

// Titles whose newest chapter number one background task asks for at once:
// background work gets a start a second, which two keep busy at any latency
// the site has.
constexpr size_t kMaxRefreshFetches = 2;

// Titles a look at their uploads asks about (Provider::UploadMarks): the
// most MangaDex takes at once.
constexpr size_t kTitlesPerLook = 100;

// Titles whose thumbnails a statement reads at once.
constexpr size_t kThumbnailsPerQuery = 256;

}  // namespace

Library::Library(database::Manager& db, ImageStore& images, Settings& settings,
                 TitleSiteFn title_site)
    : db_(db), images_(images), settings_(settings), title_site_(std::move(title_site)) {}

Result<bool> Library::UpdateLatestAvailableChapter(database::Manga& manga) {
  database::MangaDefinition& def = manga.Definition;
  PrintLine(fmt::format("Updating Manga: {}", def.Title));
  auto title = title_site_(def.Id);
  if (!title) return std::unexpected(title.error());
  // The title's chapter list where the site has one: the same fetch gives
  // the newest number and the list the menu counts unread chapters from.
  const provider::ReadingChoices choices = settings_.Choices();
  Result<std::optional<std::string>> number = std::optional<std::string>{};
  if (auto listing = title->site->ListChapters(title->ref, choices)) {
    TitleChapters.Store(def.Id, listing->chapters);
    // The record keeps the slug; the menu shows the name the page gives.
    if (title->site->TitlesAreSlugs()) (void)database::SaveTitleName(db_, def.Id, listing->name);
    number = std::move(listing->newest);
  } else if (listing.error().Is(provider::kNoChapterLists)) {
    number = title->site->NewestNumber(title->ref, choices);
  } else {
    return std::unexpected(listing.error());
  }
  if (!number) return std::unexpected(number.error());
  // A title without chapters keeps its number; the menu goes on.
  if (!*number || **number == def.LastChapterNum) return false;
  def.LastChapterNum = std::move(**number);
  return true;
}

std::vector<char> Library::ReadMissingThumbnails(std::vector<database::Manga>& mangas) {
  std::unordered_map<int64_t, std::vector<database::Manga*>> missing;
  std::vector<int64_t> ids;
  std::vector<char> buffered(mangas.size());
  for (size_t i = 0; i < mangas.size(); ++i) {
    auto& m = mangas[i];
    if (images_.HasThumbnail(m.Definition.Id)) {
      buffered[i] = 1;
      continue;
    }
    auto& owners = missing[m.Definition.Id];
    if (owners.empty()) ids.push_back(m.Definition.Id);
    owners.push_back(&m);
  }
  for (size_t begin = 0; begin < ids.size(); begin += kThumbnailsPerQuery) {
    const size_t end = std::min(ids.size(), begin + kThumbnailsPerQuery);
    auto found = database::library::FindTitles(
        db_, std::span<const int64_t>(ids).subspan(begin, end - begin));
    if (!found) continue;
    std::vector<database::MangaDefinition>& defs = *found;
    for (auto& d : defs) {
      auto it = missing.find(d.Id);
      if (it == missing.end() || !d.Thumbnail) continue;
      for (database::Manga* m : it->second) m->Definition.Thumbnail = d.Thumbnail;
    }
  }
  return buffered;
}

void Library::FillRowFields(view::MangaViewModel& row, const database::Manga& m) const {
  row.ID = m.Id;
  row.LastNumber = m.Definition.LastChapterNum;
  row.TitleUrl = fmt::format("series/{}", m.Definition.Id);
  // The number and the link follow the chapter read furthest; the time is
  // when the title was read last (re-reading an old chapter).
  // From the list the last newest-number check fetched: no request here.
  const auto list = TitleChapters.Find(m.Definition.Id);
  if (const database::Chapter* c = FurthestRead(m.Chapters, list.get())) {
    row.Number = c->Number;
    row.Volume = VolumeOf(*c, list.get());
    row.LastTime = FormatLastTime(m.GetLatestChapter()->TimeStampUnix);
    row.Url = c->Url;
  }
}

void Library::FillRow(view::MangaViewModel& row, const database::Manga& m,
                      std::string thumbnail_key) const {
  FillRowFields(row, m);
  row.ThumbnailUrl = std::move(thumbnail_key);
  // "N new": the chapters after the one read furthest.
  const auto list = TitleChapters.Find(m.Definition.Id);
  if (!list) return;
  if (const database::Chapter* c = FurthestRead(m.Chapters, list.get()))
    if (auto n = NewChapters(*list, *c); n && *n > 0) row.NewCount = fmt::format("{} new", *n);
}

void Library::StoreThumbnails(std::vector<database::MangaDefinition>& defs) {
  // One transaction each: 100 of them take longer than the downloads, so
  // the page does not wait for them; the bytes are in the image store already.
  for (auto& def : defs) {
    // A failed write only means a new download after a restart.
    (void)database::library::SaveThumbnail(db_, def);
  }
}

void Library::CheckTitleRead(database::Manga& m) {
  auto changed = UpdateLatestAvailableChapter(m);
  if (!changed) {
    PrintLine(changed.error().message());
    return;
  }
  // A failed write leaves the old number; the next refresh tries again.
  if (*changed) (void)database::library::SaveLastChapterNum(db_, m.Definition);
}

void Library::RefreshNumbers(std::vector<database::Manga>& due) {
  // Nobody waits for these numbers: the site's budget goes to the user first.
  provider::BackgroundWork chores;
  std::map<provider::Provider*, std::vector<size_t>> by_site;
  std::vector<size_t> alone;  // titles without a site: asked alone, which reports it
  std::vector<std::string> refs(due.size());
  for (size_t i = 0; i < due.size(); ++i) {
    auto title = title_site_(due[i].Definition.Id);
    if (!title) {
      alone.push_back(i);
      continue;
    }
    refs[i] = std::move(title->ref);
    by_site[title->site].push_back(i);
  }
  std::vector<std::optional<std::string>> marks(due.size());
  // Asks each of `asked` for its number; a success keeps the upload mark it
  // was asked for.
  auto ask = [&](const std::vector<size_t>& asked) {
    ParallelFor(TaskPool::Shared(), asked.size(), kMaxRefreshFetches, [&](size_t k) {
      provider::BackgroundWork worker_chores;  // this worker's thread too
      if (stop_refresh_) return;
      const size_t i = asked[k];
      database::Manga& m = due[i];
      auto changed = UpdateLatestAvailableChapter(m);
      if (!changed) {
        PrintLine(changed.error().message());
        return;
      }
      // A failed write leaves the old number; the next refresh tries again.
      if (*changed) (void)database::library::SaveLastChapterNum(db_, m.Definition);
      if (marks[i]) ChapterRefresh.SetUploadMark(m.Definition.Id, std::move(*marks[i]));
    });
  };
  ask(alone);
  for (const auto& [site, indices] : by_site) {
    // Which titles gained a chapter at all, many titles a look where the
    // site can tell; those (and every title of a site that cannot) are
    // asked alone, right after their look, while the site's answer about
    // them is fresh.
    for (size_t begin = 0; begin < indices.size(); begin += kTitlesPerLook) {
      if (stop_refresh_) return;
      const size_t end = std::min(indices.size(), begin + kTitlesPerLook);
      std::vector<std::string> look;
      for (size_t k = begin; k < end; ++k) look.push_back(refs[indices[k]]);
      auto got = site->UploadMarks(look);
      if (!got && !got.error().Is(provider::kNoUploadMarks)) PrintLine(got.error().message());
      std::vector<size_t> asked;
      for (size_t k = begin; k < end; ++k) {
        const size_t i = indices[k];
        if (got) {
          auto it = got->find(refs[i]);
          // A title unknown there is asked alone, which reports it.
          if (it != got->end()) {
            const database::MangaDefinition& def = due[i].Definition;
            if (!def.LastChapterNum.empty() && ChapterRefresh.UploadMark(def.Id) == it->second)
              continue;
            marks[i] = it->second;
          }
        }
        asked.push_back(i);
      }
      ask(asked);
    }
  }
}

void Library::RenameTitles(std::vector<database::Manga>& titles,
                           const provider::ReadingChoices& choices) {
  // Nobody waits for these names: the site's budget goes to the user first.
  provider::BackgroundWork chores;
  std::map<provider::Provider*, std::vector<std::pair<std::string, database::MangaDefinition*>>>
      by_site;
  for (auto& m : titles) {
    auto title = title_site_(m.Definition.Id);
    if (!title || !title->site || title->site->TitlesAreSlugs()) continue;
    by_site[title->site].emplace_back(std::move(title->ref), &m.Definition);
  }
  for (auto& [site, named] : by_site) {
    for (size_t begin = 0; begin < named.size(); begin += kTitlesPerLook) {
      if (stop_refresh_) return;
      const size_t end = std::min(named.size(), begin + kTitlesPerLook);
      std::vector<std::string> refs;
      for (size_t k = begin; k < end; ++k) refs.push_back(named[k].first);
      auto names = site->TitleNames(refs, choices);
      if (!names) {
        if (!names.error().Is(provider::kNoTitleNames)) PrintLine(names.error().message());
        break;
      }
      for (size_t k = begin; k < end; ++k) {
        auto it = names->find(named[k].first);
        database::MangaDefinition& def = *named[k].second;
        if (it == names->end() || it->second.empty() || it->second == def.Title) continue;
        def.Title = it->second;
        // A failed write keeps the old name until the title is read again.
        if (auto st = database::library::SaveTitleName(db_, def); !st)
          PrintLine(st.error().message());
      }
    }
  }
}

}  // namespace inkloom::server
