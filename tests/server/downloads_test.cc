// Downloads through the whole server: the title page's forms, the queue's
// page, the files in the local library, and a downloaded chapter read with
// the site stopped.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "database/repository.h"
#include "fake_mangadex.h"
#include "provider/local/local.h"
#include "provider/mangadex/api.h"
#include "provider/mangadex/mangadex.h"
#include "server_rig.h"

namespace inkloom::server::testing {
namespace {

namespace fs = std::filesystem;
namespace md = inkloom::fakemangadex;
using namespace std::chrono_literals;

// Holds what the server's sites are built from. DownloadsRig names it as the base before
// ServerRig, so these members exist before ServerRig's constructor runs and are destroyed only
// after ServerRig is gone.
struct Fake {
  Fake() {
    // A constructor can't return an error, so a failed start marks the test as failed and leaves
    // `fake` null; MakeSites checks for that, while md() does not.
    auto started = md::FakeMangaDex::Start({});
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    fake = std::move(*started);
  }
  std::unique_ptr<md::FakeMangaDex> fake;
  provider::mangadex::RateLimiter limiter;
  // The client's clock, which its cached feeds expire by.
  std::atomic<int64_t> minutes{0};
  // Taken once and never moved: the client's time is this plus `minutes`, so it stands still
  // however long a test runs, until LaterBy is called.
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// MangaDex, then the local library in the server's directory, then Bato.
class DownloadsRig : private Fake, public ServerRig {
 public:
  // The callback reads `dir_`, a member of ServerRig, so ServerRig must set that before it asks
  // for the sites.
  DownloadsRig() : ServerRig({}, "inkloom-downloads", "", 60s, [this] { return MakeSites(); }) {}

  md::FakeMangaDex& md() { return *fake; }
  void LaterBy(std::chrono::minutes m) { minutes += m.count(); }
  // Destroys the fake, so md() must not be called afterwards; read chapter ids and the request log
  // first.
  void StopSite() { fake.reset(); }
  fs::path library() { return dir_ / "library"; }

  // Percent-encodes byte by byte for a form body: "/mangadex/title/" becomes
  // "%2Fmangadex%2Ftitle%2F". Bytes are taken as unsigned because std::isalnum is undefined for
  // negative values, and so that a byte of UTF-8 text gives exactly two hex digits.
  std::string FormEscape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }

 private:
  Providers MakeSites() {
    if (!fake) return {};
    provider::mangadex::Config config{fake->api_base(), fake->uploads_base(), fake->report_url(),
                                      fake->auth_base(), (dir_ / "mangadex-account.json").string()};
    // The injected clock lets a test age the cached feeds without sleeping: after LaterBy(61min)
    // the next call of `now` gives a time 61 minutes further on.
    auto client = std::make_shared<provider::mangadex::Client>(
        config,
        provider::mangadex::ClientOptions{
            .now = [this] { return start + std::chrono::minutes(minutes.load()); }},
        provider::HttpClient::Shared(), limiter);
    // The local source reads the same directory that library() returns, which is why a finished
    // download also shows up under /local/.
    return {std::make_shared<provider::MangaDex>(std::move(client), 50ms),
            std::make_shared<provider::local::LocalSource>(dir_ / "library")};
  }
};

// Steps on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". Callers put the closing quote in the pattern where a longer class name could match, as
// class="download" must not count "download-all".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DownloadsTest, DownloadAllThenReadOfflineFromTheFiles) {
  DownloadsRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  const std::string title_ref = "/mangadex/title/" + std::string(md::kMoonlit);
  const std::string page = "/series" + title_ref;

  auto title = rig.Send("GET", page, cookie);
  ASSERT_EQ(title.status, 200) << title.body;
  EXPECT_NE(title.body.find("id=\"download-all\""), std::string::npos);
  EXPECT_EQ(Count(title.body, "class=\"download\""), 4u) << "one Download per chapter";

  auto add = rig.Send("POST", "/downloads/add", cookie,
                      "title=" + rig.FormEscape(title_ref) + "&which=all");
  ASSERT_EQ(add.status, 303) << add.body;
  EXPECT_EQ(add.Get("Location"), page);
  // The POST only queues the chapters and answers at once; without this wait the counts below
  // would race with the downloads.
  ASSERT_TRUE(rig.server().Downloads().WaitIdle(60s));

