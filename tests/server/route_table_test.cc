// The route table as the server registers it: which handler a request
// reaches, or where the router sends it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "database/manager.h"
#include "server/server.h"
#include "web/router.h"

namespace inkloom::server {
namespace {

// One request and its expected outcome. Either pattern or redirect is filled in, and a non-empty
// redirect decides that the router itself must answer.
struct RouteCase {
  std::string method;
  std::string path;
  std::string query;
  std::string pattern;   // expected pattern, when a handler runs
  std::string redirect;  // expected 301 Location, when the router answers
  // Lists just the path values worth checking; a case that leaves it empty says nothing about what
  // was captured.
  std::map<std::string, std::string> values = {};
};

// Asks the router directly, without a socket, so a wrong match shows as a wrong pattern rather
// than as some page's content.
TEST(RouterTest, RouteTable) {
  database::Manager mgr(":memory:", false);  // never opened; routing needs no database
  auto srv = New(nullptr, mgr);
  // A pattern ending in a slash takes everything below it, one without needs the exact path, and
  // the most specific match wins. "/" catches the rest, including a known path with the wrong
  // method: GET /next lands there, while HEAD is served by GET patterns. Paths are split before
  // they are decoded, so 12%2Fa stays one segment and yields "12/a", and the malformed 12%zza is
  // kept as written. Doubled slashes, dot segments and a missing final slash lead to a redirect
  // that keeps the query.
  const RouteCase cases[] = {
      {"GET", "/", "", "/", ""},
      {"GET", "/current", "", "", "/current/"},
      {"GET", "/current", "x=1", "", "/current/?x=1"},
      {"HEAD", "/current", "", "", "/current/"},
      {"GET", "/current/", "", "/current/", ""},
      {"POST", "/current/anything/else", "", "/current/", ""},
      {"GET", "/img/12.webp", "", "", "/img/12.webp/"},
      {"GET", "/img/12.webp/", "", "/img/{url}/", "", {{"url", "12.webp"}}},
      {"GET", "/img/12.webp/more", "", "/img/{url}/", "", {{"url", "12.webp"}}},
      {"GET", "/img/a%20b.png/", "", "/img/{url}/", "", {{"url", "a b.png"}}},
      {"GET", "/img", "", "/", ""},
      {"GET", "/new//title/12-a/34-b", "", "", "/new/title/12-a/34-b"},
      {"GET",
       "/new/title/12-a/34-b",
       "",
       "/new/title/{title}/{chapter}",
       "",
       {{"title", "12-a"}, {"chapter", "34-b"}}},
      {"POST", "/new/title/12-a/34-b", "", "/new/title/{title}/{chapter}", ""},
      {"GET", "/new/title/12-a", "", "/new/", ""},
      {"GET", "/new/title/12-a/34-b/", "", "/new/", ""},
      {"GET", "/new/title/12-a/34-b/c", "", "/new/", ""},
      {"GET",
       "/new/title/12%2Fa/34-b",
       "",
       "/new/title/{title}/{chapter}",
       "",
       {{"title", "12/a"}, {"chapter", "34-b"}}},
      {"GET",
       "/new/title/12%zza/34-b",
       "",
       "/new/title/{title}/{chapter}",
       "",
       {{"title", "12%zza"}, {"chapter", "34-b"}}},
      {"POST", "/new", "", "", "/new/"},
      {"POST", "/new/", "", "/new/", ""},
      {"GET", "/read/bato/title/12-a/34-b", "", "/read/", ""},
      {"POST", "/read/mangadex/chapter/x", "", "/read/", ""},
      {"GET", "/next", "", "/", ""},
      {"POST", "/next", "", "POST /next", ""},
      {"POST", "/prev", "", "POST /prev", ""},
      {"POST", "/exit", "", "POST /exit", ""},
      {"GET", "/exit", "", "/", ""},
      {"POST", "/delete", "", "POST /delete", ""},
      {"PUT", "/delete", "", "/", ""},
      {"POST", "/setting", "", "", "/setting/"},
      {"GET", "/setting", "", "/", ""},
      {"POST", "/setting/", "", "POST /setting/", ""},
      {"GET",
       "/setting/set/order/title",
       "",
       "GET /setting/set/{setting}/{value}",
       "",
       {{"setting", "order"}, {"value", "title"}}},
      {"HEAD",
       "/setting/set/order/title",
       "",
       "GET /setting/set/{setting}/{value}",
       "",
       {{"setting", "order"}, {"value", "title"}}},
      {"POST", "/setting/set/order/title", "", "POST /setting/", ""},
      {"GET", "/setting/set/order", "", "/", ""},
      {"GET", "/setting/set/order/", "", "/", ""},
      {"DELETE", "/register", "", "/register", ""},
      {"GET", "/login", "", "/login", ""},
      {"GET", "/login/", "", "/", ""},
      {"OPTIONS", "/favicon.ico", "", "/favicon.ico", ""},
      {"GET", "/cur%72ent/", "", "/current/", ""},
      {"GET", "/a/../current/", "", "", "/current/"},
      {"GET", "/./current/x/./y", "", "", "/current/x/y"},
      {"GET", "/current/x/..", "", "", "/current/"},
      {"GET", "//", "q=1", "", "/?q=1"},
      {"BREW", "/anything", "", "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.query.empty() ? "" : "?" + c.query));
    Match m = srv->Dispatch(c.method, c.path, c.query);
    // Checked for handler cases too, where the expected empty string means that the router must
    // not redirect.
    EXPECT_EQ(m.redirect, c.redirect);
    if (c.redirect.empty()) {
      EXPECT_EQ(m.pattern, c.pattern);
      for (const auto& [k, v] : c.values) {
        // The values are a list of name and value pairs, so each expected name is searched for.
        // Extra captured names go unnoticed.
        auto it = std::find_if(m.values.begin(), m.values.end(),
                               [&](const auto& p) { return p.first == k; });
        // Must be an ASSERT, because the next line dereferences the iterator, which is invalid at
        // the end of the list.
        ASSERT_NE(it, m.values.end()) << k;
        EXPECT_EQ(it->second, v) << k;
      }
    } else {
      // With a redirect no handler may be chosen as well, and -1 stands for none.
      EXPECT_EQ(m.route, -1);
    }
  }
}

}  // namespace
}  // namespace inkloom::server
