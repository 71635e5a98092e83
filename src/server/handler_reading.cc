// Chapter navigation (open, next, prev, exit, with background prefetch of
// the neighbours) and the current chapter page with its reading records.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/json_text.h"
#include "common/log.h"
#include "common/log_text.h"
#include "database/repository.h"
#include "database/site_ids.h"
#include "provider/http_client.h"
#include "provider/image_download.h"
#include "provider/registry.h"
#include "server/error_words.h"
#include "server/handler_downloads.h"
#include "server/library.h"
#include "server/opening_page.h"
#include "server/reading_address.h"
#include "server/server.h"
#include "view/views.h"

namespace inkloom::server {

namespace {

// A move's answer from the viewer's own forms: the chapter's address, read
// with GET (a reload there does not post the move again).
inline constexpr int kStatusSeeOther = 303;

// An open given up because its browser went away.
inline constexpr ErrorId kOpenCancelled{"the browser went away"};

// Watches the request's connection while an open runs: when the browser
// gives up (closes the connection), `cancel` turns true. Ends with the
// scope, at once: the open answers as soon as its pages are in.
class DisconnectWatch {
 public:
  DisconnectWatch(const Request& r, std::shared_ptr<std::atomic<bool>> cancel) {
    if (r.WatchClientGone) watch_ = r.WatchClientGone([cancel] { cancel->store(true); });
  }

