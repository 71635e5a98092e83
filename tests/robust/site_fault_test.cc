// Faults of the site while opening a chapter: each gives the reader a clear
// message instead of a dropped connection, and reading goes on afterwards.
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <string>

#include "database/store.h"
#include "harness.h"

namespace inkloom::robust {
namespace {

constexpr int64_t kChapter = 2000002;

class SiteFaultTest : public ServerFixture {
 protected:
  void SetUp() override { StartServer(); }

  // Opening the chapter fails with the error page naming the chapter.
  // The page names the cause in words (`heading`) above the technical line (`reason`).
  void ExpectOpenFails(const std::string& sub_url, std::string_view reason,
                       std::string_view heading = "The site did not answer", int status = 502) {
    RawResponse r = Open(sub_url);
    EXPECT_EQ(r.status, status);
    EXPECT_NE(r.body.find(heading), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(reason), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
};

// A loopback port that nothing listens on.
uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

TEST_F(SiteFaultTest, PageFaultsGiveAClearMessage) {
  const std::string path = site_->ChapterSubUrl(kChapter);
  struct Case {
    std::string name;
    fakesite::Fault fault;
    std::string reason;
    std::string heading = "The site did not answer";
    int status = 502;
  };
  const std::vector<Case> cases = {
      {"server error", {.status = 503}, "could not get html"},
      {"not found", {.status = 404}, "could not get html", "Chapter not found", 404},
      {"redirect loop", {.location = path}, "could not get html"},
      {"redirect to a local file", {.location = "file:///etc/passwd"}, "could not get html"},
      {"redirect to another scheme", {.location = "ftp://127.0.0.1/x"}, "could not get html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_->ClearFaults();
    site_->SetFault(path, c.fault);
    Login();
    ExpectOpenFails(path, c.reason, c.heading, c.status);
    site_->ClearFaults();
    ExpectHealthy();
  }
  // The loop was cut off by the redirect limit, not followed forever.
  ASSERT_TRUE(srv_->WaitForAllBackground(std::chrono::seconds(60)));
  site_->ClearLog();
  site_->SetFault(path, {.location = path});
  Login();
  ExpectOpenFails(path, "could not get html");
  EXPECT_LE(site_->Count(path), 10u);
}

// A page that names no images opens as a chapter with its title alone.
TEST_F(SiteFaultTest, PagesWithoutImageList) {
  const std::string big = site_->ChapterSubUrl(2000010);
  site_->SetFault(big, {.body = std::string(5 << 20, 'x')});
  for (const std::string& sub_url : {site_->ChapterSubUrl(2100016), big}) {
    SCOPED_TRACE(sub_url);
    Login();
    RawResponse opened = Open(sub_url);
    EXPECT_EQ(opened.status, 307) << opened.body;
    RawResponse viewer = Request("GET", "/current/");
    EXPECT_EQ(viewer.status, 200);
    EXPECT_EQ(viewer.body.find("/img/"), std::string::npos);
    ExpectHealthy();
  }
}

TEST_F(SiteFaultTest, MissingImagesStillShowTheChapter) {
  for (int page : {1, 3}) site_->SetFault(site_->ImagePath(kChapter, page), {.status = 404});
  Login();
  RawResponse opened = Open(site_->ChapterSubUrl(kChapter));
  EXPECT_EQ(opened.status, 307) << opened.body;
  RawResponse viewer = Request("GET", "/current/");
  EXPECT_EQ(viewer.status, 200);
  EXPECT_EQ(Request("GET", "/img/2000002_0.bmp/").body, site_->ImageBytes(kChapter, 0));
  // A page that never arrived is answered, not hung or crashed on.
  RawResponse missing = Request("GET", "/img/2000002_1.bmp/");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.status, 200);
  ExpectHealthy();
}

TEST_F(SiteFaultTest, HangingImageDoesNotStopOtherReaders) {
  site_->SetFault(site_->ImagePath(kChapter, 2), {.hang = true});
  Login();
  const std::string hung_cookie = cookie_;
  auto opening = std::async(std::launch::async, [this, hung_cookie] {
    RawClient c(port());
    const std::string body = "subUrl=" + Urlencode(site_->ChapterSubUrl(kChapter).substr(7));
    return c.RoundTrip("POST /new/ HTTP/1.1\r\n" + HostLine(port()) +
                       "Cookie: session=" + hung_cookie +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  // Wait until the download is stuck on the site.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (site_->Count(site_->ImagePath(kChapter, 2)) == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(site_->Count(site_->ImagePath(kChapter, 2)), 1u);
  // Another reader (another session, the menu, images) is served meanwhile.
  ExpectHealthy();
  EXPECT_EQ(opening.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  site_->ClearFaults();
  site_->ReleaseHangs();
  auto r = opening.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status == 307 || r->status == 502) << r->status;
}

// After opening B fails, the session keeps B's sub-URL beside A's pages. The
// viewer must neither show A's pages as B nor record a view of B, which the
// reader never saw: it sends the reader to the menu.
TEST_F(SiteFaultTest, FailedOpenRecordsNoViewOfTheFailedChapter) {
  Login();
  ASSERT_EQ(Open(site_->ChapterSubUrl(2000001)).status, 307);
  ASSERT_EQ(Request("GET", "/current/").status, 200);
  site_->SetFault(site_->ChapterSubUrl(kChapter), {.status = 503});
  ExpectOpenFails(site_->ChapterSubUrl(kChapter), "could not get html");
  RawResponse viewer = Request("GET", "/current/");
  EXPECT_EQ(viewer.status, 307);
  EXPECT_EQ(viewer.Get("Location").value_or(""), "/");
  database::Chapter chapter;
  auto found = database::FindFirst(*mgr_, chapter, {{"chapter_id = ?", {int64_t{kChapter}}}});
  EXPECT_FALSE(found) << "a view of chapter " << kChapter << " was recorded";
}

TEST(SiteDownTest, SiteDownGivesAClearMessage) {
  // Its own fixture: the server reads from a port where nothing listens.
  struct Down : ServerFixture {
    void TestBody() override {}
    void Run() {
      StartServer("http://127.0.0.1:" + std::to_string(ClosedPort()));
      Login();
      RawResponse r = Open("/title/110100-moonlit-harbor/2000002-ch_2");
      EXPECT_EQ(r.status, 502);
      EXPECT_NE(r.body.find("The site did not answer"), std::string::npos) << r.body;
      EXPECT_EQ(Request("GET", "/").status, 200);
      EXPECT_EQ(Request("GET", "/favicon.ico").status, 200);
      TearDown();
    }
  } down;
  down.Run();
}

}  // namespace
}  // namespace inkloom::robust
