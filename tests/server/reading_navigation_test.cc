// Chapter navigation over real HTTP against the fake site: opening, the
// slots after the prefetches, next / prev / exit, and the fixes for stale
// prefetches, images that vanished or never left, and the failed page fetch.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "reading_rig.h"

namespace inkloom::server::testing {
namespace {

// Catalogue chapters of "Moonlit Harbor", 5 images each, oldest first.
constexpr int64_t kCh1 = 2000001, kCh2 = 2000002, kCh10 = 2000010, kCh100 = 2000100;
constexpr int kPages = 5;

// What a slot should hold: a chapter (sub-URL and its view model) or nothing
// (empty sub-URL, absent view model).
struct Want {
  std::string sub_url;  // "" for an empty slot
};

void ExpectSlot(const std::string& name, const std::string& sub_url, const ViewModelRef& vm,
                const Want& want) {
  SCOPED_TRACE(name);
  EXPECT_EQ(sub_url, want.sub_url);
  if (want.sub_url.empty())
    EXPECT_EQ(vm, nullptr);
  else
    EXPECT_NE(vm, nullptr);
}

void ExpectSlots(ReadingRig& rig, const std::string& cookie, const Want& prev, const Want& curr,
                 const Want& next) {
  auto session = rig.Session(cookie);
  ASSERT_NE(session, nullptr);
  SessionSlots s = session->Slots();
  ExpectSlot("prev", s.PrevSubUrl, s.PrevViewModel, prev);
  ExpectSlot("curr", s.CurrSubUrl, s.CurrViewModel, curr);
  ExpectSlot("next", s.NextSubUrl, s.NextViewModel, next);
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Scenario {
  std::string name;
  // Performs the requests; returns the reply that the expectations are about.
  std::function<RawResponse(ReadingRig&, const std::string& cookie)> run;
  int status;
  std::string location;  // "" for no Location header
  std::function<void(ReadingRig&, const std::string& cookie, const std::string& out)> check;
};

TEST(ReadingNavigation, Scenarios) {
  const auto S = [](ReadingRig& rig, int64_t id) { return rig.site().ChapterSubUrl(id); };
  const auto open_and_wait = [](ReadingRig& rig, const std::string& c, int64_t id) {
    EXPECT_EQ(rig.Open(c, id).status, 307);
    EXPECT_TRUE(rig.WaitForLoads(c));
  };

  const Scenario scenarios[] = {
      {"open by path", [](ReadingRig& rig, const std::string& c) { return rig.Open(c, kCh2); }, 307,
       "/current/",
       [&](ReadingRig& rig, const std::string& c, const std::string& out) {
         ExpectSlots(rig, c, {S(rig, kCh1)}, {S(rig, kCh2)}, {S(rig, kCh10)});
         auto curr = rig.Session(c)->Curr().ViewModel;
         ASSERT_NE(curr, nullptr);
         EXPECT_EQ(curr->Title, "moonlit harbor - ch 2");
         ASSERT_EQ(curr->Images.size(), 5u);
         EXPECT_EQ(curr->Images[4].Index, 4);
         EXPECT_EQ(*rig.server().ImageBuffers.Get(curr->Images[4].Path).bytes,
                   rig.site().ImageBytes(kCh2, 4));
         EXPECT_EQ(rig.Session(c)->Next().ViewModel->Title, "moonlit harbor - ch 10");
         EXPECT_TRUE(rig.AllImages(kCh1, kPages) && rig.AllImages(kCh2, kPages) &&
                     rig.AllImages(kCh10, kPages));
         // The current chapter is built before the reply, the neighbours after.
         auto cur = out.find("Loaded current\n");
         ASSERT_NE(cur, std::string::npos) << out;
         EXPECT_GT(out.find("Loaded next\n"), cur) << out;
         EXPECT_GT(out.find("Loaded prev\n"), cur) << out;
         EXPECT_NE(out.find("Loaded next\n"), std::string::npos) << out;
         EXPECT_NE(out.find("Loaded prev\n"), std::string::npos) << out;
       }},
      {"open by form",
       [](ReadingRig& rig, const std::string& c) {
         return rig.Send("POST", "/new/", c, "subUrl=110100-moonlit-harbor%2F2000002-ch_2");
       },
       307, "/current/",
       [&](ReadingRig& rig, const std::string& c, const std::string&) {
         ExpectSlots(rig, c, {S(rig, kCh1)}, {S(rig, kCh2)}, {S(rig, kCh10)});
       }},
      // Fix: neither an empty field nor a title's address is asked of the
      // site; the page says what is wrong with it.
      {"form without the field: not a chapter address",
       [](ReadingRig& rig, const std::string& c) {
         return rig.Send("POST", "/new/", c, "other=1");
       },
       400, "",
       [&](ReadingRig& rig, const std::string& c, const std::string&) {
         EXPECT_EQ(rig.Session(c)->Curr().SubUrl, "/title/");
         EXPECT_EQ(rig.site().Count("/title/"), 0u);
       }},
      {"sub-URL without a chapter: a title's address",
       [](ReadingRig& rig, const std::string& c) {
         RawResponse r = rig.Send("POST", "/new/", c, "subUrl=+110100-moonlit-harbor+");
         EXPECT_NE(r.body.find("This is a title&#39;s address"), std::string::npos) << r.body;
         return r;
       },
       400, "",
       [&](ReadingRig& rig, const std::string& c, const std::string&) {
         EXPECT_EQ(rig.site().Count("/title/110100-moonlit-harbor"), 0u);
         EXPECT_EQ(rig.Session(c)->Curr().ViewModel, nullptr);
       }},
      {"first chapter: prev emptied, POST /prev goes to the menu",
       [&](ReadingRig& rig, const std::string& c) {
         open_and_wait(rig, c, kCh1);
         ExpectSlots(rig, c, {""}, {S(rig, kCh1)}, {S(rig, kCh2)});
         return rig.Send("POST", "/prev", c);
       },
       307, "/",
       [&](ReadingRig& rig, const std::string& c, const std::string& out) {
         ExpectSlots(rig, c, {""}, {S(rig, kCh1)}, {S(rig, kCh2)});
         EXPECT_NE(out.find("Received Prev\n"), std::string::npos);
         EXPECT_NE(out.find("Cleaned out of scope Last\n"), std::string::npos);
         // The next slot still shows chapter 2, so its images stay.
         EXPECT_TRUE(rig.AllImages(kCh2, kPages));
       }},
      {"last chapter: next emptied, POST /next goes to the menu",
       [&](ReadingRig& rig, const std::string& c) {
         open_and_wait(rig, c, kCh100);
         return rig.Send("POST", "/next", c);
       },
       307, "/",
       [&](ReadingRig& rig, const std::string& c, const std::string& out) {
         ExpectSlots(rig, c, {S(rig, kCh10)}, {S(rig, kCh100)}, {""});
         EXPECT_NE(out.find("Received Next\n"), std::string::npos);
       }},
      {"next with a ready slot",
       [&](ReadingRig& rig, const std::string& c) {
         open_and_wait(rig, c, kCh2);
         return rig.Send("POST", "/next", c);
       },
       307, "/current/",
       [&](ReadingRig& rig, const std::string& c, const std::string& out) {
         ExpectSlots(rig, c, {S(rig, kCh2)}, {S(rig, kCh10)}, {S(rig, kCh100)});
         EXPECT_TRUE(rig.NoImages(kCh1, kPages)) << "the old previous chapter is out of reach";
         EXPECT_TRUE(rig.AllImages(kCh2, kPages) && rig.AllImages(kCh10, kPages) &&
                     rig.AllImages(kCh100, kPages));
         EXPECT_NE(out.find("Received Next\n"), std::string::npos);
         EXPECT_NE(out.find("Cleaned out of scope Last\n"), std::string::npos);
       }},
      // Fix: a Next while the neighbour's prefetch is in flight waits for
      // it, then moves to the right chapter (it used to show the same one).
      {"two quick nexts: the second waits for the prefetch and moves on",
       [&](ReadingRig& rig, const std::string& c) {
         open_and_wait(rig, c, kCh2);
         // The prefetch after the first Next is held back by the site.
         rig.site().SetFault(S(rig, kCh100), {.latency = 1s});
         EXPECT_EQ(rig.Send("POST", "/next", c).Get("Location"), "/current/");
         return rig.Send("POST", "/next", c);
       },
       307, "/current/",
       [&](ReadingRig& rig, const std::string& c, const std::string& out) {
         ExpectSlots(rig, c, {S(rig, kCh10)}, {S(rig, kCh100)}, {""});
         EXPECT_TRUE(rig.AllImages(kCh100, kPages));
         EXPECT_EQ(CountOf(out, "Loaded next\n"), 2u) << out;
       }},
      {"exit changes nothing",
       [&](ReadingRig& rig, const std::string& c) {
         open_and_wait(rig, c, kCh2);
         return rig.Send("POST", "/exit", c);
       },
       307, "/",
       [&](ReadingRig& rig, const std::string& c, const std::string& out) {
         ExpectSlots(rig, c, {S(rig, kCh1)}, {S(rig, kCh2)}, {S(rig, kCh10)});
         EXPECT_TRUE(rig.AllImages(kCh1, kPages));
         EXPECT_NE(out.find("Cleaned last Manga\n"), std::string::npos);
       }},
  };

  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    ReadingRig rig;
    const std::string cookie = rig.Login();
    ::testing::internal::CaptureStdout();
    RawResponse r = sc.run(rig, cookie);
    EXPECT_TRUE(rig.server().WaitForAllBackground(60s));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, sc.status);
    EXPECT_EQ(r.Get("Location").value_or(""), sc.location);
    sc.check(rig, cookie, out);
  }
}

TEST(ReadingNavigation, WithoutASessionNothingHappens) {
  ReadingRig rig;
  for (const char* target : {"/next", "/prev", "/new/"}) {
    SCOPED_TRACE(target);
    RawResponse r = rig.Send("POST", target, "unknown-token");
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.Get("Location"), "/login");
  }
  RawResponse r = rig.Send("GET", "/new" + rig.site().ChapterSubUrl(kCh2), "unknown-token");
  EXPECT_EQ(r.Get("Location"), "/login");
  EXPECT_TRUE(rig.site().Log().empty());
}

