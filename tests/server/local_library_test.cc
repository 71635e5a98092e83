// The local library read end to end over real HTTP: the /local/ page, a
// title page, the viewer with Next and Prev over chapters whose pages have
// the same file names, the menu's row and thumbnail, and a broken file that
// fails alone with its name on the page.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "database/manager.h"
#include "local_archives.h"
#include "local_images.h"
#include "provider/local/thumbnail.h"
#include "provider/registry.h"
#include "raw_client.h"
#include "web/http_server.h"
#include "server/server.h"

namespace inkloom::server::testing {
namespace {

using inkloom::testing::HostLine;
using inkloom::testing::RawClient;
using inkloom::testing::RawResponse;
using inkloom::testing::WriteArchive;
using inkloom::testing::WriteFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A real JPEG of a page's size, its pixels its own.
std::string Page(int chapter, int page) {
  // The seed differs for each page used here, such as 21 for chapter 2 page 1 and 12 for chapter 1
  // page 2. The tests call this again for the expected bytes, so equal arguments must give equal
  // bytes.
  return inkloom::testing::RealJpeg(900, 1400, static_cast<uint32_t>(chapter * 10 + page));
}

// Each test gets its own folder, database and running server, and talks to the server over a
// socket, reaching into srv_ only to find a session, wait for background work or change settings.
class LocalLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so it needs this mutable string, which
    // afterwards holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "inkloom-library-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Three chapters whose pages are all 001.jpg and 002.jpg: two archives
    // of different formats and a folder.
    WriteArchive(dir_ / "library/Same Names/Chapter 1.cbz", "zip",
                 {{"001.jpg", Page(1, 1)}, {"002.jpg", Page(1, 2)}});
    WriteArchive(dir_ / "library/Same Names/Chapter 2.cbr", "rar",
                 {{"001.jpg", Page(2, 1)}, {"002.jpg", Page(2, 2)}});
    WriteFile(dir_ / "library/Same Names/Chapter 3/001.jpg", Page(3, 1));
    WriteFile(dir_ / "library/Same Names/Chapter 3/002.jpg", Page(3, 2));
    // The extension claims an archive but the content is plain text, so opening it must fail while
    // the chapters beside it stay readable.
    WriteFile(dir_ / "library/Broken/c1.cbz", "a text file that says it is a zip");
    ::setenv("INKLOOM_LIBRARY", (dir_ / "library").c_str(), 1);

    database::StoreOptions opts;
    opts.log_sink = [](std::string_view) {};
    mgr_ = std::make_unique<database::Manager>((dir_ / "db.sqlite").string(), true, opts);
    ASSERT_TRUE(mgr_->Open());
    // INKLOOM_LIBRARY is set only around this call, so the library path has to be picked up here.
    auto sources = provider::MakeSources();
    ::unsetenv("INKLOOM_LIBRARY");
    // This check comes after unsetenv because a failed ASSERT returns at once and would leave the
    // variable set for later tests in the process.
    ASSERT_TRUE(sources) << sources.error().message();
    srv_ = New(std::move(*sources), *mgr_);
    // Both settings are changed before Listen, so no request is served under the defaults.
    srv_->SlowImageGrace = 30s;
    srv_->FirstPages = 0;
    // Port 0 lets the system pick a free port, which Send reads back through http_->Port().
    auto http = srv_->Listen(0);
    ASSERT_TRUE(http) << http.error().message();
    http_ = std::move(*http);
    http_->ServeInBackground();
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at a failed ASSERT, hence the null checks.
    // The waits come first, while the database is still open for views being saved.
    if (srv_) {
      srv_->ChapterRefresh.WaitIdle();
      EXPECT_TRUE(srv_->WaitForAllBackground(60s));
      EXPECT_TRUE(srv_->WaitAllViewsSaved(60s));
    }
    // Requests stop before the server is let go, and the database it was given by reference closes
    // after that.
    if (http_) http_->Stop();
    http_.reset();
    srv_.reset();
    if (mgr_) (void)mgr_->Close();
    // With an error code, remove_all reports a failed cleanup here instead of throwing.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  RawResponse Send(const std::string& method, const std::string& target,
                   const std::string& cookie = "") {
    // Each request opens a new connection, so the cookie is what ties requests to one session.
    RawClient c(http_->Port());
    EXPECT_TRUE(c.connected());
    std::string req = method + " " + target + " HTTP/1.1\r\n" + HostLine(http_->Port());
    if (!cookie.empty()) req += "Cookie: session=" + cookie + "\r\n";
    if (method == "POST") req += "Content-Length: 0\r\n";
    auto r = c.RoundTrip(req + "\r\n", false);
    EXPECT_TRUE(r) << method << " " << target << ": no reply";
    return r.value_or(RawResponse{});
  }

  std::string Login() {
    // regex_match must cover the whole header, so the trailing .* takes the cookie's attributes
    // and group 1 keeps the value alone.
    static const std::regex kCookie("session=([A-Za-z0-9_-]+);.*");
    std::smatch m;
    // The header needs a named string because the match results point into it.
    const std::string set = Send("GET", "/login").Get("Set-Cookie").value_or("");
    EXPECT_TRUE(std::regex_match(set, m, kCookie)) << set;
    return m.size() > 1 ? m[1].str() : "";
  }

  RawResponse Current(const std::string& cookie) {
    // The && keeps a missing session from being dereferenced. Waiting here lets background loading
    // finish before the viewer is requested.
    std::shared_ptr<UserSession> session = srv_->Sessions.Find(cookie);
    EXPECT_TRUE(session && srv_->WaitForBackground(*session, 60s));
    return Send("GET", "/current/", cookie);
  }

