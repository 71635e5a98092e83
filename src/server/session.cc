#include "server/session.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "database/store.h"
#include "server/library.h"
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

Result<std::string> NewSessionToken() {
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  // base64url: letters, digits, "-" and "_", all allowed in a cookie value unquoted.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int nbits = 0;
  for (unsigned char c : raw) {
    bits = (bits << 8) | c;
    nbits += 8;
    while (nbits >= 6) {
      nbits -= 6;
      out.push_back(kAlphabet[(bits >> nbits) & 63]);
    }
  }
  if (nbits > 0) out.push_back(kAlphabet[(bits << (6 - nbits)) & 63]);
  return out;
}

Result<std::shared_ptr<UserSession>> Server::getSessionFromCookie(Response& w, const Request& r) {
  auto cookie = r.GetCookie("session");
  if (!cookie) {
    if (cookie.error().Is(kNoCookie)) {
      Redirect(w, r, "/login", kStatusTemporaryRedirect);
    } else {
      PrintLine(cookie.error().message());
      Error(w, "server error", kStatusInternalServerError);
    }
    return std::unexpected(cookie.error());
  }
  std::shared_ptr<UserSession> session;
  {
    std::shared_lock lock(Mutex);
    if (auto it = Sessions.find(cookie->Value); it != Sessions.end()) session = it->second;
  }
  if (session) {
    const auto now = SessionClock();
    // Older than the cookie's hour: the browser has forgotten it; so do we
    // (the next login removes it).
    if (now - session->LastUsed.load() > kSessionIdle)
      session.reset();
    else
      session->LastUsed.store(now);
  }
  if (!session) {
    Redirect(w, r, "/login", kStatusTemporaryRedirect);
    return Fail(kUnknownSession);
  }
  return session;
}

void Server::HandleLogin(Response& w, Request& r) {
  // Dropped sessions are destroyed after the lock is released: their view
  // models release their images under it.
  std::vector<std::shared_ptr<UserSession>> dropped;
  std::unique_lock lock(Mutex);
  auto token = NewSessionToken();
  if (!token) {
    // Without a secure token no session can be opened; guessing one is worse.
    PrintLine(token.error().message());
    return Error(w, "server error", kStatusInternalServerError);
  }
  const auto now = SessionClock();
  std::erase_if(Sessions, [&](auto& entry) {
    if (now - entry.second->LastUsed.load() <= kSessionIdle) return false;
    dropped.push_back(std::move(entry.second));
    return true;
  });
  if (Sessions.size() >= kMaxSessions) {
    auto oldest = Sessions.begin();
    for (auto it = Sessions.begin(); it != Sessions.end(); ++it)
      if (it->second->LastUsed.load() < oldest->second->LastUsed.load()) oldest = it;
    dropped.push_back(std::move(oldest->second));
    Sessions.erase(oldest);
  }
  auto session = std::make_shared<UserSession>(LocalUser());
  session->LastUsed.store(now);
  Sessions.emplace(*token, std::move(session));
  w.Header.Add("Set-Cookie", "session=" + *token + "; Path=/; Max-Age=3600; Secure; SameSite=Lax");
  Redirect(w, r, "/", kStatusTemporaryRedirect);
  lock.unlock();
}

void Server::HandleRegister(Response& w, Request& r) {
  std::unique_lock lock(Mutex);
  database::User u = LocalUser();
  // The row exists after the first call; the failing insert changes nothing.
  (void)database::InsertRecord(DbMgr, u);
  Redirect(w, r, "/login", kStatusTemporaryRedirect);
}

}  // namespace inkloom::server
