// Who may talk to the reader: hostile requests over a real socket against the
// whole server, with what each changed in the database and the session.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/log_text.h"
#include "menu_rig.h"
#include "web/request_guard.h"

namespace inkloom::server {
namespace {

using testing::MenuRig;
using testing::RawClient;
using testing::RawResponse;

// One request with the given extra header lines on a fresh connection.
RawResponse Send(uint16_t port, const std::string& method, const std::string& target,
                 const std::string& headers, const std::string& cookie = "",
                 const std::string& form = "") {
  // Each call opens its own connection, so no case inherits keep-alive state or unread bytes from
  // the one before. Every header line passed in must end with its own CRLF, because the next
  // header is appended directly after it.
  RawClient c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\n" + headers;
  if (!cookie.empty()) req += "Cookie: session=" + cookie + "\r\n";
  // The length is sent for POST alone, so a form given with another method would trail the request
  // as undeclared bytes; callers leave it empty there.
  if (method == "POST") {
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n";
  }
  req += "\r\n" + form;
  // HEAD is passed on because its answer has no body to wait for, whatever length it announces. A
  // failed round trip becomes a default RawResponse, which leaves the failure to the caller's own
  // checks.
  return c.RoundTrip(req, method == "HEAD").value_or(RawResponse{});
}

// Sends all cases with one logged-in session, then checks the stored state once at the end, so a
// single case that got through shows up there even if its status looked right. The last step
// repeats the open as a same-origin post, to show that the target itself works and that the
// refusals came from the headers.
TEST(RequestGuardTest, HostileRequestsChangeNothing) {
  MenuRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  // A real record gives the delete cases something to remove; without it, finding nothing deleted
  // would prove nothing.
  const int64_t record = rig.AddReading(1, {110100, "moonlit-harbor", std::string("t"), "1"});
  // The thumbnail is already in memory, so the own-image case can answer 200 and the 403 of the
  // image probe cannot stem from a missing image.
  rig.server().ImageBuffers.PutThumbnail(
      110100, std::make_shared<const std::string>(rig.site().ThumbnailBytes(110100)));
  const uint16_t port = rig.port();
  const std::string p = std::to_string(port);
  const std::string own = "Host: localhost:" + p + "\r\n";
  const std::string chapter = rig.site().ChapterSubUrl(2000001);
  const std::string delete_form = "mangaId=" + std::to_string(record);
  // Builds the three Fetch Metadata headers that a browser adds by itself. The mode and
  // destination matter as well as the site: a cross-site navigation to a chapter gets the confirm
  // page with 200, while the same address requested as an image gets 403.
  auto fetch_site = [](const char* site, const char* mode, const char* dest) {
    return std::string("Sec-Fetch-Site: ") + site + "\r\nSec-Fetch-Mode: " + mode +
           "\r\nSec-Fetch-Dest: " + dest + "\r\n";
  };
  const std::string cross_nav = fetch_site("cross-site", "navigate", "document");
  const std::string cross_img = fetch_site("cross-site", "no-cors", "image");
  const std::string same_site_nav = fetch_site("same-site", "navigate", "document");

  struct Case {
    std::string name, method, target, headers, form;
    int status;
    // Left empty, the body is not checked and the status alone decides.
    std::string body_has = "";
  };
  // The statuses fall into three groups: 421 for a Host or target that is not this reader at its
  // port, 403 for a request from another origin that acts or probes, and 200 for what may pass. In
  // the form cases substr(7) cuts the leading "/title/", seven characters, since the field carries
  // the rest of the path.
  const std::vector<Case> cases = {
      // Host: DNS rebinding and requests without a Host.
      {"rebound name", "GET", "/", "Host: evil.example:" + p + "\r\n", "", 421},
      {"no Host", "GET", "/", "", "", 421},
      {"no port", "GET", "/", "Host: localhost\r\n", "", 421},
      {"other port", "GET", "/", "Host: localhost:1\r\n", "", 421},
      {"two Hosts", "GET", "/", own + "Host: evil.example\r\n", "", 421},
      {"absolute target of another host", "GET", "http://evil.example/", own, "", 421},
      {"rebound login", "GET", "/login", "Host: evil.example:" + p + "\r\n", "", 421},
      {"rebound delete", "POST", "/delete", "Host: evil.example:" + p + "\r\n", delete_form, 421},
      // Other origins acting.
      {"cross-site setting link", "GET", "/setting/set/order/chapter", own + cross_nav, "", 403},
      {"cross-site theme form", "POST", "/setting/", own + "Origin: http://evil.example\r\n",
       "setting=theme&theme=dark", 403},
      {"other localhost port posts", "POST", "/setting/",
       own + "Origin: http://localhost:" + std::to_string(port + 1) + "\r\n",
       "setting=theme&theme=dark", 403},
      {"same-site delete", "POST", "/delete", own + same_site_nav, delete_form, 403},
      {"cross-site open form", "POST", "/new/", own + cross_nav, "subUrl=" + chapter.substr(7),
       403},
      {"cross-site open as image", "GET", "/new" + chapter, own + cross_img, "", 403},
      {"cross-site next", "POST", "/next", own + cross_nav, "", 403},
      {"cross-site retry", "POST", "/retry/2000001_0.bmp", own + cross_nav, "", 403},
      {"cross-site register", "GET", "/register", own + cross_nav, "", 403},
      // No probing of the library or the loading state.
      {"image probe", "GET", "/img/110100/", own + cross_img, "", 403},
      {"loading probe", "GET", "/loading",
       own + fetch_site("cross-site", "cors", "empty") + "Origin: http://evil.example\r\n", "",
       403},
      // A link from another site to a chapter asks first.
      {"cross-site chapter link", "GET", "/new" + chapter, own + cross_nav, "", 200,
       "Open this chapter?"},
      {"cross-site chapter address", "GET", "/read/bato" + chapter, own + cross_nav, "", 200,
       "Open this chapter?"},
      {"cross-site chapter address as image", "GET", "/read/bato" + chapter, own + cross_img, "",
       403},
      {"cross-site move from a named chapter", "POST", "/next", own + cross_nav,
       "from=" + chapter, 403},
      // Links from elsewhere to the menu, and the reader's own pages, work.
      {"cross-site menu link", "GET", "/", own + cross_nav, "", 200, "<table"},
      {"own image", "GET", "/img/110100/", own + fetch_site("same-origin", "no-cors", "image"), "",
       200},
      {"typed menu address", "GET", "/",
       "Host: 127.0.0.1:" + p + "\r\n" + fetch_site("none", "navigate", "document"), "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid cookie goes along each time, so a refusal cannot be explained by a missing login.
    RawResponse r = Send(port, c.method, c.target, c.headers, cookie, c.form);
    EXPECT_EQ(r.status, c.status);
    // No new session: at most the one it has, its hour started again.
    if (auto set = r.Get("Set-Cookie")) {
      EXPECT_TRUE(set->starts_with("session=" + cookie + ";")) << *set;
    }
    if (!c.body_has.empty()) {
      EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body;
    }
  }

  // Nothing of it reached the database, the session or the site.
  std::vector<database::Setting> settings;
  // The query itself must succeed first, since a failed one would leave the vector empty too and
  // the next check would pass for the wrong reason.
  ASSERT_TRUE(database::FindAll(rig.db(), settings, {}));
  EXPECT_TRUE(settings.empty());
  database::Manga m;
  EXPECT_TRUE(database::FindFirst(rig.db(), m, {database::Condition::Key(record)}));
  // An empty SubUrl means the session has no open chapter, and the zero count below means that
  // even the confirm pages, answered with 200, did not ask the site for it.
  EXPECT_EQ(rig.Session(cookie)->Curr().SubUrl, "");
  EXPECT_EQ(rig.site().Count(chapter), 0u);

  // The confirm page's button is a post from the reader's own page: it opens.
  RawResponse opened = Send(port, "POST", "/new" + chapter,
                            own + fetch_site("same-origin", "navigate", "document"), cookie);
  EXPECT_EQ(opened.status, 307);
  EXPECT_EQ(opened.Get("Location"), "/current/");
  EXPECT_EQ(rig.Session(cookie)->Curr().SubUrl, chapter);
  // The open started loads in the background; they finish here, before the rig is torn down.
  ASSERT_TRUE(rig.WaitForLoads(cookie));
}

// Replaces the clock so that hours pass at once. The first half covers expiry by idle time, the
// second the cap on the number of sessions.
TEST(SessionLimitsTest, IdleSessionsExpireAndTheOldestMakeRoom) {
  MenuRig rig;
  ASSERT_TRUE(rig.ok());
  // The lambda holds its own reference to the counter, so the clock stays valid as long as the
  // server keeps it. It is atomic because server threads may read it while the test moves it
  // forward.
  auto now = std::make_shared<std::atomic<int64_t>>(0);  // seconds
  rig.server().Sessions.SetClock([now] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load()));
  });
  auto sessions = [&] { return rig.server().Sessions.Size(); };
  const std::string a = rig.Login();
  *now += 50 * 60;
  EXPECT_EQ(rig.Send("GET", "/", a).status, 200);  // in use: its hour starts again
  *now += 50 * 60;
  // This is 100 minutes after the login but 50 after the last request. An hour counted from the
  // login would have ended by now, so 200 shows that each use restarts it.
  EXPECT_EQ(rig.Send("GET", "/", a).status, 200);
  *now += 61 * 60;
  RawResponse late = rig.Send("GET", "/", a);
  // After 61 idle minutes the hour is over, and the old cookie is treated like no login at all.
  EXPECT_EQ(late.status, 307);
  EXPECT_EQ(late.Get("Location"), "/login");
  const std::string b = rig.Login();
  EXPECT_EQ(sessions(), 1u);  // the expired one is gone
  EXPECT_EQ(rig.Session(a), nullptr);

