// The image buffer against the fake site: parallel downloads kept in page
// order, failed images left out, removal, and the image route over a socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reading_rig.h"
#include "server/image_buffer.h"

namespace inkloom::server::testing {
namespace {

TEST(PageImageKey, LastPathElementOfTheText) {
  struct Case {
    std::string address;
    std::string key;
  };
  const Case cases[] = {
      {"https://img.example/media/c1/1_0.webp", "1_0.webp"},
      {"https://img.example/media/c1/1_0.webp/", "1_0.webp"},
      {"https://img.example/media/c1/1_0.webp///", "1_0.webp"},
      {"https://img.example/a/b.jpg?w=800", "b.jpg?w=800"},
      {"https://img.example/a/b.jpg?next=/x", "x"},  // a slash in the query counts
      {"b.jpg", "b.jpg"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(PageImageKey(c.address), c.key) << "'" << c.address << "'";
}

// A chapter page naming exactly these image addresses, in the site's form.
std::string PageWithImages(const std::vector<std::string>& urls) {
  std::string entries;
  for (const auto& u : urls) {
    if (!entries.empty()) entries += ",";
    entries += "[0,\\&quot;" + u + "\\&quot;]";
  }
  return "<html><body>\n<astro-island uid=\"x\" "
         "props=\"{&quot;a&quot;:[0,1];imageFiles&quot;:[1,&quot;[" +
         entries + "]&quot;]}\"></astro-island>\n</body></html>\n";
}

TEST(ImageBuffer, ListKeepsPageOrderWhateverOrderDownloadsEnd) {
  ReadingRig rig;
  const int64_t ch = 2000001;  // 5 images
  // The first pages end last.
  rig.site().SetFault(rig.site().ImagePath(ch, 0), {.latency = 300ms});
  rig.site().SetFault(rig.site().ImagePath(ch, 1), {.latency = 150ms});
  auto page = rig.bato().GetHtml(rig.site().ChapterSubUrl(ch));
  ASSERT_TRUE(page) << page.error().message();

  auto urls = rig.bato().GetImageList(*page);
  ASSERT_TRUE(urls) << urls.error().message();
  auto images = rig.server().AppendImagesToBuf(*urls);
  ASSERT_EQ(images.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(images[i], (view::Image{rig.Key(ch, i), i}));
    std::shared_lock lock(rig.server().Mutex);
    auto it = rig.server().ImageBuffers.find(rig.Key(ch, i));
    ASSERT_NE(it, rig.server().ImageBuffers.end());
    EXPECT_EQ(*it->second, rig.site().ImageBytes(ch, i));
  }
  // Every download was in flight at once: one request per image.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.site().Count(rig.site().ImagePath(ch, i)), 1u);
}

TEST(ImageBuffer, DuplicateKeysGiveTwoEntriesAndOneBufferEntry) {
  ReadingRig rig;
  const std::string a = rig.site().base() + "/media/c2000001/2000001_0.bmp";
  const std::string b = rig.site().base() + "/mirror/2000001_0.bmp";
  rig.site().SetFault("/mirror/2000001_0.bmp", {.body = std::string("mirror bytes")});

  auto urls = rig.bato().GetImageList(PageWithImages({a, b}));
  ASSERT_TRUE(urls) << urls.error().message();
  auto images = rig.server().AppendImagesToBuf(*urls);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], (view::Image{"2000001_0.bmp", 0}));
  EXPECT_EQ(images[1], (view::Image{"2000001_0.bmp", 1}));
  std::shared_lock lock(rig.server().Mutex);
  EXPECT_EQ(rig.server().ImageBuffers.size(), 1u);
  const std::string& held = *rig.server().ImageBuffers.at("2000001_0.bmp");
  EXPECT_TRUE(held == "mirror bytes" || held == rig.site().ImageBytes(2000001, 0));
}

TEST(ImageBuffer, EmptyListAndMissingList) {
  ReadingRig rig;
  auto empty = rig.bato().GetHtml(rig.site().ChapterSubUrl(2100017));
  ASSERT_TRUE(empty);
  auto none = rig.bato().GetHtml(rig.site().ChapterSubUrl(2100016));
  ASSERT_TRUE(none);
  rig.site().ClearLog();

  auto urls = rig.bato().GetImageList(*empty);
  ASSERT_TRUE(urls) << urls.error().message();
  EXPECT_TRUE(rig.server().AppendImagesToBuf(*urls).empty());

  auto missing = rig.bato().GetImageList(*none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no more content");

  EXPECT_TRUE(rig.site().Log().empty()) << "nothing is downloaded";
  std::shared_lock lock(rig.server().Mutex);
  EXPECT_TRUE(rig.server().ImageBuffers.empty());
}

TEST(ImageBuffer, FailingImageIsRetriedThenLeftOut) {
  ReadingRig rig;
  const int64_t ch = 2000002;
  const std::string bad = rig.site().ImagePath(ch, 2);
  rig.site().SetFault(bad, {.status = 404});
  auto page = rig.bato().GetHtml(rig.site().ChapterSubUrl(ch));
  ASSERT_TRUE(page);

  auto urls = rig.bato().GetImageList(*page);
  ASSERT_TRUE(urls) << urls.error().message();
  ::testing::internal::CaptureStdout();
  auto images = rig.server().AppendImagesToBuf(*urls);
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(images.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(images[i], (view::Image{rig.Key(ch, i), i}));
  EXPECT_FALSE(rig.HasImage(rig.Key(ch, 2))) << "an error page is never kept as the image";
  for (int i : {0, 1, 3, 4}) EXPECT_TRUE(rig.HasImage(rig.Key(ch, i))) << i;
  EXPECT_EQ(rig.site().Count(bad), 3u) << "first attempt and two retries";
  // One line naming the address and the error.
  EXPECT_NE(out.find(rig.site().base() + bad), std::string::npos) << out;
  EXPECT_NE(out.find("404"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(ImageBuffer, HandleImageOverASocket) {
  ReadingRig rig;
  const std::string bytes = rig.site().ImageBytes(2000001, 3);
  {
    std::unique_lock lock(rig.server().Mutex);
    rig.server().ImageBuffers["2000001_3.bmp"] = std::make_shared<const std::string>(bytes);
    rig.server().ImageBuffers["empty.webp"] = std::make_shared<const std::string>();
  }

  // No session needed; the viewer's address without the slash is redirected first.
  RawResponse moved = rig.Send("GET", "/img/2000001_3.bmp");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Get("Location"), "/img/2000001_3.bmp/");

  RawResponse ok = rig.Send("GET", "/img/2000001_3.bmp/");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Get("Content-Type"), "image/webp");
  EXPECT_TRUE(ok.body == bytes) << "bytes differ";

  // Present, but no image: never passed on.
  RawResponse empty = rig.Send("GET", "/img/empty.webp/");
  EXPECT_EQ(empty.status, 502);
  EXPECT_EQ(empty.body, "");

  ::testing::internal::CaptureStdout();
  RawResponse absent = rig.Send("GET", "/img/nope.webp/");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(absent.status, 400);
  EXPECT_EQ(absent.body, "");
  EXPECT_EQ(out, "url: nope.webp is nil\n");
}

TEST(ImageBuffer, RemoveChapterImagesDropsUnheldImagesAndSaysSo) {
  ReadingRig rig;
  {
    std::unique_lock lock(rig.server().Mutex);
    for (const char* k : {"a.webp", "b.webp", "thumb"})
      rig.server().ImageBuffers[k] = std::make_shared<const std::string>("x");
  }
  view::ImageViewModel vm{"t - ch 1", {{"a.webp", 0}, {"b.webp", 1}, {"gone.webp", 2}}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second time every entry is gone already
    ::testing::internal::CaptureStdout();
    rig.server().removeChapterImages(vm);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Cleaned out of scope Last\n");
    EXPECT_FALSE(rig.HasImage("a.webp"));
    EXPECT_FALSE(rig.HasImage("b.webp"));
    EXPECT_TRUE(rig.HasImage("thumb"));
  }
}

}  // namespace
}  // namespace inkloom::server::testing