// Fix: a prefetch that ends after another chapter was opened leaves the new
// chapter's slots alone, on success and on failure.
TEST(ReadingNavigation, StalePrefetchDoesNotFillTheNewChaptersSlot) {
  struct Case {
    std::string name;
    fakesite::Fault slow_next_page;  // chapter 2's page, fetched by chapter 1's LoadNext
    bool hang;
  };
  const Case cases[] = {
      {"the old prefetch succeeds late", {.latency = 600ms}, false},
      {"the old prefetch fails late", {.hang = true, .times = 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadingRig rig;
    const std::string cookie = rig.Login();
    const std::string ch2 = rig.site().ChapterSubUrl(kCh2);
    rig.site().SetFault(ch2, c.slow_next_page);

    ASSERT_EQ(rig.Open(cookie, kCh1).status, 307);
    ASSERT_TRUE(Eventually([&] { return rig.site().Count(ch2) >= 1; }));
    ASSERT_EQ(rig.Open(cookie, kCh10).status, 307);  // while chapter 1's next is on its way
    auto session = rig.Session(cookie);
    if (c.hang) {
      ASSERT_TRUE(Eventually([&] { return session->Next().Ready() && session->Prev().Ready(); }));
      rig.site().ReleaseHangs();
    }
    ASSERT_TRUE(rig.WaitForLoads(cookie));
    ExpectSlots(rig, cookie, {ch2}, {rig.site().ChapterSubUrl(kCh10)},
                {rig.site().ChapterSubUrl(kCh100)});
  }
}

// Fix: chapters whose image files have the same names in folders of their
// own (sites that number pages: 001.bmp, 002.bmp ...) each show their own
// pages, when opened and after Next and Prev, while the neighbours with the
// same names are in memory too.
TEST(ReadingNavigation, ChaptersWithTheSameFileNamesShowTheirOwnPages) {
  constexpr int64_t kNum1 = 2500001, kNum2 = 2500002, kNum3 = 2500003;
  constexpr size_t kNumPages = 3;
  ReadingRig rig;
  ASSERT_EQ(rig.Key(kNum1, 0), rig.Key(kNum2, 0)) << "the fixture's file names are shared";
  const std::string c = rig.Login();
  auto expect_shown = [&](int64_t chapter) {
    SCOPED_TRACE(chapter);
    ASSERT_TRUE(rig.WaitForLoads(c));
    const auto keys = rig.ViewerKeys(c);
    ASSERT_EQ(keys.size(), kNumPages);
    for (size_t i = 0; i < kNumPages; ++i) {
      RawResponse img = rig.Send("GET", "/img/" + keys[i] + "/", c);
      EXPECT_EQ(img.status, 200) << keys[i];
      EXPECT_TRUE(img.body == rig.site().ImageBytes(chapter, static_cast<int>(i)))
          << "page " << i << " of another chapter";
    }
  };

  ASSERT_EQ(rig.Open(c, kNum1).status, 307);
  expect_shown(kNum1);  // chapter 2 prefetched meanwhile
  ASSERT_EQ(rig.Send("POST", "/next", c).Get("Location"), "/current/");
  expect_shown(kNum2);  // chapter 3 prefetched meanwhile
  ASSERT_EQ(rig.Send("POST", "/prev", c).Get("Location"), "/current/");
  expect_shown(kNum1);
  ASSERT_EQ(rig.Send("POST", "/next", c).Get("Location"), "/current/");
  expect_shown(kNum2);

  // The file name alone reaches the page of that name stored last of those
  // still in: chapter 3's, prefetched again by the last Next.
  EXPECT_TRUE(rig.Send("GET", "/img/" + rig.Key(kNum1, 1) + "/").body ==
              rig.site().ImageBytes(kNum3, 1));
}

// Fix: a page image stays while any slot of any session shows its chapter,
// and leaves once none does.
TEST(ReadingNavigation, ImagesStayWhileAnotherSessionShowsThem) {
  ReadingRig rig;
  const std::string tab1 = rig.Login(), tab2 = rig.Login();
  for (const auto& c : {tab1, tab2}) {
    ASSERT_EQ(rig.Open(c, kCh2).status, 307);
    ASSERT_TRUE(rig.WaitForLoads(c));
  }
  ASSERT_EQ(rig.Send("POST", "/next", tab1).Get("Location"), "/current/");
  ASSERT_TRUE(rig.WaitForLoads(tab1));
  EXPECT_TRUE(rig.AllImages(kCh1, kPages)) << "tab 2's previous slot still shows chapter 1";
  EXPECT_EQ(rig.Send("GET", "/img/" + rig.Key(kCh1, 0) + "/").status, 200);

  ASSERT_EQ(rig.Send("POST", "/next", tab2).Get("Location"), "/current/");
  ASSERT_TRUE(rig.WaitForLoads(tab2));
  EXPECT_TRUE(rig.NoImages(kCh1, kPages)) << "no slot shows chapter 1 any more";
  EXPECT_EQ(rig.Send("GET", "/img/" + rig.Key(kCh1, 0) + "/").status, 400);
}

TEST(ReadingNavigation, NextThenPrevBeforeThePrefetchEndsKeepsTheNextImages) {
  ReadingRig rig;
  const std::string c = rig.Login();
  ASSERT_EQ(rig.Open(c, kCh2).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(c));
  rig.site().SetFault(rig.site().ChapterSubUrl(kCh100), {.hang = true});

  ASSERT_EQ(rig.Send("POST", "/next", c).Get("Location"), "/current/");
  // The prefetch of chapter 10's next has started and hangs on its page.
  ASSERT_TRUE(Eventually([&] { return rig.site().Count(rig.site().ChapterSubUrl(kCh100)) >= 1; }));
  ASSERT_EQ(rig.Send("POST", "/prev", c).Get("Location"), "/current/");
  // Back on chapter 2 with chapter 10 as the next slot: its pages must load.
  EXPECT_EQ(rig.Session(c)->Next().SubUrl, rig.site().ChapterSubUrl(kCh10));
  rig.site().ReleaseHangs();
  ASSERT_TRUE(rig.WaitForLoads(c));
  EXPECT_TRUE(rig.AllImages(kCh10, kPages));
  EXPECT_EQ(rig.Send("GET", "/img/" + rig.Key(kCh10, 0) + "/").status, 200);
  ExpectSlots(rig, c, {rig.site().ChapterSubUrl(kCh1)}, {rig.site().ChapterSubUrl(kCh2)},
              {rig.site().ChapterSubUrl(kCh10)});
}

// Another tab may still show the chapter left for another: its view keeps
// its chapters until Exit (or the bound on views) lets go of them.
TEST(ReadingNavigation, ExitReleasesTheChaptersLeftThatAnotherChapterKept) {
  ReadingRig rig;
  const std::string c = rig.Login();
  ASSERT_EQ(rig.Open(c, kCh1).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(c));
  ASSERT_TRUE(rig.AllImages(kCh1, kPages) && rig.AllImages(kCh2, kPages));

  ASSERT_EQ(rig.Open(c, kCh100).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(c));
  EXPECT_TRUE(rig.AllImages(kCh1, kPages) && rig.AllImages(kCh2, kPages));
  EXPECT_TRUE(rig.AllImages(kCh10, kPages) && rig.AllImages(kCh100, kPages));

  ASSERT_EQ(rig.Send("POST", "/exit", c, "from=" + rig.site().ChapterSubUrl(kCh100)).status, 307);
  EXPECT_EQ(rig.server().ImageBuffers.Count().pages, 0u);
}

// Fix: a chapter page that cannot be fetched answers 502 with a page, not a
// dropped connection; the session is left as for the abort.
TEST(ReadingNavigation, FailedPageFetchAnswers502AndKeepsTheOldChapter) {
  ReadingRig rig;
  const std::string c = rig.Login();
  ASSERT_EQ(rig.Open(c, kCh2).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(c));
  const ViewModelRef shown = rig.Session(c)->Curr().ViewModel;
  const std::string broken = rig.site().ChapterSubUrl(kCh10);
  rig.site().SetFault(broken, {.status = 500});
  rig.site().ClearLog();  // chapter 10 was fetched once already, as the next one

  ::testing::internal::CaptureStderr();
  RawResponse r = rig.Open(c, kCh10);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rig.WaitForLoads(c));

  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("The site did not answer"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("could not get html"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("href=\"/\""), std::string::npos) << r.body;
  EXPECT_NE(err.find("could not get html"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  SessionSlots s = rig.Session(c)->Slots();
  EXPECT_EQ(s.CurrSubUrl, broken);
  EXPECT_EQ(s.CurrViewModel, shown);
  EXPECT_EQ(s.PrevSubUrl, "");
  EXPECT_EQ(s.NextSubUrl, "");
  EXPECT_EQ(rig.site().Count(broken), 1u) << "no prefetch was started";
}

// Fix: Next on the newest chapter and Prev on the first still lead to the
// menu, which now says why, once; the load state names the missing side.
TEST(ReadingNavigation, TheEndsOfATitleSayWhy) {
  struct Case {
    int64_t chapter;
    const char* move;
    std::string side, notice;
  };
  const Case cases[] = {
      {kCh100, "/next", "next", "That was the newest chapter of Moonlit Harbor"},
      {kCh1, "/prev", "prev", "That was the first chapter of Moonlit Harbor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.move);
    ReadingRig rig;
    const std::string cookie = rig.Login();
    ASSERT_EQ(rig.Open(cookie, c.chapter).status, 307);
    ASSERT_TRUE(rig.WaitForLoads(cookie));
    EXPECT_NE(rig.Send("GET", "/loading", cookie).body.find("\"" + c.side + "\":\"none\""),
              std::string::npos);
    RawResponse moved = rig.Send("POST", c.move, cookie);
    EXPECT_EQ(moved.status, 307);
    EXPECT_EQ(moved.Get("Location"), "/");
    EXPECT_NE(rig.Send("GET", "/", cookie).body.find(c.notice), std::string::npos);
    EXPECT_EQ(rig.Send("GET", "/", cookie).body.find(c.notice), std::string::npos) << "once";
    ASSERT_TRUE(rig.WaitForLoads(cookie));
  }
}

// The wait for a prefetch in flight is bounded: then the move leaves for the
// menu, which says the chapter is still loading.
TEST(ReadingNavigation, AWaitForThePrefetchIsBounded) {
  ReadingRig rig;
  rig.server().NeighbourWait = 200ms;
  const std::string cookie = rig.Login();
  rig.site().SetFault(rig.site().ChapterSubUrl(kCh10), {.hang = true});
  ASSERT_EQ(rig.Open(cookie, kCh2).status, 307);
  ASSERT_TRUE(Eventually([&] { return rig.site().Count(rig.site().ChapterSubUrl(kCh10)) == 1; }));
  RawResponse moved = rig.Send("POST", "/next", cookie);
  EXPECT_EQ(moved.Get("Location"), "/");
  EXPECT_NE(rig.Send("GET", "/", cookie)
                .body.find("The next chapter of Moonlit Harbor is still loading"),
            std::string::npos);
  EXPECT_EQ(rig.Session(cookie)->Curr().SubUrl, rig.site().ChapterSubUrl(kCh2));
  rig.site().ReleaseHangs();
  ASSERT_TRUE(rig.WaitForLoads(cookie));
}

// Fix: a failed open names the cause in a reader's words above the
// technical line, in the stored theme; spaces around the Open field do not
// count; a chapter without a page list says so in the viewer.
TEST(ReadingNavigation, OpenFailuresNameTheCause) {
  ReadingRig rig;
  const std::string cookie = rig.Login();
  ASSERT_EQ(rig.Send("POST", "/setting/", cookie, "setting=theme&theme=dark").status, 307);
  const std::string missing = "/title/110100-moonlit-harbor/2999999-ch_999";
  rig.site().SetFault(missing, {.status = 404});
  struct Case {
    std::string field;
    int status;
    std::string heading;
  };
  const Case cases[] = {
      {missing.substr(7), 404, "Chapter not found"},
      {"", 400, "This is not a chapter address"},
      {"   ", 400, "This is not a chapter address"},
      {"110100", 400, "This is a title&#39;s address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    ::testing::internal::CaptureStderr();
    RawResponse r = rig.Send("POST", "/new/", cookie, "subUrl=" + c.field);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find("<h1>" + c.heading + "</h1>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("class=\"detail\">/title/"), std::string::npos) << "technical line";
    EXPECT_NE(r.body.find("<body class=\"dark\">"), std::string::npos);
  }

  RawResponse opened = rig.Send("POST", "/new/", cookie,
                                "subUrl=%20%20" + rig.site().ChapterSubUrl(kCh2).substr(7) + "%20");
  EXPECT_EQ(opened.Get("Location"), "/current/");
  EXPECT_EQ(rig.Session(cookie)->Curr().SubUrl, rig.site().ChapterSubUrl(kCh2));
  ASSERT_TRUE(rig.WaitForLoads(cookie));

  ASSERT_EQ(rig.Open(cookie, 2100016).Get("Location"), "/current/");  // no page list
  EXPECT_NE(rig.Send("GET", "/current/", cookie).body.find("This chapter has no pages on the site"),
            std::string::npos);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
}

// Fix: one hanging image no longer holds the chapter. It opens once the
// others are in and the slow one had its grace; the image is "pending"
// (503) until it arrives and is then served, or is offered for Retry when
// it finally fails.
TEST(ReadingNavigation, AHangingImageOpensTheChapterAfterItsGrace) {
  for (const bool arrives : {true, false}) {
    SCOPED_TRACE(arrives ? "arrives later" : "finally fails");
    ReadingRig rig;
    rig.server().SlowImageGrace = 100ms;
    const std::string cookie = rig.Login();
    const std::string slow = rig.site().ImagePath(kCh2, 3);
    // The first request for it stalls until released; the retry is served
    // (or, for the second case, refused).
    rig.site().SetFault(slow, {.hang = true, .times = arrives ? 1 : -1});

    RawResponse opened = rig.Open(cookie, kCh2);
    EXPECT_EQ(opened.Get("Location"), "/current/");
    const auto keys = rig.ViewerKeys(cookie);
    ASSERT_EQ(keys.size(), 5u);
    const std::string key = keys[3];
    EXPECT_FALSE(rig.HasImage(key));
    for (int i : {0, 1, 2, 4}) EXPECT_TRUE(rig.HasImage(keys[i]));
    RawResponse waiting = rig.Send("GET", "/img/" + key + "/", cookie);
    EXPECT_EQ(waiting.status, 503);
    EXPECT_NE(rig.Send("GET", "/loading", cookie).body.find("\"pending\":[\"" + key + "\"]"),
              std::string::npos);

    if (!arrives) rig.site().SetFault(slow, {.status = 404});
    rig.site().ReleaseHangs();
    ASSERT_TRUE(Eventually([&] {
      return rig.Send("GET", "/loading", cookie).body.find("\"pending\":[]") != std::string::npos;
    }));
    if (arrives) {
      RawResponse img = rig.Send("GET", "/img/" + key + "/", cookie);
      EXPECT_EQ(img.status, 200);
      EXPECT_EQ(img.body, rig.site().ImageBytes(kCh2, 3));
    } else {
      EXPECT_EQ(rig.Send("GET", "/img/" + key + "/", cookie).status, 400);
      rig.site().ClearFaults();
      EXPECT_EQ(rig.Send("POST", "/retry/" + key, cookie).status, 204);
      EXPECT_EQ(rig.Send("GET", "/img/" + key + "/", cookie).status, 200);
    }
    ASSERT_TRUE(rig.WaitForLoads(cookie));
    // Once every download of the chapter has ended, the pages that came in
    // time are still whole (a reload of the viewer asks for them again).
    ASSERT_TRUE(rig.server().WaitForAllBackground(30s));
    for (int i : {0, 1, 2, 4})
      EXPECT_TRUE(rig.Send("GET", "/img/" + keys[i] + "/", cookie).body ==
                  rig.site().ImageBytes(kCh2, i))
          << "page " << i;
  }
}

// The open answers once the first pages are in, in page order: the later
// ones are held back by the site (they are still coming, 503) and then all
// served. A first page that fails keeps the open waiting for the whole
// chapter, and the viewer is told it failed (400, Retry) as before.
TEST(ReadingNavigation, AnOpenAnswersWithItsFirstPages) {
  ReadingRig rig;
  rig.server().FirstPages = 3;
  const std::string cookie = rig.Login();
  for (int i : {3, 4}) rig.site().SetFault(rig.site().ImagePath(kCh2, i), {.hang = true});

  ASSERT_EQ(rig.Open(cookie, kCh2).Get("Location"), "/current/");
  const auto keys = rig.ViewerKeys(cookie);
  ASSERT_EQ(keys.size(), 5u);
  for (int i : {0, 1, 2}) EXPECT_TRUE(rig.HasImage(keys[i])) << "page " << i;
  for (int i : {3, 4}) {
    EXPECT_FALSE(rig.HasImage(keys[i])) << "page " << i;
    EXPECT_EQ(rig.Send("GET", "/img/" + keys[i] + "/", cookie).status, 503) << "page " << i;
  }
  EXPECT_NE(rig.Send("GET", "/loading", cookie)
                .body.find("\"pending\":[\"" + keys[3] + "\",\"" + keys[4] + "\"]"),
            std::string::npos);

  rig.site().ClearFaults();
  rig.site().ReleaseHangs();
  ASSERT_TRUE(Eventually([&] {
    return rig.Send("GET", "/loading", cookie).body.find("\"pending\":[]") != std::string::npos;
  }));
  for (int i = 0; i < 5; ++i) {
    RawResponse img = rig.Send("GET", "/img/" + keys[i] + "/", cookie);
    EXPECT_EQ(img.status, 200) << "page " << i;
    EXPECT_TRUE(img.body == rig.site().ImageBytes(kCh2, i)) << "page " << i;
  }
  ASSERT_TRUE(rig.WaitForLoads(cookie));

  // Chapter 100 (no neighbour of chapter 2, so not prefetched): its first page fails, its last is
  // slow. The open waits for both (no page is still coming when it answers).
  rig.site().SetFault(rig.site().ImagePath(kCh100, 0), {.status = 404});
  rig.site().SetFault(rig.site().ImagePath(kCh100, 4), {.latency = 300ms});
  ASSERT_EQ(rig.Open(cookie, kCh100).Get("Location"), "/current/");
  const auto hundred = rig.ViewerKeys(cookie);
  ASSERT_EQ(hundred.size(), 5u);
  EXPECT_NE(rig.Send("GET", "/loading", cookie).body.find("\"pending\":[]"), std::string::npos);
  EXPECT_EQ(rig.Send("GET", "/img/" + hundred[0] + "/", cookie).status, 400);
  EXPECT_TRUE(rig.HasImage(hundred[4]));
  ASSERT_TRUE(rig.WaitForLoads(cookie));
}

TEST(ReadingNavigation, AnOpenWhoseBrowserWentAwayIsGivenUp) {
  ReadingRig rig;
  const std::string cookie = rig.Login();
  ASSERT_EQ(rig.Open(cookie, kCh1).Get("Location"), "/current/");
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  // Every image of chapter 10 stalls: its open can only end by giving up.
  for (int i = 0; i < 5; ++i) rig.site().SetFault(rig.site().ImagePath(kCh10, i), {.hang = true});
  auto browser = std::make_unique<RawClient>(rig.port());
  ASSERT_TRUE(browser->Send("GET /new" + rig.site().ChapterSubUrl(kCh10) + " HTTP/1.1\r\n" +
                            HostLine(rig.port()) + "Cookie: session=" + cookie + "\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return rig.site().Count(rig.site().ImagePath(kCh10, 4)) > 0; }));
  EXPECT_NE(rig.Send("GET", "/loading", cookie).body.find("\"loading\":true"), std::string::npos);
  browser.reset();
  // The open ends without an answer and keeps nothing of the chapter; the
  // session still shows the one before it.
  ASSERT_TRUE(Eventually([&] {
    return rig.Send("GET", "/loading", cookie).body.find("\"loading\":false") != std::string::npos;
  }));
  EXPECT_TRUE(rig.NoImages(kCh10, 5));
  const SessionSlots slots = rig.Session(cookie)->Slots();
  ASSERT_TRUE(slots.CurrViewModel);
  EXPECT_EQ(slots.CurrViewModel->SubUrl, rig.site().ChapterSubUrl(kCh1));
  rig.site().ReleaseHangs();
}

}  // namespace
}  // namespace inkloom::server::testing
