// The server's own routes over real HTTP on loopback: redirect forms,
// sessions, login, register and the icon, on a real SQLite file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "database/manager.h"
#include "database/store.h"
#include "raw_client.h"
#include "server/server.h"
#include "web/http_server.h"

namespace inkloom::server {
namespace {

using inkloom::testing::HostLine;
using inkloom::testing::RawClient;
using inkloom::testing::RawResponse;

// Checks the server's own routes by sending raw HTTP requests to a running server and comparing
// status, headers and body, with a few checks made directly on its session table, its cookie
// lookup and its database. Each test gets a fresh directory and SQLite file: SetUp opens the
// database, makes the server on it and then starts the listener, and TearDown takes them down in
// the reverse order. Get opens a new connection per request, so the token that Login cuts out of
// the cookie is all that ties requests to a session.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel apart, as in
    // inkloom-server-test-1234-Favicon.
    dir_ = std::filesystem::temp_directory_path() /
           ("inkloom-server-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An aborted run with the same process id may have left its directory behind, and its rows
    // would show up in counts such as the one user expected after registering.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    database::StoreOptions opts;
    opts.log_sink = [](std::string_view) {};
    mgr_ = std::make_unique<database::Manager>((dir_ / "db.sqlite").string(), true, opts);
    ASSERT_TRUE(mgr_->Open());
    srv_ = New(nullptr, *mgr_);
    // Port 0 lets the system pick a free port, so the requests must ask http_ for the real one.
    auto http = srv_->Listen(0);
    ASSERT_TRUE(http) << http.error().message();
    http_ = std::move(*http);
    http_->ServeInBackground();
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so http_ and mgr_ may still be null
    // here. The listener stops first so that no handler uses the server or the database while they
    // go away.
    if (http_) http_->Stop();
    srv_.reset();
    if (mgr_) (void)mgr_->Close();
    std::filesystem::remove_all(dir_);
  }

  // Sends any method, not just GET. Each line in extra_headers must bring its own CRLF, because
  // the one added after it is the blank line that ends the head. A missing reply is recorded as a
  // failure and gives an empty response, so the caller's checks still run.
  RawResponse Get(const std::string& method, const std::string& target,
                  const std::string& extra_headers = "") {
    RawClient c(http_->Port());
    EXPECT_TRUE(c.connected());
    auto r = c.RoundTrip(
        method + " " + target + " HTTP/1.1\r\n" + HostLine(http_->Port()) + extra_headers + "\r\n",
        method == "HEAD");
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(RawResponse{});
  }

  std::string Login() {
    RawResponse r = Get("GET", "/login");
    // The match covers the whole header, so a missing, added or reordered attribute fails the test
    // and Login returns an empty token.
    static const std::regex kCookie(
        "session=([A-Za-z0-9_-]{43}); Path=/; Max-Age=3600; Secure; SameSite=Lax");
    std::smatch m;
    std::string sc = r.Get("Set-Cookie").value_or("");
    EXPECT_TRUE(std::regex_match(sc, m, kCookie)) << sc;
    return m.size() > 1 ? m[1].str() : "";
  }

  std::filesystem::path dir_;
  std::unique_ptr<database::Manager> mgr_;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<HttpServer> http_;
};

TEST_F(ServerTest, RedirectToLoginForms) {
  const std::string body = "<a href=\"/login\">Temporary Redirect</a>.\n\n";
  struct Case {
    std::string method;
    std::string target;
    bool content_type;
    std::string body;
  };
  // The replies differ by method: GET carries the HTML link, HEAD the same content type without a
  // body, and POST neither.
  const Case cases[] = {
      {"GET", "/", true, body},     {"HEAD", "/", true, ""},          {"POST", "/next", false, ""},
      {"POST", "/new/", false, ""}, {"GET", "/current/", true, body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawResponse r = Get(c.method, c.target);
    EXPECT_EQ(r.status_line, "HTTP/1.1 307 Temporary Redirect");
    EXPECT_EQ(r.Get("Location"), "/login");
    if (c.content_type)
      EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
    else
      EXPECT_EQ(r.Get("Content-Type"), std::nullopt);
    EXPECT_EQ(r.body, c.body);
    // For the POST cases this expects an explicit length of 0.
    if (c.method != "HEAD") {
      EXPECT_EQ(r.Get("Content-Length"), std::to_string(c.body.size()));
    }
    EXPECT_TRUE(r.Get("Date"));
  }
}

TEST_F(ServerTest, RouterRedirectsOverTheWire) {
  struct Case {
    std::string target;
    std::string location;
  };
  // A redirect keeps the query and escapes bytes outside ASCII, so the two bytes of é become
  // %C3%A9. A doubled slash is collapsed without a slash being added at the end.
  const Case cases[] = {
      {"/current?x=1", "/current/?x=1"},
      {"/img/12.webp", "/img/12.webp/"},
      {"/new//title/12-a/34-b", "/new/title/12-a/34-b"},
      {"/current?q=\xc3\xa9", "/current/?q=%C3%A9"},
      {"/current?a=1&b=2", "/current/?a=1&b=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawResponse r = Get("GET", c.target);
    EXPECT_EQ(r.status_line, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(r.Get("Location"), c.location);
    EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
  }
  // The same address appears in two forms: the Location header has a plain ampersand, while the
  // HTML link must escape it.
  RawResponse amp = Get("GET", "/current?a=1&b=2");
  EXPECT_EQ(amp.body, "<a href=\"/current/?a=1&amp;b=2\">Moved Permanently</a>.\n\n");
  RawResponse post = Get("POST", "/setting");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.Get("Location"), "/setting/");
  EXPECT_EQ(post.body, "");
}

TEST_F(ServerTest, LoginOpensDistinctSessions) {
  std::string a = Login();
  std::string b = Login();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  RawResponse r = Get("GET", "/login");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.Get("Location"), "/");
  EXPECT_EQ(r.Count("Set-Cookie"), 1);
  EXPECT_EQ(r.body, "<a href=\"/\">Temporary Redirect</a>.\n\n");
  {
    // Two calls of Login and the plain request above make three sessions; a login replaces none of
    // the earlier ones.
    EXPECT_EQ(srv_->Sessions.Size(), 3u);
    auto s = srv_->Sessions.Find(a);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->User, LocalUser());
    SessionSlots slots = s->Slots();
    EXPECT_EQ(slots.CurrSubUrl, "");
    EXPECT_EQ(slots.CurrViewModel, nullptr);
  }

  // Each cookie names its own session.
  for (const auto& token : {a, b}) {
    // Calls the lookup without the network, so the result can be compared by pointer: it must be
    // the very session held in the table, not an equal one.
    Request req;
    req.Method = "GET";
    req.Header.Add("Cookie", "session=" + token);
    Response w;
    auto s = srv_->getSessionFromCookie(w, req);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, srv_->Sessions.Find(token));
  }
}

