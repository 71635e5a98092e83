/*
 * Keeps the chapters one browser has open as a list of views, most recently shown first, and turns
 * a request's cookie into that session. Getters and setters without a chapter name act on the
 * front view; the other methods look a view up by its current sub-URL. Every method here takes the
 * session's lock itself, except the find and raiseLocked helpers, which rely on their caller
 * holding it. Methods that drop views move them out to the caller, so that the last references to
 * their pages need not be released under the lock.
 */
#include "server/session.h"

#include <cstdio>
#include <iterator>
#include <mutex>

#include "database/store.h"
#include "server/library.h"
#include "server/login.h"
#include "server/server.h"

namespace inkloom::server {

namespace {
// Stands in for the front view when there is none, so the getters can bind a reference instead of
// copying a whole SessionSlots.
const SessionSlots kNoSlots;
}  // namespace

// The caller must hold mu_, and the pointer is good only until the lock is released or views_
// changes. With two views on one chapter, the one shown later wins.
SessionSlots* UserSession::find(std::string_view chapter) {
  for (auto& view : views_)
    if (view.CurrSubUrl == chapter) return &view;
  return nullptr;
}

ChapterSlot UserSession::Prev() const {
  std::lock_guard lock(mu_);
  const SessionSlots& s = views_.empty() ? kNoSlots : views_.front();
  return {s.PrevSubUrl, s.PrevViewModel};
}
ChapterSlot UserSession::Curr() const {
  std::lock_guard lock(mu_);
  const SessionSlots& s = views_.empty() ? kNoSlots : views_.front();
  return {s.CurrSubUrl, s.CurrViewModel};
}
ChapterSlot UserSession::Next() const {
  std::lock_guard lock(mu_);
  const SessionSlots& s = views_.empty() ? kNoSlots : views_.front();
  return {s.NextSubUrl, s.NextViewModel};
}
void UserSession::SetPrev(ChapterSlot slot) {
  // On a session without views, Update first adds an empty one, so the slot is stored even before
  // any chapter is shown. PrevState is left as it was.
  Update([&](SessionSlots& s) {
    s.PrevSubUrl = std::move(slot.SubUrl);
    s.PrevViewModel = std::move(slot.ViewModel);
  });
}
void UserSession::SetCurr(ChapterSlot slot) {
  Update([&](SessionSlots& s) {
    s.CurrSubUrl = std::move(slot.SubUrl);
    s.CurrViewModel = std::move(slot.ViewModel);
  });
}
void UserSession::SetNext(ChapterSlot slot) {
  Update([&](SessionSlots& s) {
    s.NextSubUrl = std::move(slot.SubUrl);
    s.NextViewModel = std::move(slot.ViewModel);
  });
}
SessionSlots UserSession::Slots() const {
  std::lock_guard lock(mu_);
  // The copy shares the view models through their pointers, so no page data is duplicated.
  return views_.empty() ? SessionSlots() : views_.front();
}

std::optional<SessionSlots> UserSession::SlotsOf(std::string_view chapter) const {
  std::lock_guard lock(mu_);
  for (const auto& view : views_)
    if (view.CurrSubUrl == chapter) return view;
  return std::nullopt;
}

std::vector<std::string> UserSession::Shown() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> shown;
  shown.reserve(views_.size());
  // A chapter held by two views appears twice until Merge joins them.
  for (const auto& view : views_) shown.push_back(view.CurrSubUrl);
  return shown;
}

std::vector<SessionSlots> UserSession::Show(const std::string& chapter) {
  std::lock_guard lock(mu_);
  // Declared after the lock, so it is destroyed first: waiters are notified on every return path
  // while mu_ is still held, and see the finished change once they get the lock.
  Notify notify{changed_};
  std::vector<SessionSlots> gone;
  if (raiseLocked(chapter)) return gone;
  SessionSlots view;
  if (!views_.empty()) {
    // As a single view did: the pages shown before stay until the new
    // chapter's own replace them (a failed open keeps showing them).
    const SessionSlots& last = views_.front();
    view.PrevViewModel = last.PrevViewModel;
    view.CurrViewModel = last.CurrViewModel;
    view.NextViewModel = last.NextViewModel;
  }
  // The neighbour sub-URLs stay empty and both states stay kUnknown, so the borrowed neighbour
  // pages do not pass ChapterSlot::Ready for the new chapter.
  view.CurrSubUrl = chapter;
  views_.push_front(std::move(view));
  // With views A, B, C, D and a limit of 4, showing E gives E, A, B, C and hands D back.
  while (views_.size() > kMaxShownChapters) {
    gone.push_back(std::move(views_.back()));
    views_.pop_back();
  }
  return gone;
}

