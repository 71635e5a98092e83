// Progress that means one thing (the chapter read furthest), read marks set
// by hand, and sessions whose hour slides and whose login keeps the page
// asked for: pure parts, then through the server against the fake site.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "menu_rig.h"
#include "server/login.h"
#include "server/progress.h"

namespace inkloom::server::testing {
namespace {

std::string FormEscape(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

database::Chapter Row(int64_t id, int64_t chapter_id, std::string number, int64_t when,
                      std::string url = "") {
  return database::Chapter{id, chapter_id, std::move(url), "", std::move(number), when, 1, 1};
}

TEST(FurthestRead, TheListDecidesThenTheNumberThenTheTime) {
  // Newest first, as sites list them; the 7 is another group's upload of 7.
  const ChapterList list = {{"/c/10", 10, "10", {}, "2"},
                            {"/c/7", 7, "7", {"/c/7b"}, "1"},
                            {"/c/2", 2, "2", {}, "1"},
                            {"/c/1", 1, "1", {}, "1"}};
  struct Case {
    const char* name;
    std::vector<database::Chapter> read;
    const ChapterList* list;
    int64_t want;  // the row's Id; 0: none
  };
  const std::vector<Case> cases = {
      {"nothing read", {}, &list, 0},
      {"re-read an old one last", {Row(1, 1, "1", 900), Row(2, 7, "7", 500)}, &list, 2},
      {"by another upload's address", {Row(1, 2, "2", 900), Row(2, 0, "", 100, "/c/7b")}, &list, 2},
      // Not listed (removed): its number places it among the listed ones.
      {"unlisted but higher", {Row(1, 7, "7", 900), Row(2, 99, "12", 100)}, &list, 2},
      {"no list: by number", {Row(1, 1, "1", 900), Row(2, 10, "10", 100)}, nullptr, 2},
      {"no list, numbers equal: read last", {Row(1, 0, "3", 100), Row(2, 0, "3", 900)}, nullptr, 2},
      {"no numbers: read last", {Row(1, 0, "extra", 900), Row(2, 0, "Oneshot", 100)}, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const database::Chapter* got = FurthestRead(c.read, c.list);
    EXPECT_EQ(got ? got->Id : 0, c.want);
  }
  const database::Chapter ten = Row(1, 10, "10", 1);
  EXPECT_EQ(VolumeOf(ten, &list), "2");
  EXPECT_EQ(VolumeOf(ten, nullptr), "");
}

TEST(SafeReturnPath, OnlyPathsOfThisReader) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/search?q=moon%20lit&page=2", "/search?q=moon%20lit&page=2"},
      {"/series/110100", "/series/110100"},
      {"/read/bato/2000002", "/read/bato/2000002"},
      {"", std::nullopt},
      {"search", std::nullopt},
      {"//evil.example/", std::nullopt},
      {"/\\evil.example/", std::nullopt},
      {"/a\\b", std::nullopt},
      {"https://evil.example/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"/ok\r\nSet-Cookie: x=1", std::nullopt},
      {"/a b", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/login", std::nullopt},
      {"/login?x=1", std::nullopt},
      {"/register", std::nullopt},
      {"/" + std::string(2000, 'a'), std::nullopt},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(SafeReturnPath(target), want);
  }
}

std::string ReturnCookie(const RawResponse& r) {
  for (const auto& [name, value] : r.headers) {
    if (name == "Set-Cookie" && value.starts_with("return_to="))
      return value.substr(0, value.find(';'));
  }
  return "";
}

// The login goes back to the page asked for while signed out; a cookie of
// that name set by anyone else cannot send the user to another site.
TEST(SessionTest, TheLoginGoesBackToThePageAskedFor) {
  MenuRig rig;
  ASSERT_TRUE(rig.ok());
  RawResponse asked = rig.Send("GET", "/search?q=moon%20lit");
  EXPECT_EQ(asked.status, 307);
  EXPECT_EQ(asked.Get("Location"), "/login");
  const std::string kept = ReturnCookie(asked);
  ASSERT_FALSE(kept.empty());
  auto login = [&](const std::string& cookie) {
    RawClient c(rig.port());
    auto r = c.RoundTrip("GET /login HTTP/1.1\r\n" + HostLine(rig.port()) + "Cookie: " + cookie +
                         "\r\n\r\n");
    return r.value_or(RawResponse{});
  };
  RawResponse back = login(kept);
  EXPECT_EQ(back.status, 307);
  EXPECT_EQ(back.Get("Location"), "/search?q=moon%20lit");
  EXPECT_EQ(ReturnCookie(back), "return_to=");  // used once

  for (const std::string hostile :
       {"return_to=%2F%2Fevil.example%2F", "return_to=https%3A%2F%2Fevil.example",
        "return_to=%2F%5Cevil.example", "return_to=%2Fok%0D%0ALocation%3A%20x", "return_to=%ZZ"}) {
    SCOPED_TRACE(hostile);
    EXPECT_EQ(login(hostile).Get("Location"), "/");
  }
  // The menu itself, and an image, keep nothing.
  EXPECT_EQ(ReturnCookie(rig.Send("GET", "/")), "");
  auto raw = [&](const std::string& request) {
    RawClient c(rig.port());
    return c.RoundTrip(request).value_or(RawResponse{});
  };
  const std::string host = HostLine(rig.port());
  EXPECT_EQ(
      ReturnCookie(raw("GET /series/110100 HTTP/1.1\r\n" + host + "Sec-Fetch-Dest: image\r\n\r\n")),
      "");
  // A form posted from a page of this reader goes back to that page (the
  // form is not posted again); from anywhere else, nowhere.
  const std::string origin = "http://localhost:" + std::to_string(rig.port());
  auto posted = [&](const std::string& referer) {
    return ReturnCookie(raw("POST /mark HTTP/1.1\r\n" + host + "Referer: " + referer +
                            "\r\nContent-Length: 0\r\n\r\n"));
  };
  EXPECT_EQ(posted(origin + "/series/110100"), "return_to=/series/110100");
  EXPECT_EQ(posted("http://evil.example/series/110100"), "");
  EXPECT_EQ(posted(origin + ".evil.example/x"), "");
  EXPECT_EQ(posted(origin + "//evil.example/"), "");
}

// The hour counts from the last use: the cookie is sent again with a fresh
// Max-Age on every use, and the session lives on past the hour after login.
TEST(SessionTest, TheHourCountsFromTheLastUse) {
  MenuRig rig;
  ASSERT_TRUE(rig.ok());
  std::atomic<int64_t> minutes{0};
  const auto start = std::chrono::steady_clock::now();
  rig.server().Sessions.SetClock([&] { return start + std::chrono::minutes(minutes.load()); });
  const std::string cookie = rig.Login();
  for (int64_t at : {50, 100, 150}) {
    minutes = at;
    RawResponse r = rig.Send("GET", "/", cookie);
    ASSERT_EQ(r.status, 200) << "at minute " << at;
    EXPECT_EQ(r.Get("Set-Cookie"), SessionCookie(cookie));
  }
  minutes = 211;  // an hour and a minute unused
  RawResponse late = rig.Send("GET", "/series/110100", cookie);
  EXPECT_EQ(late.Get("Location"), "/login");
  EXPECT_FALSE(ReturnCookie(late).empty());
}

std::vector<std::string> RowClasses(const std::string& body) {
  static const std::regex kRow("<li class=\"([^\"]*)\"");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), kRow); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1].str());
  return out;
}

