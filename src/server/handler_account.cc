// The MangaDex account: its page at /account/mangadex (sign in with the
// user's own personal client, import the follows, sign out), the follow
// button of a title page, and the read marks a title page brings in step.
//
// Which side wins when the read marks disagree: neither takes one away. A
// chapter read on either side counts as read on both, because "read" is a
// fact of the user's history that neither side can know to be wrong; a mark
// removed on MangaDex is not removed here (Inkloom keeps its reading
// records), and Inkloom never sends an unread mark. The chapter read last
// stays Inkloom's own: MangaDex gives no time for its marks, so they are
// stored older than every view recorded here.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/log_text.h"
#include "database/repository.h"
#include "database/site_ids.h"
#include "provider/mangadex/account.h"
#include "provider/mangadex/address.h"
#include "provider/mangadex/mangadex.h"
#include "provider/registry.h"
#include "server/account_pages.h"
#include "server/library.h"
#include "server/server.h"
#include "view/views.h"

namespace inkloom::server {
namespace {

constexpr std::string_view kTitlePrefix = "/mangadex/title/";
constexpr int kStatusSeeOther = 303;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The words for a failed account call.
std::string Words(const provider::mangadex::ApiError& e, std::string_view doing) {
  using provider::mangadex::ErrorKind;
  if (!e.reason.empty()) return e.reason;
  switch (e.kind) {
    case ErrorKind::kSignIn:
      return "MangaDex no longer accepts the sign-in. Sign in again.";
    case ErrorKind::kRateLimited:
      return fmt::format("MangaDex asks to wait before {} again. Try again in a few minutes.",
                         doing);
    case ErrorKind::kMaintenance:
      return "MangaDex is down for maintenance. Try again later.";
    default:
      return fmt::format("Could not reach MangaDex while {}. Try again in a moment.", doing);
  }
}

}  // namespace

provider::MangaDex* MangaDexIn(const std::vector<std::shared_ptr<provider::Provider>>& sites) {
  return dynamic_cast<provider::MangaDex*>(provider::SourceNamed(sites, "mangadex"));
}

void AccountPages::WritePage(Response& w, std::string notice, std::string detail, int status) {
  view::AccountViewModel model;
  model.Theme = settings_.Value("theme");
  if (provider::MangaDex* md = md_) {
    auto& account = md->client().account();
    model.SignedIn = account.SignedIn() ? 1 : 0;
    model.Username = account.Username();
    if (notice.empty()) notice = account.TakeNotice();
  }
  model.Notice = std::move(notice);
  model.Detail = std::move(detail);
  std::string body;
  if (auto st = view::Render(view::GetAccountTemplate(), model, body); !st)
    PrintLine(st.error().message());
  w.Status = status;
  w.Header.Set("Cache-Control", "no-store");
  w.Write(body);
}

void HandleAccount(Response& w, Request&, AccountPages& pages) { pages.WritePage(w); }

void HandleAccountSignIn(Response& w, Request& r, AccountPages& pages) {
  provider::MangaDex* md = pages.MangaDex();
  if (!md) return pages.WritePage(w, "MangaDex is not one of the reader's sources.", {}, 404);
  auto signed_in =
      md->client().account().SignIn({r.FormValue("username"), r.FormValue("password"),
                                     r.FormValue("clientId"), r.FormValue("clientSecret")});
  if (!signed_in) {
    // The technical line names the request, never a field's value.
    PrintLine(EscapeControls(signed_in.error().detail));
    return pages.WritePage(
        w, Words(signed_in.error(), "signing in"), signed_in.error().detail,
        signed_in.error().kind == provider::mangadex::ErrorKind::kSignIn ? 403 : kStatusBadGateway);
  }
  pages.WritePage(w, "Signed in. Chapters you read are now marked read on MangaDex too.");
}

void HandleAccountSignOut(Response& w, Request&, AccountPages& pages) {
  if (provider::MangaDex* md = pages.MangaDex()) md->client().account().SignOut();
  pages.WritePage(w, "Signed out. The reader reads MangaDex as a guest again.");
}

void HandleAccountImport(Response& w, Request&, const UserSession& session, AccountPages& pages) {
  provider::MangaDex* md = pages.MangaDex();
  database::Manager& db = pages.Db();
  if (!md || !md->client().account().SignedIn())
    return pages.WritePage(w, "Sign in first to import your follows.", {}, 403);
  auto& client = md->client();
  auto follows = client.GetAllFollows();
  if (!follows) {
    PrintLine(EscapeControls(follows.error().detail));
    return pages.WritePage(w, Words(follows.error(), "importing the follows"),
                           follows.error().detail, kStatusBadGateway);
  }
  // One request for every title's status, not one per title.
  auto statuses = client.GetStatuses();
  if (!statuses) {
    PrintLine(EscapeControls(statuses.error().detail));
    return pages.WritePage(w, Words(statuses.error(), "importing the follows"),
                           statuses.error().detail, kStatusBadGateway);
  }
  const int64_t user_id = session.User.Id;
  // A view still being saved would count as a second record of the title.
  (void)pages.Views().WaitSaved(user_id, Server::kViewSaveWait);
  const provider::ReadingChoices choices = pages.StoredSettings().Choices();
  int added = 0, matched = 0;
  for (const auto& title : *follows) {
    auto id = database::LocalId(db, md->ShortName(), database::SiteIdKind::kTitle, title.id);
    if (!id) return SaveFailed(w, id.error());
    const auto status = statuses->find(title.id);
    auto is_new = database::library::AddFollowed(
        db, user_id, *id, title.Name(choices.language, choices.english_titles),
        status == statuses->end() ? std::string{} : status->second, NowUnix());
    if (!is_new) return SaveFailed(w, is_new.error());
    ++(*is_new ? added : matched);
  }
  pages.WritePage(w, fmt::format("Imported {} followed title{}: {} new in the library, {} "
                                 "already there.",
                                 follows->size(), follows->size() == 1 ? "" : "s", added, matched));
}

void HandleFollow(Response& w, Request& r, AccountPages& pages) {
  const std::string id = provider::mangadex::Lower(r.PathValue("id"));
  provider::MangaDex* md = pages.MangaDex();
  if (!md || !provider::mangadex::IsUuid(id)) return Error(w, "404 page not found", 404);
  const bool follow = r.FormValue("follow") != "0";
  if (auto done = md->client().SetFollowing(id, follow); !done) {
    PrintLine(EscapeControls(done.error().detail));
    return pages.WritePage(w, Words(done.error(), follow ? "following" : "unfollowing"),
                           done.error().detail, kStatusBadGateway);
  }
  Redirect(w, r, fmt::format("/series{}{}", kTitlePrefix, id), kStatusSeeOther);
}

std::optional<bool> AccountPages::SyncMarks(provider::Provider& site,
                                            const provider::TitleListing& listing,
                                            int64_t user_id) {
  auto* md = dynamic_cast<provider::MangaDex*>(&site);
  if (!md || listing.title_key.empty() || !md->client().account().SignedIn()) return std::nullopt;
  auto& client = md->client();
  auto following = client.IsFollowing(listing.title_key);
  if (!following) {
    PrintLine(EscapeControls(following.error().detail));
    return std::nullopt;
  }
  const std::vector<std::string> one{listing.title_key};
  auto marks = client.GetReadMarks(one);
  if (!marks) {
    PrintLine(EscapeControls(marks.error().detail));
    return *following;
  }
  const auto& on_site_list = (*marks)[listing.title_key];
  const std::set<std::string> on_site(on_site_list.begin(), on_site_list.end());

  auto title_id =
      database::LocalId(db_, site.ShortName(), database::SiteIdKind::kTitle, listing.title_key);
  if (!title_id) return *following;
  auto read = database::reading::ReadChapters(db_, user_id, *title_id);
  if (!read) {
    LogSaveFailure(read.error());
    return *following;
  }
  std::set<std::string> here;
  int64_t oldest = INT64_MAX;
  for (const auto& c : *read) {
    here.insert(c.Url);
    oldest = std::min(oldest, c.TimeStampUnix);
  }
  if (oldest == INT64_MAX) oldest = NowUnix();

  // Read on MangaDex, not here: stored as read, older than every view here
  // (oldest first, so that the newest of them is read last when nothing
  // was read here). Read here, not on MangaDex: sent in one batch.
  std::vector<const provider::ChapterEntry*> incoming;
  std::vector<std::string> outgoing;
  for (auto it = listing.chapters.rbegin(); it != listing.chapters.rend(); ++it) {
    const provider::ChapterEntry& e = *it;
    if (!e.readable) continue;
    bool read_here = here.contains(e.ref), read_there = false;
    for (const auto& alias : e.aliases) read_here = read_here || here.contains(alias);
    auto id_of = [](std::string_view ref) { return std::string(ref.substr(ref.rfind('/') + 1)); };
    read_there = on_site.contains(id_of(e.ref));
    for (const auto& alias : e.aliases) read_there = read_there || on_site.contains(id_of(alias));
    if (read_there && !read_here) incoming.push_back(&e);
    if (read_here && !read_there) outgoing.push_back(id_of(e.ref));
  }
  if (!incoming.empty()) {
    std::vector<database::Chapter> marks;
    int64_t stamp = oldest - static_cast<int64_t>(incoming.size());
    for (const provider::ChapterEntry* e : incoming) {
      const std::string key = e->ref.substr(e->ref.rfind('/') + 1);
      auto chapter_id =
          database::LocalId(db_, site.ShortName(), database::SiteIdKind::kChapter, key);
      if (!chapter_id) break;
      database::Chapter c;
      c.ChapterId = *chapter_id;
      c.Url = e->ref;
      c.Name = e->number.empty() ? std::string("Oneshot") : "Ch. " + e->number;
      c.Number = e->number.empty() ? std::string("Oneshot") : e->number;
      c.TimeStampUnix = stamp++;
      marks.push_back(std::move(c));
    }
    if (auto st = database::reading::AddSiteMarks(db_, user_id, *title_id, listing.name,
                                                  std::move(marks), NowUnix());
        !st)
      LogSaveFailure(st.error());
  }
  if (!outgoing.empty()) {
    if (auto sent = client.MarkRead(listing.title_key, outgoing); !sent)
      PrintLine(EscapeControls(sent.error().detail));
  }
  return *following;
}

}  // namespace inkloom::server
