// The image route's answers as a browser sees them over HTTP: the type of
// each image from its bytes (Bato's pages as WebP), pages kept by the
// browser for good, thumbnails revalidated with their tag, thumbnails past
// the memory cap read back from the database, and the memory given back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/repository.h"
#include "database/site_ids.h"
#include "reading_rig.h"
#include "server/image_reply.h"

namespace inkloom::server::testing {
namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "png body";
const std::string kJpeg = "\xFF\xD8\xFF\xE0jpeg body";
const std::string kWebp = [] {
  const char bytes[] = "RIFF\x10\0\0\0WEBPVP8 webp body";
  return std::string(bytes, sizeof bytes - 1);
}();
const std::string kGif = "GIF89a gif body";

// One GET with the request's extra header lines ("If-None-Match: ...\r\n").
RawResponse Get(ServerRig& rig, const std::string& target, const std::string& extra = "") {
  RawClient c(rig.port());
  EXPECT_TRUE(c.connected());
  auto r = c.RoundTrip("GET " + target + " HTTP/1.1\r\n" + HostLine(rig.port()) + extra + "\r\n");
  EXPECT_TRUE(r) << target << ": no reply";
  return r ? *r : RawResponse{};
}

std::vector<std::string> AddPages(ImageStore& store, std::string_view chapter,
                                  const std::vector<std::string>& bytes) {
  std::vector<std::string> urls;
  std::vector<ImageStore::NewPage> pages;
  for (size_t i = 0; i < bytes.size(); ++i) {
    urls.push_back("https://img.example/c/" + std::to_string(i) + ".img");
    pages.push_back({std::make_shared<const std::string>(bytes[i])});
  }
  auto load = store.StartChapter(chapter, urls);
  store.AddChapter(load, pages, /*hold=*/true);
  return load.keys();
}

TEST(ImageCaching, PagesTypedByTheirBytesAndKeptForGood) {
  ReadingRig rig;
  ASSERT_TRUE(rig.ok());
  auto& store = rig.server().ImageBuffers;
  // A chapter of a source that does not declare its pages' type (no site
  // of this reader takes the reference), and one of Bato's.
  const auto other = AddPages(store, "/mangadex/chapter/0b1c", {kPng, kJpeg, kWebp, kGif});
  const auto bato = AddPages(store, "/title/7-x/8-ch_1", {kPng, kJpeg});
  struct Case {
    std::string key;
    std::string type;
  };
  const Case cases[] = {
      {other[0], "image/png"}, {other[1], "image/jpeg"}, {other[2], "image/webp"},
      {other[3], "image/gif"}, {bato[0], "image/webp"},  {bato[1], "image/webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    RawResponse r = Get(rig, "/img/" + c.key + "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Content-Type"), c.type);
    EXPECT_EQ(r.Get("Cache-Control"), "private, max-age=31536000, immutable");
    EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
    // A page's bytes never change: nothing to revalidate.
    EXPECT_FALSE(r.Get("ETag"));
  }
  // A file name may name another chapter's page later: asked again each time.
  RawResponse alias = Get(rig, "/img/0.img/");
  EXPECT_EQ(alias.status, 200);
  EXPECT_EQ(alias.Get("Cache-Control"), "no-cache");
}

TEST(ImageCaching, ThumbnailRevalidatedByItsTag) {
  ReadingRig rig;
  ASSERT_TRUE(rig.ok());
  auto& store = rig.server().ImageBuffers;
  // A title of another source than Bato (whose own numbers need no row).
  auto id = database::LocalId(rig.db(), "mangadex", database::SiteIdKind::kTitle,
                              "7e2c4a10-0000-4000-8000-000000000001");
  ASSERT_TRUE(id) << id.error().message();
  const std::string target = "/img/" + std::to_string(*id) + "/";
  store.PutThumbnail(*id, std::make_shared<const std::string>(kJpeg));

  RawResponse first = Get(rig, target);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(first.Get("Cache-Control"), "no-cache");
  const std::string tag = first.Get("ETag").value_or("");
  ASSERT_FALSE(tag.empty());
  EXPECT_TRUE(first.body == kJpeg);

  // Unchanged: 304 and no bytes, whatever form the browser's list takes.
  for (const std::string& asked : {tag, "W/" + tag, "\"other\", " + tag, std::string("*")}) {
    SCOPED_TRACE(asked);
    RawResponse again = Get(rig, target, "If-None-Match: " + asked + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.Get("ETag"), tag);
  }
  // Fetched anew with other bytes: the old tag no longer matches.
  store.PutThumbnail(*id, std::make_shared<const std::string>(kPng));
  RawResponse changed = Get(rig, target, "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.Get("Content-Type"), "image/png");
  EXPECT_NE(changed.Get("ETag"), tag);
  EXPECT_TRUE(changed.body == kPng);

  // A Bato title's thumbnail keeps the type Bato's images are answered with.
  store.PutThumbnail(110100, std::make_shared<const std::string>(kPng));
  RawResponse bato = Get(rig, "/img/110100/");
  EXPECT_EQ(bato.status, 200);
  EXPECT_EQ(bato.Get("Content-Type"), "image/webp");
  EXPECT_TRUE(bato.Get("ETag"));
}

TEST(ImageCaching, TagMatchesTheListForms) {
  const std::string tag = ImageTag("abc");
  EXPECT_NE(ImageTag("abd"), tag);
  EXPECT_TRUE(TagMatches(tag, tag));
  EXPECT_TRUE(TagMatches(" W/" + tag + " ", tag));
  EXPECT_TRUE(TagMatches("\"x\",\t" + tag, tag));
  EXPECT_TRUE(TagMatches("*", tag));
  EXPECT_FALSE(TagMatches("", tag));
  EXPECT_FALSE(TagMatches("\"x\", \"y\"", tag));
  EXPECT_FALSE(TagMatches(tag.substr(1), tag));  // unquoted
  EXPECT_FALSE(TagMatches("*", ""));
}

// Thumbnails past the cap leave memory, the one used longest ago first;
// the image route reads them back from the title's row, and a browser whose
// copy is current gets its 304 without that read.
TEST(ImageMemory, ThumbnailsPastTheCapComeBackFromTheDatabase) {
  ReadingRig rig;
  ASSERT_TRUE(rig.ok());
  auto& store = rig.server().ImageBuffers;
  const std::string bytes[] = {kPng + "a", kPng + "b", kPng + "c"};
  store.SetLimits({.thumbnail_bytes = 2 * bytes[0].size()});
  for (int i = 0; i < 3; ++i) {
    database::MangaDefinition def{
        .Id = 501 + i, .Title = "t", .Thumbnail = bytes[i], .LastChapterNum = ""};
    ASSERT_TRUE(database::SaveRecord(rig.db(), def));
  }
  store.PutThumbnail(501, std::make_shared<const std::string>(bytes[0]));
  store.PutThumbnail(502, std::make_shared<const std::string>(bytes[1]));
  ASSERT_TRUE(rig.HasImage("501"));  // now used after 502
  store.PutThumbnail(503, std::make_shared<const std::string>(bytes[2]));

  EXPECT_EQ(store.Count().thumbnails, 2u);
  EXPECT_EQ(store.Count().thumbnail_bytes, 2 * bytes[0].size());
  EXPECT_TRUE(store.HasThumbnail(502)) << "still known: the menu reads no bytes for it";
  const auto evicted = store.Get("502");
  EXPECT_FALSE(evicted.bytes);
  ASSERT_FALSE(evicted.tag.empty());

  RawResponse current = Get(rig, "/img/502/", "If-None-Match: " + evicted.tag + "\r\n");
  EXPECT_EQ(current.status, 304);
  EXPECT_FALSE(store.Get("502").bytes) << "a 304 needs no bytes";

  RawResponse read = Get(rig, "/img/502/");
  EXPECT_EQ(read.status, 200);
  EXPECT_TRUE(read.body == bytes[1]);
  EXPECT_EQ(read.Get("ETag"), evicted.tag);
  EXPECT_TRUE(store.Get("502").bytes) << "in memory again, as the one used last";
  EXPECT_EQ(store.Count().thumbnails, 2u);
  EXPECT_FALSE(store.Get("501").bytes) << "the one used longest ago left";

  // A title whose row went: no longer known.
  ASSERT_TRUE(database::DeleteByKey<database::MangaDefinition>(rig.db(), int64_t{501}));
  EXPECT_EQ(Get(rig, "/img/501/").status, 400);
  EXPECT_FALSE(store.HasThumbnail(501));
}

// Nobody comes back to a session: it ends when its idle time has passed,
// with no request to notice, and its chapters leave the buffer.
TEST(ImageMemory, AnAbandonedSessionsChaptersLeaveUnasked) {
  ReadingRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  ASSERT_EQ(rig.Open(cookie, 2000001).status, 307);  // to the viewer
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  auto& store = rig.server().ImageBuffers;
  ASSERT_GT(store.Count().page_bytes, 0u);

  const auto later = std::chrono::steady_clock::now() + Server::kSessionIdle + 1min;
  rig.server().Sessions.SetClock([later] { return later; });
  EXPECT_TRUE(Eventually([&] { return store.Count().page_bytes == 0; }, 10s))
      << store.Count().page_bytes << " bytes still held";
  EXPECT_EQ(rig.server().Sessions.Size(), 0u);
  EXPECT_EQ(store.Count().chapters, 0u);
}

}  // namespace
}  // namespace inkloom::server::testing