TEST_F(ServerTest, SessionLookupFailures) {
  struct Case {
    std::string name;
    std::string cookie;  // "" = no Cookie header
  };
  const Case cases[] = {
      {"no cookie", ""},
      {"unknown token", "session=not-a-session"},
      {"other cookie only", "theme=dark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.Method = "GET";
    if (!c.cookie.empty()) req.Header.Add("Cookie", c.cookie);
    Response w;
    auto s = srv_->getSessionFromCookie(w, req);
    ASSERT_FALSE(s);
    // The lookup itself writes the redirect into the response when it fails.
    EXPECT_EQ(w.Status, 307);
    EXPECT_EQ(w.Header.Get("Location"), "/login");
    if (c.name == "unknown token") {
      EXPECT_TRUE(s.error().Is(kUnknownSession));
    }
  }
}

TEST_F(ServerTest, RegisterTwiceLeavesOneUser) {
  // GET registers first, then POST repeats it. The second round finds the user already there and
  // must answer just like the first.
  for (int i = 0; i < 2; ++i) {
    RawResponse r = Get(i == 0 ? "GET" : "POST", "/register");
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.Get("Location"), "/login");
  }
  std::vector<database::User> users;
  ASSERT_TRUE(database::FindAll(*mgr_, users, {}));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0], LocalUser());
}

TEST_F(ServerTest, Favicon) {
  std::string_view ico = FaviconBytes();
  ASSERT_EQ(ico.size(), 1406u);
  // The icon's numbers are little-endian: 1384 is 0x0568 and is stored as 68 05 00 00. The cast to
  // unsigned keeps bytes from 0x80 up from turning negative and spoiling the combined value.
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(ico[i]); };
  auto u16 = [&](size_t i) { return u8(i) | (u8(i + 1) << 8); };
  auto u32 = [&](size_t i) { return u16(i) | (u16(i + 2) << 16); };
  // The sizes add up: a 6-byte header and a 16-byte entry put the image at 22, and 22 + 1384 is
  // the whole 1406 bytes.
  EXPECT_EQ(u16(0), 0);           // reserved
  EXPECT_EQ(u16(2), 1);           // icon
  EXPECT_EQ(u16(4), 1);           // one image
  EXPECT_EQ(u8(6), 16);           // width
  EXPECT_EQ(u8(7), 16);           // height
  EXPECT_EQ(u16(12), 8);          // bits per pixel
  EXPECT_EQ(u32(14), 1384u);      // image size
  EXPECT_EQ(u32(18), 22u);        // image offset
  EXPECT_EQ(u32(22), 40u);        // BITMAPINFOHEADER
  EXPECT_EQ(u32(22 + 32), 256u);  // palette entries

  // The icon needs no session, so even an unknown token gets the bytes and not a redirect to the
  // login.
  for (const std::string cookie : {"", "Cookie: session=whatever\r\n"}) {
    RawResponse r = Get("GET", "/favicon.ico", cookie);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Content-Type"), "image/webp");
    EXPECT_EQ(r.body, ico);
  }
  RawResponse head = Get("HEAD", "/favicon.ico");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("Content-Length"), "1406");
  EXPECT_EQ(head.body, "");
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  RawClient c(http_->Port());
  for (int i = 0; i < 5; ++i) {
    auto r = c.RoundTrip("GET /favicon.ico HTTP/1.1\r\n" + HostLine(http_->Port()) + "\r\n");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    // HTTP/1.1 connections stay open by default, so the server is expected to send no Connection
    // header until it means to close.
    EXPECT_EQ(r->Get("Connection"), std::nullopt);
  }
  auto last = c.RoundTrip("GET /favicon.ico HTTP/1.1\r\n" + HostLine(http_->Port()) +
                          "Connection: close\r\n\r\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithoutBytes());

  // An HTTP/1.0 request that doesn't ask for keep-alive gets one reply and a close, though the
  // status line still says HTTP/1.1.
  RawClient old(http_->Port());
  auto r10 = old.RoundTrip("GET /favicon.ico HTTP/1.0\r\n" + HostLine(http_->Port()) + "\r\n");
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r10->Get("Connection"), "close");
}

}  // namespace
}  // namespace inkloom::server
