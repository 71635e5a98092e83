// The image buffer against the fake site: parallel downloads kept in page
// order under keys of their chapter, failed images left out, removal, and
// the image route over a socket; and the store's keys, names and counts.
#include <gtest/gtest.h>

#include <regex>
#include <set>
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
  const std::string chapter = images[0].Path.substr(0, images[0].Path.find('-'));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(images[i], (view::Image{chapter + "-" + std::to_string(i) + ".bmp", i}));
    auto bytes = rig.server().ImageBuffers.Get(images[i].Path).bytes;
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, rig.site().ImageBytes(ch, i));
  }
  // Every download was in flight at once: one request per image.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.site().Count(rig.site().ImagePath(ch, i)), 1u);
}

TEST(ImageBuffer, SameFileNameInOneChapterGivesTwoPages) {
  ReadingRig rig;
  const std::string a = rig.site().base() + "/media/c2000001/2000001_0.bmp";
  const std::string b = rig.site().base() + "/mirror/2000001_0.bmp";
  rig.site().SetFault("/mirror/2000001_0.bmp", {.body = std::string("mirror bytes")});

  auto urls = rig.bato().GetImageList(PageWithImages({a, b}));
  ASSERT_TRUE(urls) << urls.error().message();
  auto images = rig.server().AppendImagesToBuf(*urls);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_NE(images[0].Path, images[1].Path);
  auto& store = rig.server().ImageBuffers;
  EXPECT_EQ(store.Count().pages, 2u);
  EXPECT_EQ(*store.Get(images[0].Path).bytes, rig.site().ImageBytes(2000001, 0));
  EXPECT_EQ(*store.Get(images[1].Path).bytes, "mirror bytes");
  // The file name reaches the page of that name stored last.
  EXPECT_EQ(*store.Get("2000001_0.bmp").bytes, "mirror bytes");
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
  EXPECT_EQ(rig.server().ImageBuffers.Count().pages, 0u);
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
  for (int i = 0; i < 5; ++i) EXPECT_EQ(images[i].Index, i);
  EXPECT_FALSE(rig.HasImage(images[2].Path)) << "an error page is never kept as the image";
  EXPECT_FALSE(rig.HasImage(rig.Key(ch, 2)));
  for (int i : {0, 1, 3, 4}) EXPECT_TRUE(rig.HasImage(images[i].Path)) << i;
  EXPECT_EQ(rig.site().Count(bad), 3u) << "first attempt and two retries";
  // One line naming the address and the error.
  EXPECT_NE(out.find(rig.site().base() + bad), std::string::npos) << out;
  EXPECT_NE(out.find("404"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(ImageBuffer, HandleImageOverASocket) {
  ReadingRig rig;
  const std::string bytes = rig.site().ImageBytes(2000001, 3);
  auto& store = rig.server().ImageBuffers;
  const std::vector<std::string> urls = {rig.site().base() + rig.site().ImagePath(2000001, 3),
                                         "https://img.example/x/empty.webp"};
  const auto keys = store.ChapterKeys(urls);
  std::vector<ImageStore::NewPage> pages = {
      {keys[0], "2000001_3.bmp", std::make_shared<const std::string>(bytes)},
      {keys[1], "empty.webp", std::make_shared<const std::string>()}};
  store.AddChapter(pages, /*hold=*/false);

  // No session needed; the viewer's address without the slash is redirected first.
  RawResponse moved = rig.Send("GET", "/img/" + keys[0]);
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Get("Location"), "/img/" + keys[0] + "/");

  // The page's key, and its file name as addresses without the chapter say it.
  for (const std::string& key : {keys[0], std::string("2000001_3.bmp")}) {
    SCOPED_TRACE(key);
    RawResponse ok = rig.Send("GET", "/img/" + key + "/");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.Get("Content-Type"), "image/webp");
    EXPECT_TRUE(ok.body == bytes) << "bytes differ";
  }

  RawResponse empty = rig.Send("GET", "/img/" + keys[1] + "/");
  EXPECT_EQ(empty.status, 200) << "an empty entry is present";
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
  auto& store = rig.server().ImageBuffers;
  auto x = std::make_shared<const std::string>("x");
  std::vector<ImageStore::NewPage> pages = {{"c1-0.webp", "a.webp", x}, {"c1-1.webp", "b.webp", x}};
  store.AddChapter(pages, /*hold=*/false);
  store.PutThumbnail(7, x);
  view::ImageViewModel vm{"t - ch 1", {{"c1-0.webp", 0}, {"c1-1.webp", 1}, {"c1-2.webp", 2}}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second time every entry is gone already
    ::testing::internal::CaptureStdout();
    rig.server().removeChapterImages(vm);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Cleaned out of scope Last\n");
    for (const char* k : {"c1-0.webp", "c1-1.webp", "a.webp", "b.webp"})
      EXPECT_FALSE(rig.HasImage(k)) << k;
    EXPECT_TRUE(rig.HasImage("7"));
  }
}

ImageStore::NewPage Stored(std::string key, std::string name, std::string bytes) {
  return {std::move(key), std::move(name), std::make_shared<const std::string>(std::move(bytes))};
}

std::string Bytes(const ImageStore& store, std::string_view key) {
  auto found = store.Get(key).bytes;
  return found ? *found : "(none)";
}

TEST(ImageStore, KeysNameOneChapterAndKeepTheExtension) {
  ImageStore store;
  const std::vector<std::string> urls = {
      "https://img.example/c1/001.WEBP", "https://img.example/c1/b.jpg?w=800",
      "https://img.example/c1/plain",    "https://img.example/c1/odd.we-bp",
      "https://img.example/c1/x.jpg/",   "https://img.example/c1/long.abcdefghi",
  };
  const std::string exts[] = {".webp", ".jpg", "", "", ".jpg", ""};
  const auto keys = store.ChapterKeys(urls);
  ASSERT_EQ(keys.size(), urls.size());
  static const std::regex kKey("c([0-9a-f]{12})-([0-9]+)(.*)");
  std::smatch first;
  ASSERT_TRUE(std::regex_match(keys[0], first, kKey)) << keys[0];
  for (size_t i = 0; i < keys.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(keys[i], m, kKey)) << keys[i];
    EXPECT_EQ(m[1], first[1]) << "one chapter number";
    EXPECT_EQ(m[2], std::to_string(i));
    EXPECT_EQ(m[3], exts[i]) << urls[i];
  }
  // Every chapter gets a number of its own.
  std::set<std::string> numbers = {first[1]};
  for (int i = 0; i < 1000; ++i)
    EXPECT_TRUE(numbers.insert(store.ChapterKeys(urls)[0].substr(1, 12)).second);
}

