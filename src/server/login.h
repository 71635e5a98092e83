// Signing in the built-in user, and the session cookie's hour counted from
// the last use: every page that finds its session sends the cookie again
// with a fresh Max-Age (the store's idle time slides the same way). When a
// session has ended, the page asked for is kept in a short cookie of its
// own and the login goes back to it, so a deep link (/search?q=..., a
// title page, the chapter being read) survives the login. Only a path of
// this reader is ever gone back to, never another site.
//
//   if (auto back = SafeReturnPath("/search?q=a")) ...   // "/search?q=a"
//   SafeReturnPath("//evil.example/")                      // nullopt
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database/manager.h"
#include "web/http.h"
#include "web/session_store.h"

namespace inkloom::server {

struct UserSession;

// The cookie that names a session for its next hour.
[[nodiscard]] std::string SessionCookie(std::string_view token);

// `target` when it is a path on this reader that a login may go back to:
// it starts with one "/" (not "//" nor "/\"), holds no backslash, control
// character or white space, is not the login itself, and is at most 2000
// bytes. nullopt otherwise.
[[nodiscard]] std::optional<std::string> SafeReturnPath(std::string_view target);

// Before a request without a session is sent to "/login": keeps the page it
// asked for (a GET of a page, or for a form posted from a page of this
// reader that page) for the login to go back to. Images, scripts' fetches
// and the menu itself keep nothing.
void KeepReturnPath(web::Response& w, const web::Request& r);

namespace login {

// "/login": opens a session for the built-in user, sets its cookie and
// goes back to the page kept by KeepReturnPath (once), else to "/".
void HandleLogin(web::Response& w, web::Request& r, web::SessionStore<UserSession>& sessions);

// "/register": stores the built-in user (once) and goes on to "/login".
void HandleRegister(web::Response& w, web::Request& r, database::Manager& db);

}  // namespace login

}  // namespace inkloom::server
