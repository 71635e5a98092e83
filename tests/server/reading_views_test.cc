// Chapters at their own addresses, and the slots and prefetches kept per
// chapter shown: two tabs reading two titles, moves that name the chapter
// they move from, the bound on views, and Exit's release of their pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reading_rig.h"
#include "server/reading_address.h"

namespace inkloom::server::testing {
namespace {

// "Moonlit Harbor" (5 pages each) and "Numbered Pages" (3 pages each).
constexpr int64_t kCh1 = 2000001, kCh2 = 2000002, kCh10 = 2000010, kCh100 = 2000100;
constexpr int64_t kNum1 = 2500001, kNum2 = 2500002, kNum3 = 2500003;

class ReadingViews : public ::testing::Test {
 protected:
  std::string Ref(int64_t id) { return rig_.site().ChapterSubUrl(id); }
  std::string Address(int64_t id) { return ChapterAddress(rig_.server().Sites, Ref(id)); }
  RawResponse Move(const std::string& c, const char* way, int64_t from) {
    return rig_.Send("POST", way, c, "from=" + Ref(from));
  }
  // Both neighbours of the view showing `id` are in, or found to be none.
  bool Settled(const std::string& c, int64_t id) {
    auto s = rig_.Session(c)->SlotsOf(Ref(id));
    return s && s->NextState != NeighbourState::kLoading &&
           s->PrevState != NeighbourState::kLoading;
  }

  ReadingRig rig_;
};

TEST_F(ReadingViews, AddressesNameTheirChapterBothWays) {
  const auto& sites = rig_.server().Sites;
  EXPECT_EQ(Address(kCh2), "/read/bato/title/110100-moonlit-harbor/2000002-ch_2");
  EXPECT_EQ(ChapterOfAddress(sites, Address(kCh2)), Ref(kCh2));
  // Bytes a path cannot carry are escaped, and come back as they were.
  const std::string odd = "/title/110100-moonlit-harbor/2000002-ch 2?#%";
  const std::string address = ChapterAddress(sites, odd);
  EXPECT_EQ(address, "/read/bato/title/110100-moonlit-harbor/2000002-ch%202%3F%23%25");
  EXPECT_EQ(ChapterOfAddress(sites, address), odd);
  for (const char* path : {"/read/", "/read/bato", "/read/bato/", "/read/nosuch/title/1-a/2-b",
                           "/read/bato/title/110100-moonlit-harbor", "/current/", "/read/bato/%zz"})
    EXPECT_EQ(ChapterOfAddress(sites, path), std::nullopt) << path;
}

TEST_F(ReadingViews, AnAddressOpensItsChapterAndShowsItAgainWithoutTheSite) {
  const std::string c = rig_.Login();
  RawResponse r = rig_.Send("GET", Address(kCh2), c);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("moonlit harbor - ch 2"), std::string::npos);
  EXPECT_NE(r.body.find("content=\"" + Address(kCh2) + "\""), std::string::npos);
  EXPECT_NE(r.body.find("name=\"from\" value=\"" + Ref(kCh2) + "\""), std::string::npos);
  ASSERT_TRUE(rig_.WaitForLoads(c));
  rig_.site().ClearLog();
  // Reload, Back, Forward: the same chapter, from the view that has it.
  r = rig_.Send("GET", Address(kCh2), c);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("moonlit harbor - ch 2"), std::string::npos);
  EXPECT_EQ(rig_.site().Count(Ref(kCh2)), 0u);
  // An address that names no chapter goes to the menu.
  EXPECT_EQ(rig_.Send("GET", "/read/bato/title/110100-moonlit-harbor", c).Get("Location"), "/");
}