  auto downloads = rig.Send("GET", "/downloads", cookie);
  ASSERT_EQ(downloads.status, 200);
  EXPECT_EQ(Count(downloads.body, "data-state=\"downloaded\""), 4u) << downloads.body;
  EXPECT_NE(downloads.body.find("Nothing waiting."), std::string::npos);
  EXPECT_NE(downloads.body.find(" KB used in " + rig.library().string()), std::string::npos)
      << downloads.body;
  EXPECT_EQ(rig.Send("GET", "/", cookie).body.find("downloads-line"), std::string::npos)
      << "no line once nothing waits";

  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(rig.library()))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), rig.library()).string());
  // A directory iterator gives entries in no specified order, so files[0] means something only
  // after sorting.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], "Moonlit Lighthouse/Moonlit Lighthouse - Vol.1 Ch.1 - Arrival.cbz");
  title = rig.Send("GET", page, cookie);
  EXPECT_EQ(Count(title.body, "class=\"badge downloaded\""), 4u);
  EXPECT_EQ(Count(title.body, "class=\"download\""), 0u);
  // The local library holds them under the title's name.
  auto local = rig.Send("GET", "/local/", cookie);
  EXPECT_NE(local.body.find("Moonlit Lighthouse"), std::string::npos) << local.body;

  // Read from the files: no request reaches the site, even with it gone.
  const std::string ch2 = rig.md().ChapterId(md::kMoonlit, "2");
  // Both ids are fetched while the fake is still alive, since chapter 3 is opened after StopSite.
  const std::string ch3 = rig.md().ChapterId(md::kMoonlit, "3");
  // Empties the log of the requests made by the title page and the downloads, so that whatever it
  // holds later came from opening chapter 2.
  rig.md().ClearLog();
  ASSERT_EQ(rig.Send("GET", "/new/mangadex/chapter/" + ch2, cookie).status, 307);
  // The 307 arrives before the chapter has to be loaded; the viewer page is asked for only once
  // loading has ended.
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  auto viewer = rig.Send("GET", "/current/", cookie);
  ASSERT_EQ(viewer.status, 200);
  EXPECT_EQ(Count(viewer.body, "<img"), 5u) << viewer.body;
  EXPECT_EQ(rig.md().Log(), std::vector<std::string>{});
  rig.StopSite();
  ASSERT_EQ(rig.Send("GET", "/new/mangadex/chapter/" + ch3, cookie).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  viewer = rig.Send("GET", "/current/", cookie);
  ASSERT_EQ(viewer.status, 200);
  EXPECT_NE(viewer.body.find("Local library · Moonlit Lighthouse/Moonlit Lighthouse - Vol.2 Ch.3"),
            std::string::npos)
      << viewer.body;

  // Deleting a title's downloads takes its files and its folder.
  auto del = rig.Send("POST", "/downloads/delete", cookie, "title=" + rig.FormEscape(title_ref));
  EXPECT_EQ(del.status, 303);
  EXPECT_FALSE(fs::exists(rig.library() / "Moonlit Lighthouse"));
  // The pattern stops at the equals sign, so a row in any state would count, not just a downloaded
  // one.
  EXPECT_EQ(Count(rig.Send("GET", "/downloads", cookie).body, "data-state="), 0u);
}

