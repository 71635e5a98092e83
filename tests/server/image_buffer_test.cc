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
  auto load = store.StartChapter("/title/x", urls);
  const auto keys = load.keys();
  std::vector<ImageStore::NewPage> pages = {{std::make_shared<const std::string>(bytes)},
                                            {std::make_shared<const std::string>()}};
  store.AddChapter(load, pages, /*hold=*/false);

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

  // Present, but no image: never passed on.
  RawResponse empty = rig.Send("GET", "/img/" + keys[1] + "/");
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
  auto& store = rig.server().ImageBuffers;
  auto load = store.StartChapter(
      "/title/x", std::vector<std::string>{"https://x/c1/a.webp", "https://x/c1/b.webp",
                                           "https://x/c1/gone.webp"});
  const auto keys = load.keys();
  auto x = std::make_shared<const std::string>("x");
  std::vector<ImageStore::NewPage> pages = {{x}, {x}, {}};
  store.AddChapter(load, pages, /*hold=*/false);
  store.PutThumbnail(7, x);
  view::ImageViewModel vm{"t - ch 1", {{keys[0], 0}, {keys[1], 1}, {keys[2], 2}}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second time every entry is gone already
    ::testing::internal::CaptureStdout();
    rig.server().removeChapterImages(vm);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Cleaned out of scope Last\n");
    for (const std::string& k : {keys[0], keys[1], std::string("a.webp"), std::string("b.webp")})
      EXPECT_FALSE(rig.HasImage(k)) << k;
    EXPECT_TRUE(rig.HasImage("7"));
    EXPECT_EQ(store.Count().chapters, 0u) << "the chapter's number is given up";
  }
}

ImageStore::NewPage Bytes(std::string bytes) {
  return {std::make_shared<const std::string>(std::move(bytes))};
}

std::string Held(const ImageStore& store, std::string_view key) {
  auto found = store.Get(key).bytes;
  return found ? *found : "(none)";
}

// Stores the pages of chapter `ref` found at `urls`; their keys.
std::vector<std::string> Add(ImageStore& store, std::string_view ref,
                             const std::vector<std::string>& urls,
                             std::vector<ImageStore::NewPage> pages, bool hold = true) {
  auto load = store.StartChapter(ref, urls);
  store.AddChapter(load, pages, hold);
  return load.keys();
}

std::vector<view::Image> Images(const std::vector<std::string>& keys) {
  std::vector<view::Image> out;
  for (size_t i = 0; i < keys.size(); ++i) out.push_back({keys[i], static_cast<int64_t>(i)});
  return out;
}

TEST(ImageStore, KeysNameOneChapterAndKeepTheExtension) {
  ImageStore store;
  const std::vector<std::string> urls = {
      "https://img.example/c1/001.WEBP", "https://img.example/c1/b.jpg?w=800",
      "https://img.example/c1/plain",    "https://img.example/c1/odd.we-bp",
      "https://img.example/c1/x.jpg/",   "https://img.example/c1/long.abcdefghi",
  };
  const std::string exts[] = {".webp", ".jpg", "", "", ".jpg", ""};
  const auto keys = store.StartChapter("", urls).keys();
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
  // Pages of no chapter get a number each time, never one handed out before.
  std::set<std::string> numbers = {first[1]};
  for (int i = 0; i < 1000; ++i)
    EXPECT_TRUE(numbers.insert(store.StartChapter("", urls).keys()[0].substr(1, 12)).second);
  EXPECT_EQ(store.Count().chapters, 0u) << "loads given up keep no number";
}

// Two loads of one chapter (two sessions, a reopen) share its keys while
// any of its pages is in; after that it gets a new number.
TEST(ImageStore, AChapterKeepsItsNumberWhileItHasPages) {
  ImageStore store;
  const std::vector<std::string> urls = {"https://img.example/c1/001.jpg"};
  const auto one = Add(store, "/title/1", urls, {Bytes("one")});
  const auto again = Add(store, "/title/1", urls, {Bytes("one again")});
  const auto other = Add(store, "/title/2", urls, {Bytes("two")});
  EXPECT_EQ(again, one);
  EXPECT_NE(other, one);
  EXPECT_EQ(Held(store, one[0]), "one again") << "the later download replaces the bytes";
  EXPECT_EQ(Held(store, other[0]), "two");
  EXPECT_EQ(store.Count().chapters, 2u);

  store.Release(Images(one));
  EXPECT_EQ(Held(store, one[0]), "one again") << "the second view model still names it";
  store.Release(Images(one));
  EXPECT_EQ(Held(store, one[0]), "(none)");
  EXPECT_EQ(store.Count().chapters, 1u);
  EXPECT_NE(store.StartChapter("/title/1", urls).keys(), one);
}