TEST_F(ReadingViews, TwoChaptersAtOnceEachMoveOnFromItsOwn) {
  const std::string c = rig_.Login();
  // Tab A opens Moonlit Harbor 2, tab B then Numbered Pages 2.
  ASSERT_EQ(rig_.Open(c, kCh2).status, 307);
  ASSERT_EQ(rig_.Open(c, kNum2).status, 307);
  ASSERT_TRUE(rig_.WaitForLoads(c));
  auto session = rig_.Session(c);
  // Each view has its own neighbours prefetched.
  for (auto [id, prev, next] : {std::tuple{kCh2, kCh1, kCh10}, std::tuple{kNum2, kNum1, kNum3}}) {
    auto s = session->SlotsOf(Ref(id));
    ASSERT_TRUE(s) << id;
    EXPECT_EQ(s->PrevSubUrl, Ref(prev));
    EXPECT_EQ(s->NextSubUrl, Ref(next));
    EXPECT_TRUE(s->PrevViewModel && s->NextViewModel);
  }
  EXPECT_TRUE(rig_.AllImages(kCh10, 5) && rig_.AllImages(kNum3, 3));

  // Next in tab A goes on in its own title, though tab B was shown last.
  RawResponse a = Move(c, "/next", kCh2);
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.Get("Location"), Address(kCh10));
  RawResponse b = Move(c, "/next", kNum2);
  EXPECT_EQ(b.Get("Location"), Address(kNum3));
  ASSERT_TRUE(rig_.WaitForLoads(c));
  auto a_view = session->SlotsOf(Ref(kCh10));
  auto b_view = session->SlotsOf(Ref(kNum3));
  ASSERT_TRUE(a_view && b_view);
  EXPECT_EQ(a_view->PrevSubUrl, Ref(kCh2));
  EXPECT_EQ(a_view->NextSubUrl, Ref(kCh100));
  EXPECT_EQ(b_view->PrevSubUrl, Ref(kNum2));
  EXPECT_EQ(b_view->NextState, NeighbourState::kNone);
  EXPECT_EQ(rig_.Send("GET", Address(kCh10), c).status, 200);
  // Prev from tab A's chapter, after tab B moved again.
  EXPECT_EQ(Move(c, "/prev", kCh10).Get("Location"), Address(kCh2));
}

TEST_F(ReadingViews, BackAfterNextShowsTheChapterMovedFromWithoutFetchingItsPages) {
  const std::string c = rig_.Login();
  ASSERT_EQ(rig_.Open(c, kCh2).status, 307);
  ASSERT_TRUE(rig_.WaitForLoads(c));
  ASSERT_EQ(Move(c, "/next", kCh2).Get("Location"), Address(kCh10));
  ASSERT_TRUE(rig_.WaitForLoads(c));
  rig_.site().ClearLog();
  RawResponse r = rig_.Send("GET", Address(kCh2), c);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("moonlit harbor - ch 2"), std::string::npos);
  ASSERT_TRUE(rig_.WaitForLoads(c));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rig_.site().Count(rig_.site().ImagePath(kCh2, i)), 0u);
  // Its own view, with both neighbours: Next from it goes to chapter 10 at once.
  auto s = rig_.Session(c)->SlotsOf(Ref(kCh2));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->NextSubUrl, Ref(kCh10));
  EXPECT_EQ(s->PrevSubUrl, Ref(kCh1));
  EXPECT_EQ(Move(c, "/next", kCh2).Get("Location"), Address(kCh10));
  // Onto the chapter the first view shows: one view, with its next ready
  // and nothing fetched again.
  ASSERT_TRUE(rig_.WaitForLoads(c));
  const auto shown = rig_.Session(c)->Shown();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), Ref(kCh10)), 1) << shown.size();
  EXPECT_EQ(rig_.Session(c)->SlotsOf(Ref(kCh10))->NextSubUrl, Ref(kCh100));
  EXPECT_EQ(rig_.site().Count(rig_.site().ImagePath(kCh100, 0)), 0u);
}

TEST_F(ReadingViews, ASecondPressFromTheSameChapterMovesOnce) {
  const std::string c = rig_.Login();
  ASSERT_EQ(rig_.Open(c, kCh2).status, 307);
  ASSERT_TRUE(rig_.WaitForLoads(c));
  EXPECT_EQ(Move(c, "/next", kCh2).Get("Location"), Address(kCh10));
  // The second press still names chapter 2: it shows chapter 10, not 100.
  EXPECT_EQ(Move(c, "/next", kCh2).Get("Location"), Address(kCh10));
  ASSERT_TRUE(rig_.WaitForLoads(c));
  EXPECT_EQ(rig_.Session(c)->Curr().SubUrl, Ref(kCh10));
  EXPECT_FALSE(rig_.Session(c)->SlotsOf(Ref(kCh100)));
}

