#include "server/session.h"

#include <cstdio>
#include <mutex>

#include "database/store.h"
#include "server/library.h"
#include "server/login.h"
#include "server/server.h"

namespace inkloom::server {

ChapterSlot UserSession::Prev() const {
  std::lock_guard lock(mu_);
  return {slots_.PrevSubUrl, slots_.PrevViewModel};
}
ChapterSlot UserSession::Curr() const {
  std::lock_guard lock(mu_);
  return {slots_.CurrSubUrl, slots_.CurrViewModel};
}
ChapterSlot UserSession::Next() const {
  std::lock_guard lock(mu_);
  return {slots_.NextSubUrl, slots_.NextViewModel};
}
void UserSession::SetPrev(ChapterSlot slot) {
  std::lock_guard lock(mu_);
  slots_.PrevSubUrl = std::move(slot.SubUrl);
  slots_.PrevViewModel = std::move(slot.ViewModel);
}
void UserSession::SetCurr(ChapterSlot slot) {
  std::lock_guard lock(mu_);
  slots_.CurrSubUrl = std::move(slot.SubUrl);
  slots_.CurrViewModel = std::move(slot.ViewModel);
}
void UserSession::SetNext(ChapterSlot slot) {
  std::lock_guard lock(mu_);
  slots_.NextSubUrl = std::move(slot.SubUrl);
  slots_.NextViewModel = std::move(slot.ViewModel);
}
SessionSlots UserSession::Slots() const {
  std::lock_guard lock(mu_);
  return slots_;
}

database::User LocalUser() {
  database::User u;
  u.Id = 1;
  u.DisplayName = "admin";
  u.LoginName = "admin";
  return u;
}

Result<std::shared_ptr<UserSession>> Server::getSessionFromCookie(Response& w, const Request& r) {
  auto cookie = r.GetCookie("session");
  if (!cookie) {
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