// Two chapters whose files have the same names keep their own bytes; the
// name alone reaches the one stored last of those still in.
TEST(ImageStore, FileNameReachesThePageStoredLastOfThoseStillIn) {
  ImageStore store;
  auto at = [](std::string_view chapter) {
    return std::vector<std::string>{"https://img.example/" + std::string(chapter) + "/001.jpg"};
  };
  const auto a = Add(store, "/a", at("a"), {Bytes("A0")});
  EXPECT_EQ(Held(store, "001.jpg"), "A0");
  const auto b = Add(store, "/b", at("b"), {Bytes("B0")});
  EXPECT_EQ(Held(store, a[0]), "A0");
  EXPECT_EQ(Held(store, b[0]), "B0");
  EXPECT_EQ(Held(store, "001.jpg"), "B0");

  // A late page of that name is the one stored last once it is in.
  ImageStore::NewPage late{nullptr, /*pending=*/true};
  const auto c = Add(store, "/c", at("c"), {late});
  EXPECT_EQ(Held(store, "001.jpg"), "B0");
  EXPECT_TRUE(store.StoreLate(c[0], std::make_shared<const std::string>("C0")));
  EXPECT_EQ(Held(store, "001.jpg"), "C0");

  store.Release(Images(c));
  EXPECT_EQ(Held(store, "001.jpg"), "B0");
  store.Release(Images(b));
  EXPECT_EQ(Held(store, "001.jpg"), "A0");
  store.Release(Images(a));
  EXPECT_EQ(Held(store, "001.jpg"), "(none)");
  EXPECT_EQ(store.Count().pages, 0u);
}

// A page stays while a view model names it: stored, pending and failed
// pages alike, and a late or retried one is kept only while it is named.
TEST(ImageStore, CountsPendingAndRetry) {
  ImageStore store;
  const std::vector<std::string> urls = {"https://img.example/0.jpg", "https://img.example/1.jpg",
                                         "https://img.example/2.jpg"};
  auto chapter = [] {
    return std::vector<ImageStore::NewPage>{
        Bytes("zero"),
        {nullptr, /*pending=*/true},
        {nullptr, false, FailedImage{"https://img.example/2.jpg", "/title/1"}}};
  };
  const auto keys = Add(store, "/title/1", urls, chapter());
  EXPECT_EQ(Add(store, "/title/1", urls, chapter()), keys) << "a second view model of the pages";
  const auto images = Images(keys);

  EXPECT_TRUE(store.Get(keys[1]).pending);
  EXPECT_FALSE(store.Get(keys[1]).bytes);
  EXPECT_EQ(store.Pending(images), (std::vector<std::string>{keys[1]}));
  const auto retry = store.ForRetry(keys[2]);
  EXPECT_FALSE(retry.stored);
  ASSERT_TRUE(retry.failed);
  EXPECT_EQ(retry.failed->address, "https://img.example/2.jpg");
  EXPECT_EQ(retry.failed->chapter, "/title/1");
  EXPECT_TRUE(store.ForRetry(keys[0]).stored);

  store.Release(images);
  EXPECT_EQ(Held(store, keys[0]), "zero") << "the other view model still names it";
  store.DropUnheld(images);
  EXPECT_EQ(Held(store, keys[0]), "zero") << "counted pages stay";
  EXPECT_TRUE(store.StoreLate(keys[1], std::make_shared<const std::string>("one")));
  EXPECT_TRUE(store.Pending(images).empty());
  EXPECT_TRUE(store.StoreRetried(keys[2], std::make_shared<const std::string>("two")));
  EXPECT_FALSE(store.ForRetry(keys[2]).failed);
  EXPECT_EQ(Held(store, keys[2]), "two");

  store.Release(images);
  for (const auto& key : keys) EXPECT_EQ(Held(store, key), "(none)") << key;
  EXPECT_EQ(store.Count().pages, 0u);
  EXPECT_EQ(store.Count().chapters, 0u);
  // Bytes that arrive for a chapter out of reach are not kept.
  EXPECT_FALSE(store.StoreLate(keys[1], std::make_shared<const std::string>("late")));
  EXPECT_FALSE(store.StoreRetried(keys[2], std::make_shared<const std::string>("late")));
  EXPECT_EQ(store.Count().pages, 0u);

  // Unheld pages are not counted; a pending one that fails is left out.
  const auto unheld = Add(store, "/title/1", urls, chapter(), /*hold=*/false);
  EXPECT_EQ(Held(store, unheld[0]), "zero");
  EXPECT_FALSE(store.ForRetry(unheld[2]).failed) << "failed marks are kept for held pages";
  store.FailLate(unheld[1], FailedImage{"a", "b"});
  EXPECT_FALSE(store.ForRetry(unheld[1]).failed);
  store.DropUnheld(Images(unheld));
  EXPECT_EQ(store.Count().pages, 0u);
  EXPECT_EQ(store.Count().chapters, 0u);
}

}  // namespace
}  // namespace inkloom::server::testing

namespace inkloom::server::testing {
namespace {

// A file name with percent escapes answers to its key and to its alias,
// which the browser sends escaped as it stands and the router decodes.
TEST(ImageBuffer, FileNamesWithEscapesDisplayThroughKeyAndAlias) {
  ReadingRig rig;
  const std::string bytes = rig.site().ImageBytes(2000001, 3);
  auto& store = rig.server().ImageBuffers;
  const std::vector<std::string> urls = {"https://img.example/x/page%2041.png",
                                         "https://img.example/x/%41b.png"};
  auto load = store.StartChapter("/title/x", urls);
  const auto keys = load.keys();
  std::vector<ImageStore::NewPage> pages = {{std::make_shared<const std::string>(bytes)},
                                            {std::make_shared<const std::string>(bytes)}};
  store.AddChapter(load, pages, /*hold=*/false);
  for (const std::string& path : {keys[0], keys[1], std::string("page%2041.png"),
                                  std::string("%41b.png"), std::string("Ab.png")}) {
    SCOPED_TRACE(path);
    RawResponse ok = rig.Send("GET", "/img/" + path + "/");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, bytes);
  }
}

}  // namespace
}  // namespace inkloom::server::testing