// Two chapters whose files have the same names keep their own bytes; the
// name alone reaches the one stored last of those still in.
TEST(ImageStore, FileNameReachesThePageStoredLastOfThoseStillIn) {
  ImageStore store;
  std::vector<ImageStore::NewPage> a = {Stored("ca-0.jpg", "001.jpg", "A0")};
  std::vector<ImageStore::NewPage> b = {Stored("cb-0.jpg", "001.jpg", "B0")};
  store.AddChapter(a, /*hold=*/true);
  EXPECT_EQ(Bytes(store, "001.jpg"), "A0");
  store.AddChapter(b, /*hold=*/true);
  EXPECT_EQ(Bytes(store, "ca-0.jpg"), "A0");
  EXPECT_EQ(Bytes(store, "cb-0.jpg"), "B0");
  EXPECT_EQ(Bytes(store, "001.jpg"), "B0");

  // A late page of that name is the one stored last once it is in.
  std::vector<ImageStore::NewPage> c = {{"cc-0.jpg", "001.jpg", nullptr, /*pending=*/true}};
  store.AddChapter(c, /*hold=*/true);
  EXPECT_EQ(Bytes(store, "001.jpg"), "B0");
  EXPECT_TRUE(store.StoreLate("cc-0.jpg", std::make_shared<const std::string>("C0")));
  EXPECT_EQ(Bytes(store, "001.jpg"), "C0");

  const view::Image in_b[] = {{"cb-0.jpg", 0}}, in_c[] = {{"cc-0.jpg", 0}},
                    in_a[] = {{"ca-0.jpg", 0}};
  store.Release(in_c);
  EXPECT_EQ(Bytes(store, "001.jpg"), "B0");
  store.Release(in_b);
  EXPECT_EQ(Bytes(store, "001.jpg"), "A0");
  store.Release(in_a);
  EXPECT_EQ(Bytes(store, "001.jpg"), "(none)");
  EXPECT_EQ(store.Count().pages, 0u);
}

