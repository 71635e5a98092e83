// Spare image servers, Retry of a failed page and the Referer, through the
// fake site acting as the HTTP proxy: the chapter page names made-up image
// servers (k07.mbxxx.org), whose requests reach the fake site in absolute
// form, so faults and the log can tell the servers apart.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "reading_rig.h"

namespace inkloom::server::testing {
namespace {

constexpr int64_t kChapter = 2000001;  // 5 images
constexpr int64_t kOther = 2000002;    // 5 images
constexpr int kPage = 2;

std::string Host(std::string_view label) { return fmt::format("http://{}.mbxxx.org", label); }

class ImageFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Page fetches stay direct; only the made-up servers go through the proxy.
    ::setenv("http_proxy", rig_.site().base().c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    cookie_ = rig_.Login();
  }
  void TearDown() override { ::unsetenv("http_proxy"); }

  // Opens the chapter with page kPage on `server` and waits for the prefetches.
  void OpenWithPageOn(int64_t chapter, std::string_view server) {
    rig_.site().SetImageHost(chapter, kPage, Host(server));
    auto r = rig_.Open(cookie_, chapter);
    ASSERT_EQ(r.status, 307);
    ASSERT_TRUE(rig_.WaitForLoads(cookie_));
  }

  // The proxied requests (made-up servers only), as "GET http://n07.../x.bmp".
  std::vector<std::string> ServerLog() {
    std::vector<std::string> out;
    for (auto& line : rig_.site().Log())
      if (line.find(".mbxxx.org") != std::string::npos || line.find("example") != std::string::npos)
        out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  std::string Address(std::string_view server, int64_t chapter = kChapter) {
    return Host(server) + rig_.site().ImagePath(chapter, kPage);
  }

  bool Holds(int64_t chapter) {
    auto bytes = rig_.server().ImageBuffers.Get(rig_.Key(chapter, kPage)).bytes;
    return bytes && *bytes == rig_.site().ImageBytes(chapter, kPage);
  }

  ReadingRig rig_;
  std::string cookie_;
};

TEST_F(ImageFallback, FailingServerFallsBackToItsNServerUnderTheOriginalKey) {
  rig_.site().SetFault(Host("k07"), {.status = 503});
  OpenWithPageOn(kChapter, "k07");

  EXPECT_TRUE(Holds(kChapter));  // the key of the k07 address
  // Its own retries first (a status may pass), then n07 at once.
  EXPECT_EQ(ServerLog(), (std::vector<std::string>{Address("k07"), Address("k07"), Address("k07"),
                                                   Address("n07")}));
  // The image requests carry the site's address as Referer, as the pages do.
  const std::string referer = rig_.site().base() + "/";
  for (const auto& req : rig_.site().Requests()) {
    SCOPED_TRACE(req.line);
    ASSERT_TRUE(req.headers.contains("referer"));
    EXPECT_EQ(req.headers.at("referer"), referer);
  }
}

TEST_F(ImageFallback, AllServersFailingLeavesTheKeyOutWithOneLineThenRetryFetchesIt) {
  // Unreachable (the connection drops): the alternatives come before the retries.
  rig_.site().SetFault(Host("k07"), {.drop = true});
  rig_.site().SetFault(Host("n07"), {.status = 404});
  for (int i = 0; i <= 10; ++i)
    rig_.site().SetFault(Host(fmt::format("n{:02}", i)), {.status = 502});

  ::testing::internal::CaptureStdout();
  OpenWithPageOn(kChapter, "k07");
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_FALSE(rig_.HasImage(rig_.Key(kChapter, kPage)));
  EXPECT_TRUE(rig_.HasImage(rig_.Key(kChapter, kPage + 1)));
  size_t lines = 0;
  for (size_t at = out.find(Address("k07")); at != std::string::npos;
       at = out.find(Address("k07"), at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << out;
  const auto log = ServerLog();
  // k07 (curl may repeat a request whose kept connection died), then n07,
  // n00..n10 without n07 once each, then k07's own retries.
  std::vector<std::string> spares;
  for (const auto& line : log)
    if (line.find("//k07.") == std::string::npos) spares.push_back(line);
  ASSERT_EQ(spares.size(), 11u);
  EXPECT_EQ(log.front(), Address("k07"));
  EXPECT_EQ(spares[0], Address("n07"));
  EXPECT_EQ(spares[1], Address("n00"));
  EXPECT_EQ(spares[10], Address("n10"));
  EXPECT_EQ(log.back(), Address("k07"));
  EXPECT_GE(log.size(), 14u);

  // The viewer's Retry: still failing answers 502, then the server is back.
  const std::string retry = "/retry/" + rig_.ViewerKeys(cookie_).at(kPage);
  EXPECT_EQ(rig_.Send("POST", retry).status, 502);
  EXPECT_EQ(rig_.Send("GET", retry).status, 307) << "only POST retries";
  rig_.site().ClearFaults();
  EXPECT_EQ(rig_.Send("POST", retry).status, 204);
  EXPECT_TRUE(Holds(kChapter));
  EXPECT_EQ(rig_.Send("POST", retry).status, 204);  // already there
  EXPECT_EQ(rig_.Send("POST", "/retry/nothing.bmp").status, 400) << "not a failed key";
}

TEST_F(ImageFallback, RedirectsOfASpareServerStayOnTheRootDomain) {
  rig_.site().SetFault(Host("k07"), {.drop = true});
  rig_.site().SetFault(Host("n07"),
                       {.location = "http://cdn.example" + rig_.site().ImagePath(kChapter, kPage)});
  rig_.site().SetFault(Host("n00"), {.location = Address("n05")});
  OpenWithPageOn(kChapter, "k07");

  EXPECT_TRUE(Holds(kChapter));
  EXPECT_EQ(ServerLog(), (std::vector<std::string>{Address("k07"), Address("n07"), Address("n00"),
                                                   Address("n05")}));
}

TEST_F(ImageFallback, TheServerThatWorkedIsTriedFirstNextTime) {
  rig_.site().SetFault(Host("k07"), {.drop = true});
  rig_.site().SetFault(Host("n07"), {.status = 503});
  rig_.site().SetFault(Host("n00"), {.status = 503});
  OpenWithPageOn(kChapter, "k07");
  ASSERT_TRUE(Holds(kChapter));
  ASSERT_EQ(ServerLog().back(), Address("n01"));

  rig_.site().ClearLog();
  OpenWithPageOn(kOther, "k07");
  EXPECT_TRUE(Holds(kOther));
  // k07 failed lately: n01 is asked first, and k07 not at all.
  std::vector<std::string> asked;
  for (const auto& line : ServerLog())
    if (line.find("c2000002") != std::string::npos) asked.push_back(line);
  EXPECT_EQ(asked, (std::vector<std::string>{Address("n01", kOther)}));

  // Once k07 serves again (n01 now failing), it is asked first again.
  rig_.site().ClearFaults();
  rig_.site().SetFault(Host("n01"), {.status = 503});
  OpenWithPageOn(kChapter, "k07");
  rig_.site().ClearLog();
  OpenWithPageOn(kOther, "k07");
  asked.clear();
  for (const auto& line : ServerLog())
    if (line.find("c2000002") != std::string::npos) asked.push_back(line);
  EXPECT_EQ(asked, (std::vector<std::string>{Address("k07", kOther)}));
}

TEST_F(ImageFallback, OtherHostsHaveNoAlternatives) {
  // An image host without the shape of the site's servers: retried, then given up.
  rig_.site().SetFault(Host("img"), {.status = 503});
  OpenWithPageOn(kChapter, "img");
  EXPECT_FALSE(rig_.HasImage(rig_.Key(kChapter, kPage)));
  EXPECT_EQ(ServerLog().size(), 3u);
}

}  // namespace
}  // namespace inkloom::server::testing

namespace inkloom::server::testing {
namespace {

TEST(SubUrlField, WholeAddressesLoseEverythingUpToTitle) {
  struct Case {
    std::string field;
    std::string tail;
  };
  const Case cases[] = {
      {"123-some-title/456-ch_7", "123-some-title/456-ch_7"},  // as typed
      {"https://bato.to/title/123-some-title/456-ch_7", "123-some-title/456-ch_7"},
      {"http://mirror.example:8080/title/123-a/456-ch_7?load=2#p3 ", "123-a/456-ch_7"},
      {" https://bato.to/title/123-a/456-ch_7\n", "123-a/456-ch_7"},
      {"/title/123-a/456-ch_7", "123-a/456-ch_7"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(provider::SubUrlField(c.field), c.tail) << "'" << c.field << "'";
}

TEST(OpenForm, AWholeAddressOpensTheChapterAndTheLoadStateFollowsIt) {
  ReadingRig rig;
  const std::string cookie = rig.Login();
  auto idle = rig.Send("GET", "/loading", cookie);
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.Get("Content-Type").value_or(""), "application/json");
  EXPECT_TRUE(idle.body.starts_with(R"({"loading":false,"done":0,"total":0,)")) << idle.body;

  // A slow page keeps the open pending while the state is polled.
  rig.site().SetFault(rig.site().ImagePath(kChapter, 4), {.latency = 1500ms});
  std::thread open([&] {
    auto r = rig.Send(
        "POST", "/new/", cookie,
        "subUrl=" + std::string("https%3A%2F%2Fbato.to") + rig.site().ChapterSubUrl(kChapter));
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.Get("Location").value_or(""), "/current/");
  });
  EXPECT_TRUE(Eventually([&] {
    return rig.Send("GET", "/loading", cookie)
        .body.starts_with(R"({"loading":true,"done":4,"total":5,)");
  }));
  open.join();
  EXPECT_TRUE(rig.Send("GET", "/loading", cookie)
                  .body.starts_with(R"({"loading":false,"done":5,"total":5,)"));
  EXPECT_EQ(rig.Session(cookie)->Curr().SubUrl, rig.site().ChapterSubUrl(kChapter));
  EXPECT_TRUE(rig.WaitForLoads(cookie));
}

}  // namespace
}  // namespace inkloom::server::testing