bool UserSession::raiseLocked(std::string_view chapter) {
  for (auto it = views_.begin(); it != views_.end(); ++it) {
    if (it->CurrSubUrl != chapter) continue;
    if (it != views_.begin()) {
      // The view is moved out before erase, which invalidates the iterator; returning right after
      // keeps the loop from using it. Raising C in A, B, C, D gives C, A, B, D.
      SessionSlots view = std::move(*it);
      views_.erase(it);
      views_.push_front(std::move(view));
    }
    return true;
  }
  return false;
}

bool UserSession::Raise(std::string_view chapter) {
  std::lock_guard lock(mu_);
  Notify notify{changed_};
  return raiseLocked(chapter);
}

std::pair<std::vector<SessionSlots>, SessionSlots> UserSession::Merge(std::string_view chapter) {
  std::lock_guard lock(mu_);
  Notify notify{changed_};
  std::vector<SessionSlots> gone;
  if (!raiseLocked(chapter)) return {std::move(gone), SessionSlots()};
  SessionSlots& keep = views_.front();
  // The state alone is not enough: kReady with a null view model still counts as not ready.
  auto ready = [](NeighbourState state, const ViewModelRef& vm) {
    return state == NeighbourState::kReady && vm;
  };
  for (auto it = views_.begin() + 1; it != views_.end();) {
    if (it->CurrSubUrl != chapter) {
      ++it;
      continue;
    }
    // A slot is taken over only when the kept view lacks it: kLoading here and kReady there swaps,
    // while two ready slots leave the kept one alone. The swap sends the replaced pages out with
    // the merged view.
    if (!ready(keep.PrevState, keep.PrevViewModel) && ready(it->PrevState, it->PrevViewModel)) {
      std::swap(keep.PrevSubUrl, it->PrevSubUrl);
      std::swap(keep.PrevViewModel, it->PrevViewModel);
      keep.PrevState = NeighbourState::kReady;
    }
    if (!ready(keep.NextState, keep.NextViewModel) && ready(it->NextState, it->NextViewModel)) {
      std::swap(keep.NextSubUrl, it->NextSubUrl);
      std::swap(keep.NextViewModel, it->NextViewModel);
      keep.NextState = NeighbourState::kReady;
    }
    gone.push_back(std::move(*it));
    it = views_.erase(it);
  }
  return {std::move(gone), views_.front()};
}

SessionSlots UserSession::Close(std::string_view chapter) {
  std::lock_guard lock(mu_);
  Notify notify{changed_};
  SessionSlots taken;
  for (auto it = views_.begin(); it != views_.end(); ++it) {
    if (it->CurrSubUrl != chapter) continue;
    // Takes only the first match, the view shown latest, so a duplicate further back stays open.
    taken = std::move(*it);
    views_.erase(it);
    break;
  }
  return taken;
}

std::vector<SessionSlots> UserSession::CloseAll() {
  std::lock_guard lock(mu_);
  Notify notify{changed_};
  std::vector<SessionSlots> taken(std::make_move_iterator(views_.begin()),
                                  std::make_move_iterator(views_.end()));
  // Moving the elements out leaves hollow views behind; without the clear they would still count
  // as shown.
  views_.clear();
  return taken;
}

database::User LocalUser() {
  database::User u;
  u.Id = 1;
  u.DisplayName = "admin";
  u.LoginName = "admin";
  return u;
}

// On failure the reply has already been written, as a redirect or an error, so the caller should
// just return.
Result<std::shared_ptr<UserSession>> Server::getSessionFromCookie(Response& w, const Request& r) {
  auto cookie = r.GetCookie("session");
  if (!cookie) {
    // A missing cookie just means the visitor is not logged in, so it leads to the login page; any
    // other cookie error is logged and answered with a server error.
    if (cookie.error().Is(kNoCookie)) {
      KeepReturnPath(w, r);  // login.h
      Redirect(w, r, "/login", kStatusTemporaryRedirect);
    } else {
      PrintLine(cookie.error().message());
      Error(w, "server error", kStatusInternalServerError);
    }
    return std::unexpected(cookie.error());
  }
  // Older than the cookie's hour, the session has ended: the browser has
  // forgotten it too.
  std::shared_ptr<UserSession> session = Sessions.Use(cookie->Value);
  if (!session) {
    KeepReturnPath(w, r);  // login.h
    Redirect(w, r, "/login", kStatusTemporaryRedirect);
    return Fail(kUnknownSession);
  }
  // The cookie's hour starts again with every use, as the session's does.
  w.Header.Add("Set-Cookie", SessionCookie(cookie->Value));
  return session;
}

}  // namespace inkloom::server