// A page stays while a view model names it: stored, pending and failed
// pages alike, and a late or retried one is kept only while it is named.
TEST(ImageStore, CountsPendingAndRetry) {
  ImageStore store;
  auto chapter = [] {
    return std::vector<ImageStore::NewPage>{Stored("c1-0.jpg", "0.jpg", "zero"),
                                            {"c1-1.jpg", "1.jpg", nullptr, /*pending=*/true},
                                            {"c1-2.jpg", "2.jpg", nullptr, false,
                                             FailedImage{"https://img.example/2.jpg", "/title/1"}}};
  };
  const std::vector<view::Image> images = {{"c1-0.jpg", 0}, {"c1-1.jpg", 1}, {"c1-2.jpg", 2}};
  auto first = chapter(), second = chapter();
  store.AddChapter(first, /*hold=*/true);
  store.AddChapter(second, /*hold=*/true);  // a second view model of the same pages

  EXPECT_TRUE(store.Get("c1-1.jpg").pending);
  EXPECT_FALSE(store.Get("c1-1.jpg").bytes);
  EXPECT_EQ(store.Pending(images), (std::vector<std::string>{"c1-1.jpg"}));
  const auto retry = store.ForRetry("c1-2.jpg");
  EXPECT_FALSE(retry.stored);
  ASSERT_TRUE(retry.failed);
  EXPECT_EQ(retry.failed->address, "https://img.example/2.jpg");
  EXPECT_EQ(retry.failed->chapter, "/title/1");
  EXPECT_TRUE(store.ForRetry("c1-0.jpg").stored);

  store.Release(images);
  EXPECT_EQ(Bytes(store, "c1-0.jpg"), "zero") << "the other view model still names it";
  store.DropUnheld(images);
  EXPECT_EQ(Bytes(store, "c1-0.jpg"), "zero") << "counted pages stay";
  EXPECT_TRUE(store.StoreLate("c1-1.jpg", std::make_shared<const std::string>("one")));
  EXPECT_TRUE(store.Pending(images).empty());
  EXPECT_TRUE(store.StoreRetried("c1-2.jpg", std::make_shared<const std::string>("two")));
  EXPECT_FALSE(store.ForRetry("c1-2.jpg").failed);
  EXPECT_EQ(Bytes(store, "c1-2.jpg"), "two");

  store.Release(images);
  for (const auto& img : images) EXPECT_EQ(Bytes(store, img.Path), "(none)") << img.Path;
  EXPECT_EQ(store.Count().pages, 0u);
  // Bytes that arrive for a chapter out of reach are not kept.
  EXPECT_FALSE(store.StoreLate("c1-1.jpg", std::make_shared<const std::string>("late")));
  EXPECT_FALSE(store.StoreRetried("c1-2.jpg", std::make_shared<const std::string>("late")));
  EXPECT_EQ(store.Count().pages, 0u);

  // Unheld pages are not counted; a pending one that fails is left out.
  auto unheld = chapter();
  store.AddChapter(unheld, /*hold=*/false);
  EXPECT_EQ(Bytes(store, "c1-0.jpg"), "zero");
  EXPECT_FALSE(store.ForRetry("c1-2.jpg").failed) << "failed marks are kept for held pages";
  store.FailLate("c1-1.jpg", FailedImage{"a", "b"});
  EXPECT_FALSE(store.ForRetry("c1-1.jpg").failed);
  store.DropUnheld(images);
  EXPECT_EQ(store.Count().pages, 0u);
}

}  // namespace
}  // namespace inkloom::server::testing
