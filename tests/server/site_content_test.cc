// Hostile content from the site, through the fake site: image addresses at
// the reader itself or at loopback services, an endless image list, next
// links that leave the site. The reader fetches none of it and stays usable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "provider/http_client.h"
#include "reading_rig.h"

namespace inkloom::server::testing {
namespace {

constexpr int64_t kFirst = 2000001;   // moonlit-harbor ch_1 (no previous chapter)
constexpr int64_t kSecond = 2000002;  // ch_2

// The site's page of a chapter, as the fake site serves it.
std::string PageOf(ReadingRig& rig, int64_t chapter) {
  auto page = provider::HttpClient::Shared().Get(rig.site().base() +
                                                 rig.site().ChapterSubUrl(chapter) + "?load=2");
  EXPECT_TRUE(page && page->status == 200);
  return page ? page->body : "";
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::vector<database::Setting> Settings(ReadingRig& rig) {
  std::vector<database::Setting> out;
  EXPECT_TRUE(database::FindAll(rig.db(), out, {}));
  return out;
}

TEST(SiteContentTest, ImagesAtTheReaderItselfAreNeverFetched) {
  ReadingRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  // The site is at 127.0.0.1, so loopback images are allowed, but never the
  // reader's own port: an image address that would change a setting.
  const std::string own = "http://127.0.0.1:" + std::to_string(rig.port());
  std::string page = PageOf(rig, kSecond);
  page = Replace(page, rig.site().base() + rig.site().ImagePath(kSecond, 0),
                 own + "/setting/set/theme/pwned");
  page = Replace(page, rig.site().base() + rig.site().ImagePath(kSecond, 1),
                 "http://localhost:" + std::to_string(rig.port()) + "/img/110100/");
  rig.site().SetFault(rig.site().ChapterSubUrl(kSecond), {.body = page});

  ::testing::internal::CaptureStdout();
  RawResponse r = rig.Open(cookie, kSecond);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 307);
  EXPECT_TRUE(Settings(rig).empty());
  EXPECT_NE(out.find("is the reader itself"), std::string::npos) << out;
  EXPECT_FALSE(rig.HasImage("pwned"));
  // The other pages came from the site as usual.
  EXPECT_TRUE(rig.HasImage(rig.Key(kSecond, 2)));
}

TEST(SiteContentTest, AnEndlessImageListIsAnErrorPage) {
  ReadingRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  std::string page = PageOf(rig, kSecond);
  const std::string list_start = "&quot;imageFiles&quot;:[1,&quot;[";
  const size_t from = page.find(list_start) + list_start.size();
  const size_t to = page.find("]&quot;],", from);
  ASSERT_NE(to, std::string::npos);
  std::string list;
  for (int i = 0; i < 100000; ++i) {
    if (i) list += ",";
    list +=
        "[0,\\&quot;" + rig.site().base() + "/media/c9/9_" + std::to_string(i) + ".bmp\\&quot;]";
  }
  page.replace(from, to - from, list);
  rig.site().SetFault(rig.site().ChapterSubUrl(kSecond), {.body = page});

  RawResponse r = rig.Open(cookie, kSecond);
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("the chapter names 100000 page images; at most 2000 are read"),
            std::string::npos);
  EXPECT_EQ(rig.site().Count("/media/c9/9_0.bmp"), 0u);
  EXPECT_EQ(rig.Send("GET", "/", cookie).status, 200);
}

TEST(SiteContentTest, NextLinksThatLeaveTheSiteAreRefused) {
  for (const std::string bad : {"@evil.example/title/1-x/2-ch_2", "//evil.example/title/1-x/2-ch_2",
                                "/\\evil.example/title/1-x/2-ch_2"}) {
    SCOPED_TRACE(bad);
    ReadingRig rig;
    ASSERT_TRUE(rig.ok());
    const std::string cookie = rig.Login();
    const std::string page = Replace(PageOf(rig, kFirst), rig.site().ChapterSubUrl(kSecond), bad);
    rig.site().SetFault(rig.site().ChapterSubUrl(kFirst), {.body = page});
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(rig.Open(cookie, kFirst).status, 307);
    ASSERT_TRUE(rig.WaitForLoads(cookie));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("is not a path of the site"), std::string::npos) << out;
    EXPECT_EQ(rig.Session(cookie)->Next().SubUrl, "");
    EXPECT_EQ(rig.Send("POST", "/next", cookie).Get("Location"), "/");
  }
}

TEST(SiteContentTest, AnOpenWhoseBrowserLeftIsGivenUp) {
  ReadingRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  rig.site().SetFault(rig.site().ImagePath(kSecond, 3), {.hang = true});
  {
    RawClient c(rig.port());
    ASSERT_TRUE(c.Send("GET /new" + rig.site().ChapterSubUrl(kSecond) + " HTTP/1.1\r\n" +
                       HostLine(rig.port()) + "Cookie: session=" + cookie + "\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return rig.site().Count(rig.site().ImagePath(kSecond, 3)) > 0; }));
  }  // the browser gives up: the connection closes
  ASSERT_TRUE(Eventually([&] {
    return rig.Send("GET", "/loading", cookie).body.find("\"loading\":false") != std::string::npos;
  }));
  // Nothing of the chapter was kept, and no neighbour is fetched for it.
  EXPECT_EQ(rig.Session(cookie)->Curr().ViewModel, nullptr);
  EXPECT_TRUE(rig.NoImages(kSecond, 5));
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  EXPECT_EQ(rig.site().Count(rig.site().ChapterSubUrl(kFirst)), 0u);
  EXPECT_EQ(rig.site().Count(rig.site().ChapterSubUrl(2000010)), 0u);
}

// The site at a public name, reached through a proxy (the fake site): its
// pages and image servers come through, loopback addresses in its pages do not.
TEST(SiteContentTest, APublicSiteCannotReachLoopback) {
  ServerRig rig({}, "inkloom-content", "http://site.example");
  ASSERT_TRUE(rig.ok());
  fakesite::FakeSite& site = rig.site();
  ::setenv("http_proxy", site.base().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  const std::string cookie = rig.Login();
  site.SetImageHost(kSecond, 2, "http://k07.mbxxx.org");
  RawResponse r =
      rig.Send("POST", "/new/", cookie, "subUrl=" + site.ChapterSubUrl(kSecond).substr(7));
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  ::unsetenv("http_proxy");
  auto key = [&](int page) {
    const std::string path = site.ImagePath(kSecond, page);
    return path.substr(path.rfind('/') + 1);
  };
  EXPECT_EQ(r.status, 307);
  EXPECT_TRUE(rig.HasImage(key(2)));   // k07, through the proxy
  EXPECT_FALSE(rig.HasImage(key(0)));  // 127.0.0.1: refused
  EXPECT_EQ(site.Count(site.ImagePath(kSecond, 0)), 0u);
  EXPECT_EQ(site.Count("http://k07.mbxxx.org" + site.ImagePath(kSecond, 2)), 1u);
}

}  // namespace
}  // namespace inkloom::server::testing