// Reading 1, 2, 10 and going back to 1: the menu, "N new" and Continue stay at
// 10. Marks set by hand move them, and only them.
TEST(ProgressTest, FurthestChapterDrivesTheMenuAndTheMarksMoveIt) {
  MenuRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  for (int64_t id : {2000001, 2000002, 2000010, 2000001}) rig.Read(cookie, id);
  (void)rig.Menu(cookie);  // learns the chapter list
  MenuView v = rig.Menu(cookie);
  EXPECT_NE(v.page.body.find("<td>10 / 100</td>"), std::string::npos) << v.page.body;
  EXPECT_NE(v.page.body.find(">1 new<"), std::string::npos);
  EXPECT_NE(v.page.body.find("href=\"/new//title/110100-moonlit-harbor/2000010-ch_10\""),
            std::string::npos);
  RawResponse title = rig.Send("GET", "/series/110100", cookie);
  EXPECT_EQ(RowClasses(title.body), (std::vector<std::string>{"", "read last", "read", "read"}));

  auto mark = [&](const std::string& field, int64_t chapter) {
    return rig.Send("POST", "/mark", cookie,
                    "title=%2Ftitle%2F110100&back=%2Fseries%2F110100&" + field + "=" +
                        FormEscape(rig.site().ChapterSubUrl(chapter)));
  };
  RawResponse unread = mark("unread", 2000010);
  EXPECT_EQ(unread.status, 303);
  EXPECT_EQ(unread.Get("Location"), "/series/110100");
  // Back to a page of this reader only.
  RawResponse elsewhere = rig.Send("POST", "/mark", cookie,
                                   "title=%2Ftitle%2F110100&back=%2F%2Fevil.example%2F&read=" +
                                       FormEscape(rig.site().ChapterSubUrl(2000010)));
  EXPECT_EQ(elsewhere.Get("Location"), "/series/title/110100");
  EXPECT_EQ(mark("unread", 2000010).status, 303);
  title = rig.Send("GET", "/series/110100", cookie);
  EXPECT_EQ(RowClasses(title.body), (std::vector<std::string>{"", "", "read last", "read"}));
  EXPECT_NE(rig.Menu(cookie).page.body.find("<td>2 / 100</td>"), std::string::npos);

  // Up to here: this one and every earlier one; the time shown stays that of
  // the chapter really read last.
  const std::string before = rig.Menu(cookie).page.body;
  EXPECT_EQ(mark("upto", 2000100).status, 303);
  title = rig.Send("GET", "/series/110100", cookie);
  EXPECT_EQ(RowClasses(title.body),
            (std::vector<std::string>{"read last", "read", "read", "read"}));
  const std::string after = rig.Menu(cookie).page.body;
  EXPECT_NE(after.find("<td>100 / 100</td>"), std::string::npos);
  EXPECT_EQ(after.find("new<"), std::string::npos);
  static const std::regex kTime("<td>[0-9]{2}:[0-9]{2} \\([0-9-]{8}\\)</td>");
  std::smatch t1, t2;
  ASSERT_TRUE(std::regex_search(before, t1, kTime));
  ASSERT_TRUE(std::regex_search(after, t2, kTime));
  EXPECT_EQ(t1.str(), t2.str());

  // One chapter read by hand; a chapter the title does not list is refused.
  EXPECT_EQ(mark("unread", 2000001).status, 303);
  EXPECT_EQ(mark("read", 2000001).status, 303);
  EXPECT_EQ(RowClasses(rig.Send("GET", "/series/110100", cookie).body),
            (std::vector<std::string>{"read last", "read", "read", "read"}));
  EXPECT_EQ(rig.Send("POST", "/mark", cookie,
                     "title=%2Ftitle%2F110100&read=%2Ftitle%2F110100-moonlit-harbor%2F9-ch_9")
                .status,
            404);
}

}  // namespace
}  // namespace inkloom::server::testing