  // Past the cap, each login drops the session unused longest.
  std::vector<std::string> tokens = {b};
  // With b there are kMaxSessions + 3 tokens in the end, three too many, so exactly tokens 0 to 2
  // must be gone and token 3 is the oldest left. The clock moves one second before each login so
  // that no two sessions tie for the longest unused.
  for (size_t i = 0; i < Server::kMaxSessions + 2; ++i) {
    *now += 1;
    tokens.push_back(rig.Login());
  }
  EXPECT_EQ(sessions(), Server::kMaxSessions);
  EXPECT_EQ(rig.Session(tokens[0]), nullptr);
  EXPECT_EQ(rig.Session(tokens[1]), nullptr);
  EXPECT_EQ(rig.Session(tokens[2]), nullptr);
  EXPECT_NE(rig.Session(tokens[3]), nullptr);
  EXPECT_NE(rig.Session(tokens.back()), nullptr);
}

// Writes fail as on a full disk: every insert, update and delete is refused.
void FailEveryWrite(const std::filesystem::path& db, bool on) {
  // A second connection to the same file is enough: triggers are part of the database schema, so
  // they also bind the server's own connection.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // Waits up to five seconds for a lock held by the server's connection instead of failing at once
  // with a busy error.
  sqlite3_busy_timeout(raw, 5000);
  for (const char* table : {"manga_definitions", "mangas", "chapters", "settings"}) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      // The name depends on table and operation alone, for example full_mangas_INSERT, so the call
      // with false drops exactly what the call with true created. The calls must therefore
      // alternate, beginning with true.
      const std::string name = std::string("full_") + table + "_" + op;
      // RAISE(ABORT) undoes the statement and hands its text to the caller as the error message,
      // which is the text the tests look for in the console and in the pages.
      const std::string sql = on ? "CREATE TRIGGER " + name + " BEFORE " + op + " ON " + table +
                                       " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                                 : "DROP TRIGGER " + name;
      char* msg = nullptr;
      EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << msg;
      sqlite3_free(msg);
    }
  }
  sqlite3_close(raw);
}

