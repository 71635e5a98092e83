// Bato against the fake site over loopback: the addresses it requests, the
// status rule and what it extracts from the site's pages.
#include "provider/bato/bato.h"

#include <gtest/gtest.h>

#include "fake_site.h"

namespace inkloom::provider {
namespace {

using fakesite::FakeSite;
using fakesite::Fault;

// Runs a Bato provider against a FakeSite that SetUp starts afresh for each test and whose base
// address the provider is built with. A test usually fetches a page, passes the returned HTML to
// an extraction method and compares the result with what the site itself reports. The site's
// request log shows which addresses were asked for, and a fault must be set on a path before the
// fetch it is meant to affect.
class BatoSite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = FakeSite::Start();
    // A fatal failure here makes gtest skip the test body, so no test dereferences an empty site_
    // or bato_.
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    bato_ = std::make_unique<Bato>(site_->base());
  }
  // Declared before bato_, so it is destroyed after it and the site outlives the provider that
  // points at it.
  std::unique_ptr<FakeSite> site_;
  std::unique_ptr<Bato> bato_;
};

TEST_F(BatoSite, GetHtmlRequestsSubUrlWithLoad2) {
  const std::string sub = site_->ChapterSubUrl(2000002);
  auto page = bato_->GetHtml(sub);
  ASSERT_TRUE(page) << page.error().message();
  // The whole log is compared, so an extra request fails the test just as a missing query does.
  EXPECT_EQ(site_->Log(), std::vector<std::string>{"GET " + sub + "?load=2"});

  auto images = bato_->GetImageList(*page);
  ASSERT_TRUE(images) << images.error().message();
  EXPECT_EQ(*images, site_->ImageUrls(2000002));
  EXPECT_EQ(bato_->GetPrev(*page).value_or(""), site_->ChapterSubUrl(2000001));
  // The neighbour is the next chapter the site lists, not the id plus one: 2000002 is followed by
  // 2000010.
  EXPECT_EQ(bato_->GetNext(*page).value_or(""), site_->ChapterSubUrl(2000010));
}

TEST_F(BatoSite, FirstAndLastChapterLackOneNeighbour) {
  auto first = bato_->GetHtml(site_->ChapterSubUrl(2000001));
  ASSERT_TRUE(first);
  EXPECT_FALSE(bato_->GetPrev(*first));
  EXPECT_EQ(bato_->GetNext(*first).value_or(""), site_->ChapterSubUrl(2000002));
  auto last = bato_->GetHtml(site_->ChapterSubUrl(2000100));
  ASSERT_TRUE(last);
  EXPECT_FALSE(bato_->GetNext(*last));
  EXPECT_EQ(bato_->GetPrev(*last).value_or(""), site_->ChapterSubUrl(2000010));
}

TEST_F(BatoSite, ChaptersWithoutImages) {
  auto no_list = bato_->GetHtml(site_->ChapterSubUrl(2100016));
  ASSERT_TRUE(no_list);
  auto r = bato_->GetImageList(*no_list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no more content");

  // A page without an image list is an error, while a list with nothing in it is a success holding
  // zero images.
  auto empty = bato_->GetHtml(site_->ChapterSubUrl(2100017));
  ASSERT_TRUE(empty);
  auto e = bato_->GetImageList(*empty);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(e->empty());
}

TEST_F(BatoSite, StatusRule) {
  const std::string path = site_->ChapterSubUrl(2000002);
  // The limit lies between 300, still accepted, and 301, refused.
  struct {
    Fault fault;
    bool ok;
  } cases[] = {
      {{.status = 200}, true},  {{.status = 300}, true},
      {{.status = 301}, false},  // a redirect answer without a location
      {{.status = 404}, false}, {{.status = 500}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.status);
    site_->SetFault(path, c.fault);
    auto page = bato_->GetHtml(path);
    if (c.ok) {
      ASSERT_TRUE(page) << page.error().message();
      // An accepted status must also hand over the page body, even for 300.
      EXPECT_NE(page->find("imageFiles"), std::string::npos);
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().message(), "could not get html");
    }
  }
}

TEST_F(BatoSite, RefusedConnection) {
  // Copied first, because the site object is gone after the reset.
  const std::string base = site_->base();
  site_.reset();  // nothing listens on the port any more
  Bato gone(base);
  auto page = gone.GetHtml("/title/110100-moonlit-harbor/2000001-ch_1");
  ASSERT_FALSE(page);
  // A refused connection gives the same message as a bad status, so the text cannot tell them
  // apart.
  EXPECT_EQ(page.error().message(), "could not get html");
  auto thumb = gone.GetThumbnail("110100");
  ASSERT_FALSE(thumb);
  EXPECT_EQ(thumb.error().message(), "could not get html");
}

TEST_F(BatoSite, GetThumbnail) {
  auto thumb = bato_->GetThumbnail("110200");
  ASSERT_TRUE(thumb) << thumb.error().message();
  EXPECT_EQ(*thumb, site_->ThumbnailUrl(110200));
  // Unlike GetHtml, the title page is requested without the load query.
  EXPECT_EQ(site_->Log(), std::vector<std::string>{"GET /title/110200"});

  site_->SetFault("/title/110300",
                  {.body = "<html><img data-hk=\"0-1-1\" class=\"x\" src=\"/t\"></html>"});
  // The fetch succeeds here but no thumbnail is found in the page, which has its own message.
  auto missing = bato_->GetThumbnail("110300");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not find Thumbnail url");

  site_->SetFault("/title/110100", {.status = 404});
  auto failed = bato_->GetThumbnail("110100");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "could not get html");
}

TEST_F(BatoSite, GetChapterList) {
  auto list = bato_->GetChapterList("/title/110100");
  ASSERT_TRUE(list) << list.error().message();
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(*list, (std::vector<std::string>{
                       site_->ChapterSubUrl(2000001), site_->ChapterSubUrl(2000002),
                       site_->ChapterSubUrl(2000010), site_->ChapterSubUrl(2000100)}));
  EXPECT_EQ(site_->Log(), std::vector<std::string>{"GET /title/110100?load=2"});
  auto tc = bato_->GetTitleAndChapter(list->back());
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->chapter, "ch_100");

  auto knight = bato_->GetChapterList("/title/110200");
  ASSERT_TRUE(knight);
  auto ids = bato_->GetTitleIdAndChapterId(knight->at(1));
  EXPECT_FALSE(ids.error);
  EXPECT_EQ(ids.title_id, 110200);
  EXPECT_EQ(ids.chapter_id, 2100015);
  // This title has digits of its own, which must not be confused with the ids 110200 and 2100015.
  EXPECT_EQ(bato_->GetTitleAndChapter(knight->at(1))->title, "the-100th-knight-s-oath");

  auto empty = bato_->GetChapterList("/title/110300");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  // The same title was listed successfully above, so an error now also shows that the earlier list
  // is not reused.
  site_->SetFault("/title/110100", {.status = 500});
  auto failed = bato_->GetChapterList("/title/110100");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "could not get html");
}

}  // namespace
}  // namespace inkloom::provider
