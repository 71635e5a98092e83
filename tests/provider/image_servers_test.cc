// Which addresses the Bato provider offers for an image whose server failed,
// and the Referer its page fetches carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_site.h"
#include "provider/bato/bato.h"

namespace inkloom::provider {
namespace {

std::vector<std::string> Spares(std::string_view scheme_root_rest_fmt, std::string_view first) {
  std::vector<std::string> labels = {std::string(first)};
  for (int i = 0; i <= 10; ++i) {
    std::string l = (i < 10 ? "n0" : "n") + std::to_string(i);
    if (l != first) labels.push_back(l);
  }
  std::vector<std::string> out;
  for (const auto& l : labels) {
    std::string s(scheme_root_rest_fmt);
    s.replace(s.find('@'), 1, l);
    out.push_back(s);
  }
  return out;
}

TEST(ImageServers, ServerShapedHostsGetTheNServers) {
  Bato bato("https://bato.to");
  auto alt = bato.GetImageAlternatives("https://k07.mbxxx.org/media/7/a.webp?x=1");
  EXPECT_EQ(alt.root_domain, "mbxxx.org");
  EXPECT_EQ(alt.urls, Spares("https://@.mbxxx.org/media/7/a.webp?x=1", "n07"));

  // An n server itself: the others, its own number's n server being itself.
  auto n03 = bato.GetImageAlternatives("http://N03.Img.Example:8080/p.png");
  ASSERT_EQ(n03.urls.size(), 10u);
  EXPECT_EQ(n03.urls.front(), "http://n00.img.example:8080/p.png");
  EXPECT_EQ(n03.root_domain, "img.example");
}

TEST(ImageServers, OtherHostsGetNone) {
  Bato bato("https://bato.to");
  for (std::string_view url : {
           "https://bato.to/media/a.webp",          // not a letter and two digits
           "https://k7.mbxxx.org/a.webp",           // one digit
           "https://k077.mbxxx.org/a.webp",         // three digits
           "https://07k.mbxxx.org/a.webp",          //
           "https://k07.org/a.webp",                // no root domain left of the top level
           "https://k07.mbxxx.org@evil.example/a",  // user part
           "ftp://k07.mbxxx.org/a.webp",            // scheme
           "k07.mbxxx.org/a.webp",                  // no scheme
           "https://127.0.0.1:8000/a.webp",
       }) {
    SCOPED_TRACE(url);
    auto alt = bato.GetImageAlternatives(url);
    EXPECT_TRUE(alt.urls.empty());
  }
}

TEST(ImageServers, TheServerThatServedAFailedImageComesFirstPerRootDomain) {
  Bato bato("https://bato.to");
  bato.ImageServedBy("https://k07.mbxxx.org/a.webp", "https://n04.mbxxx.org/a.webp");
  // Not learned: another root domain, or a host of another shape.
  bato.ImageServedBy("https://k01.other.net/a.webp", "https://n09.mbxxx.org/a.webp");
  bato.ImageServedBy("https://k01.mbxxx.org/a.webp", "https://cdn.mbxxx.org/a.webp");

  // n04 first, then k02's own n server, then the rest of n00..n10.
  const auto k02 = bato.GetImageAlternatives("https://k02.mbxxx.org/b.webp").urls;
  ASSERT_EQ(k02.size(), 11u);
  EXPECT_EQ(k02[0], "https://n04.mbxxx.org/b.webp");
  EXPECT_EQ(k02[1], "https://n02.mbxxx.org/b.webp");
  EXPECT_EQ(k02[2], "https://n00.mbxxx.org/b.webp");
  EXPECT_EQ(k02[4], "https://n03.mbxxx.org/b.webp");
  EXPECT_EQ(bato.GetImageAlternatives("https://k02.other.net/b.webp").urls.front(),
            "https://n02.other.net/b.webp");
  // Only the server that failed asks the stand-in before itself, until it
  // serves again.
  EXPECT_FALSE(bato.GetImageAlternatives("https://k02.mbxxx.org/b.webp").first);
  EXPECT_TRUE(bato.GetImageAlternatives("https://k07.mbxxx.org/b.webp").first);
  bato.ImageServedBy("https://k07.mbxxx.org/b.webp", "https://k07.mbxxx.org/b.webp");
  EXPECT_FALSE(bato.GetImageAlternatives("https://k07.mbxxx.org/b.webp").first);

  // The learned server is the failing one itself: not offered again.
  EXPECT_EQ(bato.GetImageAlternatives("https://n04.mbxxx.org/c.webp").urls.front(),
            "https://n00.mbxxx.org/c.webp");
}

TEST(ImageServers, PagesAreFetchedWithTheSiteAsReferer) {
  auto site = fakesite::FakeSite::Start();
  ASSERT_TRUE(site) << site.error().message();
  Bato bato((*site)->base());
  EXPECT_EQ(bato.Referer(), (*site)->base() + "/");
  ASSERT_TRUE(bato.GetHtml((*site)->ChapterSubUrl(2000001)));
  auto requests = (*site)->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["referer"], (*site)->base() + "/");
}

}  // namespace
}  // namespace inkloom::provider