TEST(SaveFailureTest, AFailedWriteIsShownNeverPassedOffAsDone) {
  MenuRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  const int64_t record = rig.AddReading(1, {110100, "moonlit-harbor", std::string("t"), "1"});
  const std::string chapter = rig.site().ChapterSubUrl(2000002);
  ASSERT_EQ(rig.Send("POST", "/new/", cookie, "subUrl=" + chapter.substr(7)).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  // Comes after the chapter has been opened and loaded, so that the failures below concern the
  // view, the setting and the delete, not the opening.
  FailEveryWrite(rig.dir() / "db.sqlite", true);

  // The chapter is still shown; the menu and the console say it was not saved.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rig.Send("GET", "/current/", cookie).status, 200);
  RawResponse setting = rig.Send("POST", "/setting/", cookie, "setting=theme&theme=dark");
  RawResponse deleted = rig.Send("POST", "/delete", cookie, "mangaId=" + std::to_string(record));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The console line starts in lower case and the pages' message with a capital, hence two search
  // strings.
  EXPECT_NE(err.find("could not save: database or disk is full"), std::string::npos) << err;
  for (const RawResponse* r : {&setting, &deleted}) {
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->body.find("Could not save: database or disk is full"), std::string::npos)
        << r->body;
  }
  const std::string notice = "Could not save: database or disk is full";
  // Viewing the chapter still answered 200, so the menu is where the user learns that the view was
  // not saved.
  EXPECT_NE(rig.Menu(cookie).page.body.find(notice), std::string::npos);

  // Once writes work again, the next view is saved and the notice goes.
  FailEveryWrite(rig.dir() / "db.sqlite", false);
  EXPECT_EQ(rig.Send("GET", "/current/", cookie).status, 200);
  EXPECT_EQ(rig.Menu(cookie).page.body.find(notice), std::string::npos);
  database::Chapter viewed;
  // The vanished notice alone could hide a lost write; the row for this chapter proves that the
  // second view was stored.
  EXPECT_TRUE(database::FindFirst(rig.db(), viewed, {{"chapter_id = ?", {int64_t{2000002}}}}));
}