 private:
  std::unique_ptr<ClientWatch> watch_;
};

// One entry on standard error in a single write, in the form of the HTTP
// server's own entries.
void LogError(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string entry = fmt::format("{} {}\n", stamp, EscapeControls(text));
  log::Write(log::Stream::kErr, entry);
}

// A chapter page may name any number of images; past the bound the chapter
// is refused rather than fetched.
Status CheckImageCount(const Result<std::vector<std::string>>& images) {
  if (images && images->size() > provider::kMaxChapterImages)
    return Fail(fmt::format("the chapter names {} page images; at most {} are read", images->size(),
                            provider::kMaxChapterImages));
  return {};
}

}  // namespace

// ---- Loading the slots -------------------------------------------------

Status Server::loadCurr(UserSession& session, const std::string& sub_url,
                        LoadProgress::Open* load) {
  provider::Provider* site = ProviderFor(sub_url);
  if (!site) return Fail("no site provider");
  auto chapter = site->OpenChapter(sub_url, Choices());
  if (!chapter) return std::unexpected(chapter.error());
  if (auto st = CheckImageCount(chapter->images); !st) return st;
  // A chapter without an image list is shown with its title and a line
  // that says why there is nothing below it.
  std::vector<view::Image> images;
  if (chapter->images) images = appendImages(site, sub_url, *chapter->images, /*hold=*/true, load);
  if (load && load->Cancelled()) return Fail(kOpenCancelled);
  std::string notice;
  if (!chapter->images || chapter->images->empty())
    notice = "This chapter has no pages on the site";
  ViewModelRef vm = holdViewModel({std::move(chapter->heading), std::move(images), sub_url,
                                   chapter->credit, std::move(notice)});
  session.UpdateShowing(sub_url, [&](SessionSlots* s) {
    // The view may have moved on meanwhile: the slot's sub-URL and view
    // model must name the same chapter.
    if (s) std::swap(s->CurrViewModel, vm);
  });
  vm.reset();  // the replaced (or unused) view model, outside the session lock
  PrintLine("Loaded current");
  return {};
}

void Server::LoadCurr(const std::shared_ptr<UserSession>& session) {
  if (auto st = loadCurr(*session, session->Curr().SubUrl); !st) PrintLine(st.error().message());
}

void Server::loadNeighbour(const std::shared_ptr<UserSession>& session, const std::string& from,
                           bool next) {
  // `from` is the chapter whose neighbour this is. A slot is written only
  // while a view still shows that chapter: a prefetch that ends after that
  // view moved on must not fill a slot of its new chapter.
  auto slot = [next](SessionSlots& s) -> std::pair<std::string&, ViewModelRef&> {
    if (next) return {s.NextSubUrl, s.NextViewModel};
    return {s.PrevSubUrl, s.PrevViewModel};
  };
  auto state = [next](SessionSlots& s) -> NeighbourState& {
    return next ? s.NextState : s.PrevState;
  };
  auto fail = [&](const inkloom::Error& e) {
    PrintLine(e.message());
    ViewModelRef old;
    session->UpdateShowing(from, [&](SessionSlots* s) {
      if (!s) return;
      auto [url, vm] = slot(*s);
      url.clear();
      std::swap(vm, old);
      // Moves waiting for this prefetch go on now (see moveChapter).
      state(*s) = e.Is(provider::kNoNeighbour) ? NeighbourState::kNone : NeighbourState::kFailed;
      (next ? s->NextError : s->PrevError) = e.message();
    });
  };

  provider::Provider* site = ProviderFor(from);
  if (!site) return fail(inkloom::Error("no site provider"));
  const provider::ReadingChoices choices = Choices();
  auto link = site->Neighbour(from, next, choices);
  if (!link) return fail(link.error());
  provider::Provider* neighbour_site = ProviderFor(*link);
  if (!neighbour_site) return fail(inkloom::Error(fmt::format("no site reads {}", *link)));
  auto chapter = neighbour_site->OpenChapter(*link, choices);
  if (!chapter) return fail(chapter.error());
  if (!chapter->images) return fail(chapter->images.error());
  if (auto st = CheckImageCount(chapter->images); !st) return fail(st.error());
  auto images = appendImages(neighbour_site, *link, *chapter->images, /*hold=*/true);

  ViewModelRef vm = holdViewModel(
      {std::move(chapter->heading), std::move(images), *link, std::move(chapter->credit)});
  const bool stored = session->UpdateShowing(from, [&](SessionSlots* s) {
    if (!s) return false;
    auto [url, slot_vm] = slot(*s);
    std::swap(slot_vm, vm);
    url = *link;
    state(*s) = NeighbourState::kReady;
    return true;
  });
  vm.reset();  // the replaced (or stale) view model, outside the session lock
  if (stored) PrintLine(next ? "Loaded next" : "Loaded prev");
}

std::string SignInPage(const inkloom::Error& e, const provider::Provider* site) {
  const bool guest = site != nullptr && site->CapsChapterReads();
  const bool refused = e.Is(provider::kGuestLimit) || (guest && e.Is(provider::kRateLimitedLong));
  return refused ? std::string(kAccountPage.substr(1)) : std::string();
}

bool Server::sparesReads(std::string_view ref) const {
  const provider::Provider* site = ProviderFor(ref);
  return site != nullptr && site->CapsChapterReads();
}

void Server::LoadNext(const std::shared_ptr<UserSession>& session, const std::string& from) {
  loadNeighbour(session, from, /*next=*/true);
}

void Server::LoadPrev(const std::shared_ptr<UserSession>& session, const std::string& from) {
  loadNeighbour(session, from, /*next=*/false);
}

void Server::startBackground(const std::shared_ptr<UserSession>& session,
                             std::function<void()> task) {
  // The task holds the server, so the server outlives every task it started.
  reading_.Start(session.get(), [self = shared_from_this(), task = std::move(task)] { task(); });
}

bool Server::WaitForBackground(const UserSession& session, std::chrono::milliseconds timeout) {
  return reading_.WaitIdle(&session, timeout);
}

bool Server::WaitForAllBackground(std::chrono::milliseconds timeout) {
  return reading_.WaitAllIdle(timeout);
}

// ---- Opening and moving --------------------------------------------------

void Server::HandleNew(Response& w, Request& r) {
  openChapter(w, r, fmt::format("/title/{}/{}", r.PathValue("title"), r.PathValue("chapter")));
}

void Server::HandleNewQuery(Response& w, Request& r) {
  const std::string typed = r.FormValue("subUrl");
  // An address on a site's own host is that site's alone; other text is
  // offered to every site in the registry's order (the last, Bato, takes
  // the short form of its addresses).
  const std::string host = provider::TypedHost(typed);
  const provider::Provider* owner = nullptr;
  for (const auto& site : Sites) {
    if (!host.empty() && site->OwnsHost(host)) {
      owner = site.get();
      break;
    }
  }
  for (const auto& site : Sites) {
    if (owner && site.get() != owner) continue;
    if (auto ref = site->ReferenceFor(typed)) return openReference(w, r, *site, *ref);
  }
  // An address that no site understands (another site, or one of a site's
  // of another kind): say which forms work.
  auto found = getSessionFromCookie(w, r);
  if (!found) return;
  PrintLine(fmt::format("not an address Inkloom can open: {}", typed));
  std::vector<std::string> forms;
  for (const auto& site : Sites) {
    auto more = site->AddressForms();
    forms.insert(forms.end(), more.begin(), more.end());
  }
  std::string sentence = "Inkloom opens ";
  for (size_t i = 0; i < forms.size(); ++i) {
    if (i > 0) sentence += i + 1 == forms.size() ? ", or " : ", ";
    sentence += forms[i];
  }
  sentence =
      forms.empty() ? std::string("Inkloom has no site to open addresses of.") : sentence + ".";
  return writeErrorPage(w, kStatusBadRequest,
                        {"Inkloom cannot open this address", std::move(sentence),
                         fmt::format("not understood: {}", typed)});
}

void Server::HandleNewSite(Response& w, Request& r) {
  provider::Provider* site = provider::SourceNamed(Sites, r.PathValue("site"));
  auto ref = site ? site->RouteReference(r.PathValue("kind"), r.PathValue("id")) : std::nullopt;
  if (!ref) return Redirect(w, r, "/", kStatusTemporaryRedirect);
  openReference(w, r, *site, std::move(*ref));
}

void Server::openReference(Response& w, Request& r, provider::Provider& site, std::string ref) {
  if (!site.IsTitle(ref)) return openChapter(w, r, std::move(ref));
  auto found = getSessionFromCookie(w, r);
  if (!found) return;
  // A title: the chapter read last in it, else its first readable chapter.
  std::string chapter = lastReadChapter(site, ref, (*found)->User.Id);
  if (chapter.empty()) {
    auto first = site.FirstChapter(ref, Choices());
    if (!first) {
      LogError(fmt::format("http: could not open the title {} serving {}: {}", ref, r.RemoteAddr,
                           first.error().message()));
      return writeOpenError(w, ref, first.error());
    }
    chapter = std::move(*first);
  }
  openChapter(w, r, std::move(chapter));
}

std::string Server::lastReadChapter(provider::Provider& site, std::string_view title_ref,
                                    int64_t user_id) {
  if (site.OwnIds()) return {};
  const std::string key = site.TitleKey(title_ref);
  if (key.empty()) return {};
  // The views shown so far first: the one that gives the title its local id
  // may still be on its way. A title without one has nothing read in it.
  (void)WaitViewsSaved(user_id);
  auto title_id = database::FindLocalId(DbMgr, site.ShortName(), database::SiteIdKind::kTitle, key);
  if (!title_id || !*title_id) return {};
  auto chapters = database::reading::ReadChapters(DbMgr, user_id, **title_id);
  if (!chapters) return {};
  const database::Chapter* last = nullptr;
  for (const auto& c : *chapters)
    if (site.Accepts(c.Url) && (!last || c.TimeStampUnix >= last->TimeStampUnix)) last = &c;
  return last ? last->Url : std::string();
}

void Server::writeErrorPage(Response& w, int status, view::ErrorViewModel model) {
  // In the reader's theme, and never kept: Back must not show an old failure.
  if (model.Theme.empty()) model.Theme = storedTheme();
  std::string body;
  if (auto rendered = view::Render(view::GetErrorTemplate(), model, body); !rendered) {
    PrintLine(rendered.error().message());
    return Error(w, model.Message, status);
  }
  w.Status = status;
  w.Header.Set("Cache-Control", "no-store");
  w.Write(body);
}

void Server::writeOpenError(Response& w, std::string_view ref, const inkloom::Error& e) {
  using namespace provider;
  provider::Provider* site = ProviderFor(ref);
  const std::string_view site_name = site ? site->Name() : std::string_view("The site");
  const std::string technical = fmt::format("{}: {}", ref, e.message());
  if (e.Is(kExternalChapter)) {
    // The publisher's address, as https (the page adds the scheme).
    std::string_view link = e.address();
    if (link.starts_with("https://"))
      link.remove_prefix(8);
    else if (link.starts_with("http://"))
      link.remove_prefix(7);
    else
      link = {};
    const std::string host = provider::HostOf(e.address());
    return writeErrorPage(
        w, 404,
        {"Chapter published elsewhere",
         host.empty()
             ? fmt::format("This chapter is not read on {}: it is published elsewhere.", site_name)
             : fmt::format("This chapter is not read on {}: it is published on {}.", site_name,
                           host),
         std::string(ref), std::string(link)});
  }
  if (auto words = WordsFor(e, site_name, site ? site->AddressHint() : std::string())) {
    view::ErrorViewModel model{words->heading, words->sentence, technical};
    // A guest's cap, or a request limit that did not clear while signed
    // out, may be lifted by signing in: the page offers it.
    model.SignIn = SignInPage(e, site);
    return writeErrorPage(w, words->status, std::move(model));
  }
  // Any other failure: the chapter and the error, as for every site.
  writeErrorPage(
      w, 502,
      {"Could not load the chapter",
       fmt::format("{} did not give this chapter. Try again in a moment.", site_name), technical});
}

void Server::openChapter(Response& w, Request& r, std::string sub_url) {
  // A chapter kept as a file is read from it: no request to its site.
  if (auto kept = downloads_pages::LocalCopy(Downloads(), Sites, sub_url)) sub_url = std::move(*kept);
  // A title's address names no chapter: the site says which one to open,
  // or the page says what the address is.
  if (provider::Provider* site = ProviderFor(sub_url); site && site->IsTitle(sub_url))
    return openReference(w, r, *site, std::move(sub_url));
  auto found = getSessionFromCookie(w, r);
  if (!found) return;
  if (!openInSession(w, r, *found, sub_url)) return;
  Redirect(w, r, "/current/", kStatusTemporaryRedirect);
}

bool Server::openInSession(Response& w, const Request& r,
                           const std::shared_ptr<UserSession>& session,
                           const std::string& sub_url) {
  // Reading now: the covers of the title or results page it came from go.
  Covers.Drop(session.get());
  std::vector<SessionSlots> gone = session->Show(sub_url);
  gone.clear();  // the views past the bound, outside the session's lock
  session->UpdateShowing(sub_url, [&](SessionSlots* s) {
    if (!s) return;
    s->PrevSubUrl.clear();
    s->NextSubUrl.clear();
    s->PrevState = s->NextState = NeighbourState::kUnknown;
  });
  auto load = reading_.Progress.Begin(session.get());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  load.CancelWhen(cancel);
  Status st;
  {
    DisconnectWatch watch(r, cancel);
    st = loadCurr(*session, sub_url, &load);
  }
  load.End();
  if (!st && st.error().Is(kOpenCancelled)) {
    // Nobody to answer; the session keeps the chapter it showed before.
    PrintLine(fmt::format("Gave up opening {}: the browser went away", sub_url));
    return false;
  }
  if (!st) {
    // The session keeps the new sub-URL and the old view model; nothing is
    // prefetched. The browser gets a page that says so instead of a dropped
    // connection.
    LogError(fmt::format("http: could not load the chapter {} serving {}: {}", sub_url,
                         r.RemoteAddr, st.error().message()));
    writeOpenError(w, sub_url, st.error());
    return false;
  }
  // Moves made before the prefetches end wait for them (moveChapter). A
  // capped allowance of chapter reads is spent on the next chapter only:
  // the previous one is fetched when the user goes back to it.
  const bool spare = sparesReads(sub_url);
  session->UpdateShowing(sub_url, [&](SessionSlots* s) {
    if (!s) return;
    s->NextState = NeighbourState::kLoading;
    s->PrevState = spare ? NeighbourState::kUnknown : NeighbourState::kLoading;
  });
  startBackground(session, [this, session, sub_url] { LoadNext(session, sub_url); });
  if (!spare) startBackground(session, [this, session, sub_url] { LoadPrev(session, sub_url); });
  return true;
}

void Server::HandleRead(Response& w, Request& r) {
  const std::optional<std::string> chapter = ChapterOfAddress(Sites, r.Path);
  if (!chapter) return Redirect(w, r, "/", kStatusTemporaryRedirect);
  auto found = getSessionFromCookie(w, r);
  if (!found) return;
  std::shared_ptr<UserSession> session = std::move(*found);
  // A view that shows the chapter already (reload, Back, Forward, another
  // tab, the end of a move) shows it again as it is; else it opens.
  const std::optional<SessionSlots> shown = session->SlotsOf(*chapter);
  const bool ready = shown && shown->CurrViewModel && shown->CurrViewModel->SubUrl == *chapter;
  if (ready) {
    session->Raise(*chapter);
  } else if (!showFromSlot(session, *chapter)) {
    // An open may take seconds: the browser shows its progress meanwhile.
    if (WantsOpeningPage(r)) return WriteOpeningPage(w);
    if (!openInSession(w, r, session, *chapter)) return;
  }
  if (OpensOnly(r)) {
    w.Status = 204;
    return;
  }
  showChapter(w, r, *session, *chapter);
}

bool Server::showFromSlot(const std::shared_ptr<UserSession>& session, const std::string& chapter) {
  // Back after Next: the chapter moved from is the previous slot of the
  // view that moved, with its pages in. A view of its own starts from
  // there, with that view's chapter as its neighbour; only its other
  // neighbour is fetched.
  ChapterSlot curr, beside;
  bool beside_is_next = false;
  for (const std::string& shown : session->Shown()) {
    auto s = session->SlotsOf(shown);
    if (!s || !s->CurrViewModel) continue;
    if (s->PrevSubUrl == chapter && s->PrevViewModel && s->PrevState == NeighbourState::kReady) {
      curr = {chapter, s->PrevViewModel};
      beside = {s->CurrSubUrl, s->CurrViewModel};
      beside_is_next = true;
      break;
    }
    if (s->NextSubUrl == chapter && s->NextViewModel && s->NextState == NeighbourState::kReady) {
      curr = {chapter, s->NextViewModel};
      beside = {s->CurrSubUrl, s->CurrViewModel};
      break;
    }
  }
  if (!curr.ViewModel || curr.ViewModel->SubUrl != chapter) return false;
  std::vector<SessionSlots> gone = session->Show(chapter);
  gone.clear();
  const bool spare = sparesReads(chapter);
  bool fetch_other = false;
  session->UpdateShowing(chapter, [&](SessionSlots* s) {
    if (!s) return;
    s->CurrViewModel = curr.ViewModel;
    (beside_is_next ? s->NextSubUrl : s->PrevSubUrl) = beside.SubUrl;
    (beside_is_next ? s->NextViewModel : s->PrevViewModel) = beside.ViewModel;
    (beside_is_next ? s->NextState : s->PrevState) = NeighbourState::kReady;
    // The other side: its sub-URL is unknown until its prefetch ends.
    (beside_is_next ? s->PrevSubUrl : s->NextSubUrl).clear();
    NeighbourState& other = beside_is_next ? s->PrevState : s->NextState;
    fetch_other = !(spare && beside_is_next);
    other = fetch_other ? NeighbourState::kLoading : NeighbourState::kUnknown;
  });
  if (fetch_other)
    startBackground(session, [this, session, chapter, prev = beside_is_next] {
      loadNeighbour(session, chapter, /*next=*/!prev);
    });
  return true;
}

namespace {

std::string_view StateName(NeighbourState s) {
  switch (s) {
    case NeighbourState::kLoading:
      return "loading";
    case NeighbourState::kReady:
      return "ready";
    case NeighbourState::kNone:
      return "none";
    case NeighbourState::kFailed:
      return "failed";
    case NeighbourState::kUnknown:
      break;
  }
  return "unknown";
}

}  // namespace

void Server::HandleLoading(Response& w, Request& r) {
  auto found = getSessionFromCookie(w, r);
  if (!found) return;
  const LoadState s = reading_.Progress.Get(found->get());
  // The viewer names its chapter; without it, the chapter shown last.
  const auto query = ParseQuery(r.RawQuery);
  const auto named = query.find("chapter");
  const SessionSlots slots = named == query.end()
                                 ? (*found)->Slots()
                                 : (*found)->SlotsOf(named->second).value_or(SessionSlots());
  // The current chapter's pages still downloading after it opened.
  std::string pending;
  if (slots.CurrViewModel)
    for (const auto& key : ImageBuffers.Pending(slots.CurrViewModel->Images))
      pending += (pending.empty() ? "" : ",") + JsonString(key);
  w.Header.Set("Content-Type", "application/json");
  w.Header.Set("Cache-Control", "no-store");
  w.Write(fmt::format(
      R"({{"loading":{},"done":{},"total":{},"prev":"{}","next":"{}","pending":[{}]}})", s.loading,
      s.done, s.total, StateName(slots.PrevState), StateName(slots.NextState), pending));
}

void Server::HandleNext(Response& w, Request& r) {
  PrintLine("Received Next");
  moveChapter(w, r, /*next=*/true);
}

void Server::HandlePrev(Response& w, Request& r) {
  PrintLine("Received Prev");
  moveChapter(w, r, /*next=*/false);
}

void Server::moveChapter(Response& w, Request& r, bool next) {
  auto found = getSessionFromCookie(w, r);
  if (!found) return;
  std::shared_ptr<UserSession> session = std::move(*found);
  // The viewer's forms name the chapter they move from, so that a move goes
  // on from the page it was pressed on whatever another tab showed since;
  // a form without it moves the chapter shown last, and answers with
  // "/current/" or the menu.
  std::string from = r.FormValue("from");
  const bool named = !from.empty();
  if (!named) from = session->Curr().SubUrl;
  if (named && !session->SlotsOf(from)) {
    // No view shows it any more: a second press of the same button whose
    // first move went on already (the view that moved from it names it on
    // the side moved from), else a view let go past the bound.
    std::string moved_to;
    for (const std::string& shown : session->Shown()) {
      auto s = session->SlotsOf(shown);
      if (s && (next ? s->PrevSubUrl : s->NextSubUrl) == from) {
        moved_to = shown;
        break;
      }
    }
    if (moved_to.empty()) {
      // Found again from the site, while the user waits.
      provider::Provider* site = ProviderFor(from);
      auto link = site ? site->Neighbour(from, next, Choices()) : Fail("no site provider");
      if (!link) {
        PrintLine(link.error().message());
        return Redirect(w, r, ChapterAddress(Sites, from), kStatusSeeOther);
      }
      moved_to = *link;
    }
    const std::string address = ChapterAddress(Sites, moved_to);
    return Redirect(w, r, address.empty() ? std::string("/") : address, kStatusSeeOther);
  }
  // A move made while the neighbour's prefetch is still in flight waits for
  // it (bounded): the chapter exists and is on its way.
  // A neighbour never fetched ahead (a capped allowance spares the one
  // behind), or one whose fetch failed when the viewer asks again, is
  // fetched now, while the user waits for it.
  const bool spare = sparesReads(from);
  const bool fetch = session->UpdateShowing(from, [&](SessionSlots* s) {
    if (!s) return false;
    NeighbourState& state = next ? s->NextState : s->PrevState;
    const bool again = named && state == NeighbourState::kFailed;
    if (!again && !(spare && state == NeighbourState::kUnknown)) return false;
    state = NeighbourState::kLoading;
    return true;
  });
  if (fetch) loadNeighbour(session, from, next);
  session->WaitUntilShowing(
      from, std::chrono::steady_clock::now() + NeighbourWait.load(), [&](const SessionSlots* s) {
        return !s || (next ? s->NextState : s->PrevState) != NeighbourState::kLoading;
      });
  std::optional<view::ImageViewModel> out_of_reach;
  ViewModelRef dropped;
  std::string to;       // the chapter moved to
  bool notice = false;  // no move, and the reason is worth a line
  session->UpdateShowing(from, [&](SessionSlots* sp) {
    if (!sp) return;
    SessionSlots& s = *sp;
    // `ahead` is the slot moved into, `behind` the one that falls out of reach.
    std::string& ahead_url = next ? s.NextSubUrl : s.PrevSubUrl;
    std::string& behind_url = next ? s.PrevSubUrl : s.NextSubUrl;
    ViewModelRef& ahead_vm = next ? s.NextViewModel : s.PrevViewModel;
    ViewModelRef& behind_vm = next ? s.PrevViewModel : s.NextViewModel;
    NeighbourState& ahead_state = next ? s.NextState : s.PrevState;
    NeighbourState& behind_state = next ? s.PrevState : s.NextState;
    if (behind_vm) out_of_reach = *behind_vm;  // a copy taken now
    if (!ahead_vm || ahead_url.empty() || ahead_state == NeighbourState::kLoading) {
      notice = ahead_state != NeighbourState::kUnknown && ahead_state != NeighbourState::kReady;
      return;
    }
    dropped = std::move(behind_vm);
    behind_vm = s.CurrViewModel;
    s.CurrViewModel = ahead_vm;
    behind_url = s.CurrSubUrl;
    s.CurrSubUrl = ahead_url;
    to = s.CurrSubUrl;
    // The slot moved into keeps naming the now current chapter until its
    // prefetch ends; moves that way wait for it meanwhile.
    behind_state = NeighbourState::kReady;
    ahead_state = spare && !next ? NeighbourState::kUnknown : NeighbourState::kLoading;
  });
  dropped.reset();
  // Another view may show the chapter moved to already (a second tab, or
  // Back and then Next again): one view shows it, with what either has ready.
  NeighbourState next_state = NeighbourState::kLoading, prev_state = NeighbourState::kLoading;
  if (!to.empty()) {
    auto [gone, merged] = session->Merge(to);
    next_state = merged.NextState;
    prev_state = merged.PrevState;
  }
  if (out_of_reach)
    startBackground(session, [this, vm = std::move(*out_of_reach)]() mutable {
      removeChapterImages(std::move(vm));
    });
  if (to.empty()) {
    if (notice) setEndNotice(*session, from, next, named);
    if (named) {
      const std::string address = ChapterAddress(Sites, from);
      return Redirect(w, r, address.empty() ? std::string("/") : address, kStatusSeeOther);
    }
    return Redirect(w, r, "/", kStatusTemporaryRedirect);
  }
  if (next && next_state == NeighbourState::kLoading) {
    startBackground(session, [this, session, to] { LoadNext(session, to); });
  } else if (!next && !spare && prev_state == NeighbourState::kLoading) {
    startBackground(session, [this, session, to] { LoadPrev(session, to); });
  }
  if (named) {
    const std::string address = ChapterAddress(Sites, to);
    return Redirect(w, r, address.empty() ? std::string("/current/") : address, kStatusSeeOther);
  }
  Redirect(w, r, "/current/", kStatusTemporaryRedirect);
}

void Server::setEndNotice(UserSession& session, const std::string& ref, bool next, bool reader) {
  // The title as the menu's row names it.
  std::string title = "this title";
  if (provider::Provider* site = ProviderFor(ref)) {
    if (auto record = site->Record(ref, Choices()); record && !record->title.empty())
      title = DisplayTitle(record->title);
  }
  session.UpdateShowing(ref, [&](SessionSlots* sp) {
    if (!sp) return;
    SessionSlots& s = *sp;
    const NeighbourState state = next ? s.NextState : s.PrevState;
    std::string line;
    if (state == NeighbourState::kNone) {
      line = fmt::format("That was the {} chapter of {}", next ? "newest" : "first", title);
    } else if (state == NeighbourState::kLoading) {
      line = fmt::format("The {} chapter of {} is still loading: try again in a moment",
                         next ? "next" : "previous", title);
    } else if (reader) {
      // In plain words; the reason is on the console. Retry asks again.
      line = fmt::format(
          "Could not load the {} chapter of {}: the site did not answer. Retry "
          "once it is back.",
          next ? "next" : "previous", title);
      s.ReaderRetry = next ? "next" : "prev";
    } else {
      line = fmt::format("Could not load the {} chapter of {}", next ? "next" : "previous", title);
      const std::string& why = next ? s.NextError : s.PrevError;
      if (!why.empty()) line += " (" + why + ")";
    }
    // The viewer's own forms stay in the reader and say it there.
    (reader ? s.ReaderNotice : s.Notice) = std::move(line);
  });
}

void Server::HandleExit(Response& w, Request& r) {
  Redirect(w, r, "/", kStatusTemporaryRedirect);
  // From the viewer's form (it names its chapter): reading ends here, and
  // the session's chapters go, but for pages another session still shows.
  if (!r.FormValue("from").empty()) {
    auto cookie = r.GetCookie("session");
    if (auto session = cookie ? Sessions.Use(cookie->Value) : nullptr) {
      std::vector<SessionSlots> closed = session->CloseAll();
      std::vector<view::Image> images;
      for (const SessionSlots& view : closed)
        for (const ViewModelRef* vm :
             {&view.PrevViewModel, &view.CurrViewModel, &view.NextViewModel})
          if (*vm) images.insert(images.end(), (*vm)->Images.begin(), (*vm)->Images.end());
      closed.clear();  // lets go of the holds
      ImageBuffers.DropUnheld(images);
    }
  }
  startBackground(nullptr, [] { PrintLine("Cleaned last Manga"); });
}

// ---- The current chapter page ----------------------------------------------

void Server::HandleCurrent(Response& w, Request& r) {
  auto tmpl = view::GetViewTemplate(view::View::Viewer);
  if (!tmpl) AbortRequest(tmpl.error().message());
  auto found = getSessionFromCookie(w, r);
  if (!found) return;
  showChapter(w, r, **found, (*found)->Curr().SubUrl);
}

void Server::showChapter(Response& w, const Request& r, UserSession& session,
                         const std::string& chapter) {
  auto tmpl = view::GetViewTemplate(view::View::Viewer);
  if (!tmpl) AbortRequest(tmpl.error().message());
  // The notice is shown once, by this page.
  std::string reader_notice, reader_retry;
  ChapterSlot curr;
  session.UpdateShowing(chapter, [&](SessionSlots* s) {
    if (!s) return;
    curr = {s->CurrSubUrl, s->CurrViewModel};
    std::swap(reader_notice, s->ReaderNotice);
    std::swap(reader_retry, s->ReaderRetry);
  });

  provider::Provider* site = ProviderFor(curr.SubUrl);
  Result<provider::ChapterRecord> record =
      site ? site->Record(curr.SubUrl, Choices()) : Fail("no site provider");
  if (!record) PrintLine(record.error().message());
  // Nothing to show or to record (right after login, a sub-URL without ids,
  // a chapter whose page never loaded, or one whose open failed and left the
  // pages of the chapter before): the menu instead.
  if (!record || !curr.ViewModel || curr.ViewModel->SubUrl != curr.SubUrl)
    return Redirect(w, r, "/", kStatusTemporaryRedirect);

  // The records are written behind the page: their transactions, each with
  // its sync to disk, took most of the time from Next to the new chapter.
  saveView(session.User, std::move(*record), curr.SubUrl);
  site->ChapterViewed(curr.SubUrl);

  // The page names its chapter's own address, which the viewer shows in
  // place of "/current/"; never kept by the browser, as the chapter's state
  // (its neighbours, its pages still coming) is the session's.
  w.Header.Set("Cache-Control", "no-store");
  view::ImageViewModel shown = *curr.ViewModel;
  shown.Address = ChapterAddress(*site, curr.SubUrl);
  shown.ReaderNotice = std::move(reader_notice);
  shown.ReaderRetry = std::move(reader_retry);
  std::string body;
  if (auto st = view::Render(**tmpl, shown, body); !st) PrintLine(st.error().message());
  w.Write(body);
}

void Server::saveView(const database::User& user, provider::ChapterRecord record,
                      std::string sub_url) {
  const provider::Provider* site = ProviderFor(sub_url);
  std::string name = site ? std::string(site->ShortName()) : std::string();
  views_.Save(user, std::move(record), std::move(sub_url), std::move(name),
              weak_from_this().lock());
}

bool Server::WaitViewsSaved(int64_t user_id, std::chrono::milliseconds timeout) {
  return views_.WaitSaved(user_id, timeout);
}

bool Server::WaitAllViewsSaved(std::chrono::milliseconds timeout) {
  return views_.WaitAllSaved(timeout);
}

}  // namespace inkloom::server