  // The viewer shows chapter `n`: its heading and each page's own bytes.
  void ExpectChapter(const std::string& cookie, int n) {
    SCOPED_TRACE("chapter " + std::to_string(n));
    auto viewer = Current(cookie);
    ASSERT_EQ(viewer.status, 200);
    EXPECT_NE(viewer.body.find("Same Names - ch " + std::to_string(n)), std::string::npos)
        << viewer.body;
    // A failed ASSERT leaves only this helper, so the calling test carries on with its next step.
    const auto keys = Matches(viewer.body, "<img src=\"/img/([^\"/]+)/\"");
    ASSERT_EQ(keys.size(), 2u) << viewer.body;
    for (size_t p = 0; p < keys.size(); ++p) {
      auto image = Send("GET", "/img/" + keys[p] + "/", cookie);
      EXPECT_EQ(image.status, 200) << keys[p];
      // Page numbers start at 1 while p starts at 0. Comparing inside EXPECT_TRUE keeps raw JPEG
      // bytes out of a failure message.
      EXPECT_TRUE(image.body == Page(n, static_cast<int>(p) + 1)) << keys[p];
    }
  }

  // Returns capture group 1 of every match in page order, so the pattern needs at least one group.
  // No match gives an empty list.
  static std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
      out.push_back((*it)[1].str());
    return out;
  }

  fs::path dir_;
  std::unique_ptr<database::Manager> mgr_;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<HttpServer> http_;
};

TEST_F(LocalLibraryTest, TheLibraryIsReadThroughTheSamePagesAsASite) {
  const std::string cookie = Login();
  EXPECT_NE(Send("GET", "/", cookie).body.find("href=\"/local/\""), std::string::npos);

  auto local = Send("GET", "/local/", cookie);
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_NE(local.body.find("Same Names"), std::string::npos) << local.body;
  EXPECT_NE(local.body.find("3 chapters, 3 unread"), std::string::npos) << local.body;
  EXPECT_NE(local.body.find("Broken/c1.cbz: not an archive"), std::string::npos) << local.body;
  // The capture leaves out the leading slash, which the request below puts back, and "same" keeps
  // out links to the Broken title.
  const auto links = Matches(local.body, "href=\"/(series/local/title/same[^\"]+)\"");
  ASSERT_EQ(links.size(), 1u) << local.body;

  auto title = Send("GET", "/" + links[0], cookie);
  ASSERT_EQ(title.status, 200) << title.body;
  EXPECT_NE(title.body.find("<p class=\"facts\"><span class=\"source\" id=\"source\">Local library</span></p>"), std::string::npos);
  const auto start = Matches(title.body, "id=\"start\" href=\"([^\"]+)\"");
  ASSERT_EQ(start.size(), 1u) << title.body;

  // Next and Prev over pages of the same names: each chapter its own.
  ASSERT_EQ(Send("GET", start[0], cookie).status, 307);
  ExpectChapter(cookie, 1);
  ASSERT_EQ(Send("POST", "/next", cookie).status, 307);
  ExpectChapter(cookie, 2);
  ASSERT_EQ(Send("POST", "/next", cookie).status, 307);
  ExpectChapter(cookie, 3);
  ASSERT_EQ(Send("POST", "/prev", cookie).status, 307);
  ExpectChapter(cookie, 2);
  // Views are saved in the background, so the pages checked below are requested only once the
  // saves are done.
  ASSERT_TRUE(srv_->WaitAllViewsSaved(60s));

  // The menu's row: its name, thumbnail (the first page of the first
  // chapter, made small) and title page.
  auto menu = Send("GET", "/", cookie);
  EXPECT_NE(menu.body.find(">Same Names</a>"), std::string::npos) << menu.body;
  const auto thumbs = Matches(menu.body, "<img class=\"thumbnail\" src=\"/img/([^\"/]+)/\"");
  ASSERT_EQ(thumbs.size(), 1u) << menu.body;
  const std::string thumb = Send("GET", "/img/" + thumbs[0] + "/", cookie).body;
  EXPECT_TRUE(thumb == *provider::local::MakeThumbnail(Page(1, 1)));
  // The 900 by 1400 page is scaled to a height of 256: 900 * 256 / 1400 is about 164.6, rounded to
  // 165.
  EXPECT_EQ(inkloom::testing::SizeOf(thumb), (provider::local::ImageSize{165, 256}));
  EXPECT_LT(thumb.size(), Page(1, 1).size() / 4);
  local = Send("GET", "/local/", cookie);
  // The "<" right after "chapters" proves there is no unread count left, since all three chapters
  // have been opened.
  EXPECT_NE(local.body.find("3 chapters<"), std::string::npos) << local.body;

  // A chapter added on disk shows on the next visit.
  WriteFile(dir_ / "library/Same Names/Chapter 4/001.jpg", Page(4, 1));
  // Only the new chapter 4 is unread, as the views of the other three still count.
  EXPECT_NE(Send("GET", "/local/", cookie).body.find("4 chapters, 1 unread"), std::string::npos);
}

TEST_F(LocalLibraryTest, ABrokenFileFailsAloneWithItsName) {
  const std::string cookie = Login();
  // The reference is the path in lower case without its extension, and %2F keeps its slash inside
  // one URL segment.
  auto broken = Send("GET", "/new/local/chapter/broken%2Fc1", cookie);
  EXPECT_EQ(broken.status, 500) << broken.body;
  EXPECT_NE(broken.body.find("Broken/c1.cbz: not an archive"), std::string::npos) << broken.body;
  auto good = Send("GET", "/new/local/chapter/same%20names%2Fchapter%201", cookie);
  ASSERT_EQ(good.status, 307) << good.body;
  ExpectChapter(cookie, 1);
}

}  // namespace
}  // namespace inkloom::server::testing