TEST(EscapeControlsTest, OutsideTextStaysOneLineOfPlainText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain /title/1-a/2-ch_3", "plain /title/1-a/2-ch_3"},
      {"\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
      {"a\nb\rc\td\x7f", "a\\x0ab\\x0dc\\x09d\\x7f"},
      {"caf\xc3\xa9 \xe2\x80\x94", "caf\xc3\xa9 \xe2\x80\x94"},  // UTF-8 kept
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b"
       "31m"},                              // C1 CSI as UTF-8
      {"\x9b\xff\xc3", "\\x9b\\xff\\xc3"},  // not UTF-8
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      // Bidirectional controls would turn the rest of the line around.
      {"Title \xe2\x80\xae"
       "1.3 hC",
       "Title \\u202e1.3 hC"},
      {"\xe2\x80\xaa\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
       "\\u202a\\u202d\\u2066\\u2069\\u200e\\u200f\\u061c"},
      {"\xe2\x80\xa9\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x81\xaa"},  // neighbours kept
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

TEST(RequestGuardTest, EscapesInASubUrlNeverReachTheTerminal) {
  MenuRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The form field arrives percent-encoded: ESC ] 0 ; x BEL, ESC [ 2 J, a line feed.
  RawResponse r =
      rig.Send("POST", "/new/", cookie, "subUrl=1-a%1B%5D0%3Bx%07%1B%5B2J%0Afake/2-ch_1");
  // Output from the load must be written before the captures end, or the checks below would miss
  // it.
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 502);
  for (const std::string* text : {&out, &err}) {
    for (char c : *text) {
      // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative there
      // and count as a control. Line feeds are allowed as the log's own line ends; the check of
      // the error text below covers the one sent in the form.
      EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << *text;
    }
  }
  // The doubled backslashes stand for single ones in the output, so the decoded %0A must appear as
  // the four visible characters \x0a within one line.
  EXPECT_NE(err.find("could not load the chapter /title/1-a\\x1b]0;x\\x07\\x1b[2J\\x0afake/2-ch_1"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace inkloom::server
