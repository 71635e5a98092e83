#include "server/login.h"

#include <fmt/core.h>

#include <cctype>

#include "database/store.h"
#include "server/library.h"
#include "server/server.h"
#include "server/session.h"

namespace inkloom::server {
namespace {

constexpr std::string_view kReturnCookie = "return_to";
constexpr size_t kMaxReturnPath = 2000;
constexpr int kStatusSeeOther = 303;

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '?' ||
         c == '=' || c == '&';
}

// A cookie value may not hold ";", ",", quotes or spaces: everything but a
// few plain characters is percent-escaped, "%" itself included, so that one
// decoding gives the path back exactly.
std::string CookieEscape(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The path part of a Referer of this reader (same host as the request).
std::optional<std::string> RefererPath(const web::Request& r) {
  const std::string referer(r.Header.Get("Referer"));
  const std::string host(r.Header.Get("Host"));
  if (host.empty()) return std::nullopt;
  for (std::string_view scheme : {"http://", "https://"}) {
    const std::string origin = std::string(scheme) + host;
    if (referer.size() > origin.size() && referer.starts_with(origin) &&
        referer[origin.size()] == '/')
      return referer.substr(origin.size());
  }
  return std::nullopt;
}

void SetReturnCookie(web::Response& w, std::string_view value, int max_age) {
  w.Header.Add("Set-Cookie", fmt::format("{}={}; Path=/login; Max-Age={}; HttpOnly; SameSite=Lax",
                                         kReturnCookie, value, max_age));
}

}  // namespace

std::string SessionCookie(std::string_view token) {
  return fmt::format("session={}; Path=/; Max-Age={}; Secure; SameSite=Lax", token,
                     Server::kSessionIdle.count());
}

std::optional<std::string> SafeReturnPath(std::string_view target) {
  if (target.empty() || target.size() > kMaxReturnPath || target.front() != '/')
    return std::nullopt;
  // "//host" and "/\host" name another site to a browser.
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return std::nullopt;
  for (unsigned char c : target)
    if (c <= ' ' || c == 0x7f || c == '\\') return std::nullopt;
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path == "/login" || path == "/login/" || path == "/register") return std::nullopt;
  return std::string(target);
}

void KeepReturnPath(web::Response& w, const web::Request& r) {
  std::optional<std::string> target;
  if (r.Method == "GET" || r.Method == "HEAD") {
    const std::string_view dest = r.Header.Get("Sec-Fetch-Dest");
    if (!dest.empty() && dest != "document") return;  // an image, a script's fetch
    target = r.Path + (r.RawQuery.empty() ? "" : "?" + r.RawQuery);
  } else {
    // A form (Next, a read mark) posted from one of the reader's pages:
    // back to that page, as the form cannot be posted again unasked.
    target = RefererPath(r);
  }
  if (!target || *target == "/") return;
  if (auto safe = SafeReturnPath(*target)) SetReturnCookie(w, CookieEscape(*safe), 600);
}

namespace login {

void HandleLogin(web::Response& w, web::Request& r, web::SessionStore<UserSession>& sessions) {
  auto token = sessions.Open(std::make_shared<UserSession>(LocalUser()));
  if (!token) {
    PrintLine(token.error().message());
    return web::Error(w, "server error", web::kStatusInternalServerError);
  }
  w.Header.Add("Set-Cookie", SessionCookie(*token));
  std::string back = "/";
  if (auto kept = r.GetCookie(std::string(kReturnCookie))) {
    SetReturnCookie(w, "", 0);  // once
    auto decoded = web::Unescape(kept->Value, /*plus_is_space=*/false);
    // Whoever could set the cookie (another program on localhost) must not
    // send the user elsewhere: the same check as when it was kept.
    if (decoded)
      if (auto safe = SafeReturnPath(*decoded)) back = std::move(*safe);
  }
  // A login reached by a posted form goes back to its page with a GET.
  const bool get = r.Method == "GET" || r.Method == "HEAD";
  web::Redirect(w, r, back, get || back == "/" ? web::kStatusTemporaryRedirect : kStatusSeeOther);
}

void HandleRegister(web::Response& w, web::Request& r, database::Manager& db) {
  database::User u = LocalUser();
  // The row exists after the first call; the failing insert changes nothing.
  (void)database::InsertRecord(db, u);
  web::Redirect(w, r, "/login", web::kStatusTemporaryRedirect);
}

}  // namespace login

}  // namespace inkloom::server