TEST(DownloadsTest, UnreadOnlyAndTheMenuLineWhileWaiting) {
  DownloadsRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  const std::string title_ref = "/mangadex/title/" + std::string(md::kMoonlit);
  const std::string ch1 = rig.md().ChapterId(md::kMoonlit, "1");
  ASSERT_EQ(rig.Send("GET", "/new/mangadex/chapter/" + ch1, cookie).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  ASSERT_EQ(rig.Send("GET", "/current/", cookie).status, 200);  // records the view
  // The view is saved apart from the page request. If the unread chapters were picked before it
  // reached the database, chapter 1 could be queued as well, giving 4 instead of 3.
  ASSERT_TRUE(rig.server().WaitAllViewsSaved(30s));

  // Pages that hang keep the chapters waiting while the menu is asked.
  rig.md().SetFault("/node-*", {.hang = true});
  ASSERT_EQ(rig.Send("POST", "/downloads/add", cookie,
                     "title=" + rig.FormEscape(title_ref) + "&which=unread")
                .status,
            303);
  // The title has 4 chapters and one was read, so 3 are left, and the hanging image requests keep
  // them from finishing before the pages are asked for.
  auto menu = rig.Send("GET", "/", cookie);
  EXPECT_NE(menu.body.find("Downloading 3 chapters"), std::string::npos) << menu.body;
  auto downloads = rig.Send("GET", "/downloads", cookie);
  EXPECT_NE(downloads.body.find("3 waiting"), std::string::npos) << downloads.body;
  EXPECT_NE(downloads.body.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_EQ(downloads.body.find("Ch. 1"), std::string::npos) << "chapter 1 was read";

  // A cross-site form cannot queue anything.
  RawClient c(rig.port());
  // The request carries a valid session cookie and a well-formed body (9 bytes, "which=all"), so
  // the foreign Origin is what sets it apart from the accepted forms.
  auto forged = c.RoundTrip("POST /downloads/add HTTP/1.1\r\n" + HostLine(rig.port()) +
                            "Cookie: session=" + cookie +
                            "\r\nOrigin: https://evil.example\r\nContent-Type: "
                            "application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\n"
                            "which=all");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);

  // The queue is stopped while the pages still hang; released first, they would let the downloads
  // carry on.
  rig.server().Downloads().Stop();
  rig.md().ReleaseHangs();
}

TEST(DownloadsTest, AKeptTitleQueuesTheChaptersTheCheckFinds) {
  DownloadsRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  const std::string title_ref = "/mangadex/title/" + std::string(md::kMoonlit);
  const std::string page = "/series" + title_ref;
  EXPECT_EQ(rig.Send("GET", page, cookie).body.find("id=\"keep-downloaded\""), std::string::npos)
      << "only a title in the library is kept";
  // Reading a chapter puts the title in the library, which makes the keep button appear.
  const std::string ch1 = rig.md().ChapterId(md::kMoonlit, "1");
  ASSERT_EQ(rig.Send("GET", "/new/mangadex/chapter/" + ch1, cookie).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  ASSERT_EQ(rig.Send("GET", "/current/", cookie).status, 200);
  ASSERT_TRUE(rig.server().WaitAllViewsSaved(30s));
  auto title = rig.Send("GET", page, cookie);
  EXPECT_NE(title.body.find(">Keep downloaded</button>"), std::string::npos) << title.body;

  // Keeping also fetches the chapters already listed, read or not: the count below is 4, with
  // chapter 1 among them, where "unread" took 3.
  ASSERT_EQ(
      rig.Send("POST", "/downloads/keep", cookie, "title=" + rig.FormEscape(title_ref) + "&keep=1")
          .status,
      303);
  ASSERT_TRUE(rig.server().Downloads().WaitIdle(60s));
  EXPECT_EQ(Count(rig.Send("GET", "/downloads", cookie).body, "data-state=\"downloaded\""), 4u);
  EXPECT_NE(rig.Send("GET", page, cookie).body.find(">Stop keeping downloaded</button>"),
            std::string::npos);

  // The hourly check finds a new chapter: it is queued and downloaded.
  const std::string ch5 = rig.md().PublishChapter(md::kMoonlit, "5");
  // Moves the client's clock past the life of its cached feed; otherwise the check could be
  // answered from the cache and miss chapter 5.
  rig.LaterBy(61min);
  // Only one title was read, so the single row is this one; the size is checked before the row is
  // used by index.
  auto menu = database::library::MenuRows(rig.db(), LocalUser().Id);
  ASSERT_TRUE(menu && menu->size() == 1u);
  // Runs the check directly instead of waiting for its hourly turn.
  ASSERT_TRUE(rig.server().Library().UpdateLatestAvailableChapter((*menu)[0]));
  ASSERT_TRUE(rig.server().Downloads().WaitIdle(60s));
  EXPECT_TRUE(rig.server().Downloads().FileOf("/mangadex/chapter/" + ch5));

  // No longer kept: the next chapter waits for the user.
  ASSERT_EQ(
      rig.Send("POST", "/downloads/keep", cookie, "title=" + rig.FormEscape(title_ref) + "&keep=0")
          .status,
      303);
  const std::string ch6 = rig.md().PublishChapter(md::kMoonlit, "6");
  rig.LaterBy(61min);
  ASSERT_TRUE(rig.server().Library().UpdateLatestAvailableChapter((*menu)[0]));
  // Needed although nothing should be queued: a chapter queued by mistake would have ended by now,
  // so the check below can't pass merely by being early.
  ASSERT_TRUE(rig.server().Downloads().WaitIdle(60s));
  EXPECT_FALSE(rig.server().Downloads().FileOf("/mangadex/chapter/" + ch6));
  // The 4 first chapters and chapter 5: ending the keeping leaves finished downloads in place.
  EXPECT_EQ(Count(rig.Send("GET", "/downloads", cookie).body, "data-state=\"downloaded\""), 5u);
}

}  // namespace
}  // namespace inkloom::server::testing