namespace inkloom::server::testing {
namespace {

// A Bato title's name is the one its page gives (the record keeps the slug
// of its address), and each row names its source.
TEST(TitleNames, TheMenuShowsTheNameTheSitesPageGives) {
  MenuRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  rig.Read(cookie, 2100014);  // /title/110200-the-100th-knight-s-oath/...
  const std::string body = rig.Menu(cookie).page.body;
  EXPECT_NE(body.find(">The 100th Knight&#39;s Oath</a> <span class=\"source\">Bato</span>"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("Knight S Oath"), std::string::npos);
  EXPECT_EQ(rig.Definition(110200).Title, "the-100th-knight-s-oath");
  // Kept: the next start shows it before any site is asked.
  rig.Restart();
  EXPECT_NE(rig.Send("GET", "/", rig.Login()).body.find(">The 100th Knight&#39;s Oath</a>"),
            std::string::npos);
}

}  // namespace
}  // namespace inkloom::server::testing

namespace inkloom::server::testing {
namespace {

// An empty library says what to do; a failure is told in words, with the
// technical line behind a Details toggle.
TEST(Words, FirstStartAndErrorsInPlainWords) {
  MenuRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  std::string menu = rig.Send("GET", "/", cookie).body;
  EXPECT_NE(menu.find("id=\"first-start\""), std::string::npos);
  EXPECT_NE(menu.find("<a href=\"#find\">Find on MangaDex</a>"), std::string::npos);
  EXPECT_NE(menu.find("<a href=\"/local/\">local library</a>"), std::string::npos);
  rig.Read(cookie, 2000001);
  EXPECT_EQ(rig.Send("GET", "/", cookie).body.find("id=\"first-start\""), std::string::npos);

  RawResponse missing = rig.Send("GET", "/series/424242", cookie);
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find(
                "<p class=\"message\">This title is not on Bato (removed or never there).</p>"),
            std::string::npos)
      << missing.body;
  const size_t details = missing.body.find("<details class=\"details\">");
  ASSERT_NE(details, std::string::npos);
  EXPECT_LT(details, missing.body.find("<p class=\"detail\">"));
  EXPECT_NE(missing.body.find("<summary>Details</summary>"), std::string::npos);
}

}  // namespace
}  // namespace inkloom::server::testing