TEST_F(ReadingViews, AtTheEndsAMoveStaysInTheReaderAndSaysSo) {
  const std::string c = rig_.Login();
  ASSERT_EQ(rig_.Open(c, kNum3).status, 307);
  ASSERT_TRUE(rig_.WaitForLoads(c));
  RawResponse r = Move(c, "/next", kNum3);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Get("Location"), Address(kNum3));
  r = rig_.Send("GET", Address(kNum3), c);
  EXPECT_NE(r.body.find("That was the newest chapter of Numbered Pages"), std::string::npos)
      << r.body;
  // Once.
  r = rig_.Send("GET", Address(kNum3), c);
  EXPECT_EQ(r.body.find("That was the newest chapter"), std::string::npos);
}

TEST_F(ReadingViews, WithTheSiteDownAMoveStaysAndRetryWorksOnceItIsBack) {
  const std::string c = rig_.Login();
  rig_.site().SetFault(Ref(kCh10), {.status = 500});
  ASSERT_EQ(rig_.Open(c, kCh2).status, 307);
  ASSERT_TRUE(rig_.WaitForLoads(c));
  ASSERT_EQ(rig_.Session(c)->SlotsOf(Ref(kCh2))->NextState, NeighbourState::kFailed);
  RawResponse r = Move(c, "/next", kCh2);
  EXPECT_EQ(r.Get("Location"), Address(kCh2));
  r = rig_.Send("GET", Address(kCh2), c);
  EXPECT_NE(r.body.find("Could not load the next chapter of Moonlit Harbor: the site did not "
                        "answer. Retry once it is back."),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("name=\"Retry\""), std::string::npos);
  // The move asked the site again, and does once more when it is back.
  EXPECT_EQ(rig_.site().Count(Ref(kCh10)), 2u);
  rig_.site().ClearFaults();
  EXPECT_EQ(Move(c, "/next", kCh2).Get("Location"), Address(kCh10));
  EXPECT_EQ(rig_.Send("GET", Address(kCh10), c).status, 200);
}

TEST_F(ReadingViews, ViewsAreBoundedAndTheOldestLetsGoOfItsPages) {
  const std::string c = rig_.Login();
  // One view more than the bound, each waited for so that each has its
  // neighbours; the first (Numbered Pages 1, with 2) goes.
  const std::vector<int64_t> opened = {kNum1, kCh1, kCh2, kCh10, kCh100};
  static_assert(kMaxShownChapters == 4);
  for (int64_t id : opened) {
    ASSERT_EQ(rig_.Open(c, id).status, 307);
    ASSERT_TRUE(rig_.WaitForLoads(c));
    ASSERT_TRUE(Settled(c, id));
  }
  auto session = rig_.Session(c);
  EXPECT_EQ(session->Shown().size(), kMaxShownChapters);
  EXPECT_FALSE(session->SlotsOf(Ref(kNum1)));
  EXPECT_TRUE(rig_.NoImages(kNum1, 3) && rig_.NoImages(kNum2, 3));
  EXPECT_TRUE(rig_.AllImages(kCh1, 5));
  // A move from the view let go of still goes on, asking the site.
  EXPECT_EQ(Move(c, "/next", kNum1).Get("Location"), Address(kNum2));
}

TEST_F(ReadingViews, ExitReleasesThePagesNoOtherSessionShows) {
  const std::string a = rig_.Login(), b = rig_.Login();
  // A shows chapter 2 (with 1 and 10), B chapter 10 (with 2 and 100).
  ASSERT_EQ(rig_.Open(a, kCh2).status, 307);
  ASSERT_TRUE(rig_.WaitForLoads(a));
  ASSERT_EQ(rig_.Open(b, kCh10).status, 307);
  ASSERT_TRUE(rig_.WaitForLoads(b));
  const size_t before = rig_.server().ImageBuffers.Count().page_bytes;
  size_t ch1 = 0;
  for (int i = 0; i < 5; ++i) ch1 += rig_.site().ImageBytes(kCh1, i).size();

  ASSERT_EQ(rig_.Send("POST", "/exit", a, "from=" + Ref(kCh2)).status, 307);
  ASSERT_TRUE(rig_.server().WaitForAllBackground(std::chrono::seconds(10)));
  // Only chapter 1 was A's alone.
  EXPECT_EQ(rig_.server().ImageBuffers.Count().page_bytes, before - ch1);
  EXPECT_TRUE(rig_.NoImages(kCh1, 5));
  EXPECT_TRUE(rig_.AllImages(kCh2, 5) && rig_.AllImages(kCh10, 5) && rig_.AllImages(kCh100, 5));
  EXPECT_FALSE(rig_.Session(a)->SlotsOf(Ref(kCh2)));
}

}  // namespace
}  // namespace inkloom::server::testing
