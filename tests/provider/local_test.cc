// The local library against real files: a table of layouts as people keep
// them (archives made here with libarchive's writer, RAR by hand), the
// names read as numbers, and hostile files that must fail alone, naming
// themselves, within the caps.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "local_archives.h"
#include "local_images.h"
#include "provider/local/local.h"
#include "provider/local/names.h"
#include "provider/local/thumbnail.h"

namespace inkloom::provider::local {
namespace {

namespace fs = std::filesystem;
using inkloom::testing::ArchiveFile;
using inkloom::testing::FakeImage;
using inkloom::testing::RealJpeg;
using inkloom::testing::RealPng;
using inkloom::testing::RealWebp;
using inkloom::testing::SizeOf;
using inkloom::testing::WriteArchive;
using inkloom::testing::WriteFile;

// Each test gets an empty folder of its own and a LocalSource built on it before a file is written
// there. The tests add, rename and remove files afterwards, so what they check depends on the
// source looking at the disk again when it is asked. Read and Thumbnail go through the source's
// own Reader, the first with the cap for page images and the second with the smaller job of one
// cover.
class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and dir_ takes the
    // path after the call. If it fails, the fatal assertion in SetUp keeps the test body from
    // running with a null source_.
    std::string tmpl = (fs::temp_directory_path() / "inkloom-local-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    source_ = std::make_unique<LocalSource>(dir_);
  }
  void TearDown() override {
    // With an error_code, a folder that can't be removed doesn't throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Every page of a chapter as the reader reads them, in page order.
  std::vector<Result<std::string>> Read(const std::string& chapter_ref) {
    auto opened = source_->OpenChapter(chapter_ref, {});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this helper has one to
    // return. On failure the caller gets an empty vector, which its own check of the page count
    // then catches.
    EXPECT_TRUE(opened) << chapter_ref;
    if (!opened || !opened->images) return {};
    // Every slot starts as a failure, so a page the Reader doesn't deliver shows up as "not read"
    // and not as an empty image.
    std::vector<Result<std::string>> out(opened->images->size(), Fail("not read"));
    // Results are stored by the index they come with, so pages may arrive in any order. The
    // callback writes to a local vector, which is returned right after, so the Reader has to be
    // done with it when the call returns.
    source_->Reader()(*opened->images, kMaxImageBytes, [&](size_t i, Result<std::string> b) {
      out[i] = std::move(b);
      return true;
    });
    return out;
  }

  // The title's thumbnail as the menu reads it.
  Result<std::string> Thumbnail(const std::string& title_ref) {
    auto address = source_->ThumbnailAddress(title_ref);
    if (!address) return std::unexpected(address.error());
    Result<std::string> got = Fail("not read");
    // A list of one address, so the callback can ignore the index it is given.
    source_->Reader()(std::vector<std::string>{*address}, kMaxThumbnailBytes,
                      [&](size_t, Result<std::string> b) {
                        got = std::move(b);
                        return true;
                      });
    return got;
  }

  fs::path dir_;
  std::unique_ptr<LocalSource> source_;
};

// The expectations call this again instead of keeping the bytes they wrote, so one kind and tag
// must give the same bytes on each call. The tags differ from page to page to tell a misplaced
// page from the right one.
std::string Img(std::string_view kind, std::string_view tag) { return FakeImage(kind, tag); }

// Writes the whole library first, scans it once, then compares titles, chapter numbers and page
// bytes with a table. Numbers are compared as listed, newest first, while pages are compared from
// the oldest chapter up.
TEST_F(LocalTest, LayoutsGiveTitlesChaptersInOrderAndPagesByteForByte) {
  // A folder of images, junk and a cover beside it.
  WriteFile(dir_ / "Paper Moon/Chapter 10/01.jpg", Img("jpg", "pm10-1"));
  // Page 10 is written before page 2, and as text "10" also sorts before "2". The table wants 2
  // first, so the names must be compared as numbers.
  WriteFile(dir_ / "Paper Moon/Chapter 2/10.png", Img("png", "pm2-10"));
  WriteFile(dir_ / "Paper Moon/Chapter 2/2.png", Img("png", "pm2-2"));
  WriteFile(dir_ / "Paper Moon/Chapter 2/notes.txt", "not a page");
  // The bytes are those of an image on purpose: the content would pass, so it must be the name
  // that keeps this file out of the pages.
  WriteFile(dir_ / "Paper Moon/Chapter 2/.DS_Store", Img("png", "hidden"));
  // The opposite case: the name says text but the bytes say WebP, and the table expects it as the
  // last page of the chapter. Together with notes.txt it shows that content decides, not the
  // extension.
  WriteFile(dir_ / "Paper Moon/Chapter 2/named-like-text.txt", Img("webp", "pm2-webp"));
  WriteFile(dir_ / "Paper Moon/cover.jpg", RealJpeg(1200, 1800));
  // One title of every archive format, one with sub-folders and junk.
  WriteArchive(dir_ / "Sky/c001.cbz", "zip",
               {{"b/1.jpg", Img("jpg", "sky1-b1")},
                {"a/2.gif", Img("gif", "sky1-a2")},
                {"a/10.avif", Img("avif", "sky1-a10")},
                {"__MACOSX/a/._2.gif", Img("gif", "fork")},
                {"Thumbs.db", Img("jpg", "thumbs")},
                {"readme.txt", "hello"}});
  WriteArchive(dir_ / "Sky/c002.cb7", "7z", {{"001.jpg", Img("jpg", "sky2-1")}});
  // The entries are stored backwards, so a reader that kept the archive's order would give sky3-2
  // first.
  WriteArchive(dir_ / "Sky/c003.cbr", "rar",
               {{"002.png", Img("png", "sky3-2")}, {"001.png", Img("png", "sky3-1")}});
  WriteArchive(dir_ / "Sky/c004.cbt", "tar", {{"x/001.webp", Img("webp", "sky4-1")}});
  // An archive at the top: a title of one volume, named by its ComicInfo.
  WriteArchive(dir_ / "lonely_one.cbz", "zip",
               {{"ComicInfo.xml",
                 "<?xml version=\"1.0\"?><ComicInfo><Series>Lonely &amp; One</Series>"
                 "<Summary>A short one.</Summary><Web>https://example.org/lonely</Web>"
                 "</ComicInfo>"},
                {"p1.jpg", Img("jpg", "lonely-1")}});
  // ComicInfo over the file name; the file names alone otherwise.
  WriteArchive(dir_ / "Odd/whatever.cbz", "zip",
               {{"ComicInfo.xml",
                 "<ComicInfo><Number>5</Number><Volume>2</Volume><Title>The Hunt</Title>"
                 "<LanguageISO>en</LanguageISO></ComicInfo>"},
                {"1.jpg", Img("jpg", "odd5")}});
  WriteArchive(dir_ / "Odd/Vol.1 Ch.3.zip", "zip", {{"1.jpg", Img("jpg", "odd3")}});
  // Three numbers to choose from: the chapter is 12.5, without its leading zero, and the year in
  // brackets is not taken for it.
  WriteArchive(dir_ / "Odd/Odd c012.5 (2019) [group].rar", "rar", {{"1.jpg", Img("jpg", "odd12")}});

  auto catalog = source_->Scan();
  ASSERT_FALSE(catalog->missing);
  // The streamed front() is evaluated when the check fails, and then the list has at least one
  // entry. On an empty list it would be undefined.
  EXPECT_TRUE(catalog->problems.empty()) << catalog->problems.front();
  std::vector<std::string> names;
  for (const auto& t : catalog->titles) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Lonely & One", "Odd", "Paper Moon", "Sky"}));

  struct Case {
    // The key comes from the file or folder name, not from the name shown: lonely_one.cbz is
    // listed as "Lonely & One" after its ComicInfo, but its key is "lonely one".
    std::string title_key;
    std::vector<std::string> numbers;             // newest first, as the title page lists them
    std::vector<std::vector<std::string>> pages;  // oldest chapter first
  };
  const Case cases[] = {
      {"paper moon",
       {"10", "2"},
       {{Img("png", "pm2-2"), Img("png", "pm2-10"), Img("webp", "pm2-webp")},
        {Img("jpg", "pm10-1")}}},
      {"sky",
       {"4", "3", "2", "1"},
       {{Img("gif", "sky1-a2"), Img("avif", "sky1-a10"), Img("jpg", "sky1-b1")},
        {Img("jpg", "sky2-1")},
        {Img("png", "sky3-1"), Img("png", "sky3-2")},
        {Img("webp", "sky4-1")}}},
      {"lonely one", {""}, {{Img("jpg", "lonely-1")}}},
      {"odd",
       {"12.5", "5", "3"},
       {{Img("jpg", "odd3")}, {Img("jpg", "odd5")}, {Img("jpg", "odd12")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title_key);
    auto listing = source_->ListChapters(LocalSource::TitleRef(c.title_key), {});
    ASSERT_TRUE(listing) << listing.error().message();
    std::vector<std::string> numbers;
    for (const auto& e : listing->chapters) numbers.push_back(e.number);
    EXPECT_EQ(numbers, c.numbers);
    // Fatal, because the loop below counts back from the end of the listing and would run past its
    // start if it were shorter than the table.
    ASSERT_EQ(listing->chapters.size(), c.pages.size());
    for (size_t i = 0; i < c.pages.size(); ++i) {
      // Turns the newest-first listing around. For Sky with 4 chapters, i = 0 gives index 3, which
      // is chapter 1, and i = 3 gives index 0, chapter 4.
      const auto& entry = listing->chapters[listing->chapters.size() - 1 - i];
      auto pages = Read(entry.ref);
      ASSERT_EQ(pages.size(), c.pages[i].size()) << entry.ref;
      for (size_t p = 0; p < pages.size(); ++p) {
        ASSERT_TRUE(pages[p]) << pages[p].error().message();
        // Compared inside EXPECT_TRUE, so a mismatch prints the chapter and page and not two whole
        // images.
        EXPECT_TRUE(*pages[p] == c.pages[i][p]) << entry.ref << " page " << p;
      }
    }
  }
  // What ComicInfo and the names gave besides numbers.
  auto odd = source_->ListChapters(LocalSource::TitleRef("odd"), {});
  ASSERT_TRUE(odd);
  // The listing runs 12.5, 5, 3, so index 1 is whatever.cbz, described by its ComicInfo, and index
  // 2 is "Vol.1 Ch.3.zip", whose volume comes from the file name.
  EXPECT_EQ(odd->chapters[1].volume, "2");
  EXPECT_EQ(odd->chapters[1].title, "The Hunt");
  EXPECT_EQ(odd->chapters[2].volume, "1");
  auto lonely = source_->ListChapters(LocalSource::TitleRef("lonely one"), {});
  ASSERT_TRUE(lonely);
  EXPECT_EQ(lonely->description, "A short one.\nhttps://example.org/lonely");
  // The covers: the title's cover file made small; a GIF, first page of the
  // first chapter, as it is.
  auto paper = Thumbnail(LocalSource::TitleRef("paper moon"));
  ASSERT_TRUE(paper) << paper.error().message();
  // 1200 x 1800 is scaled so that its longer side is 256: 1200 * 256 / 1800 = 170.7, rounded to
  // 171.
  EXPECT_EQ(SizeOf(*paper), (ImageSize{171, 256}));
  auto sky = Thumbnail(LocalSource::TitleRef("sky"));
  ASSERT_TRUE(sky) << sky.error().message();
  EXPECT_TRUE(*sky == Img("gif", "sky1-a2"));
}

// Covers are tried in order: the cover file, then the pages of the first chapter. The images that
// do decode have different shapes, so the size of a thumbnail tells which one it was made from.
TEST_F(LocalTest, ACorruptCoverFallsBackToTheNextImageThatDecodes) {
  // A corrupt cover file and first page: the second page is the cover.
  const std::string page2 = RealPng(900, 600, true);
  WriteFile(dir_ / "Torn/cover.jpg", Img("jpg", "not really a jpeg"));
  WriteArchive(dir_ / "Torn/c1.cbz", "zip",
               {{"1.jpg", Img("jpg", "torn")}, {"2.png", page2}, {"3.jpg", RealJpeg(50, 50)}});
  // Nothing decodes: no cover, and an error naming the last file tried.
  WriteFile(dir_ / "Hopeless/c1/1.jpg", Img("jpg", "bad1"));
  WriteFile(dir_ / "Hopeless/c1/2.webp", Img("webp", "bad2"));
  // A large GIF cover is no thumbnail; the first page is.
  WriteFile(dir_ / "Animated/cover.gif", FakeImage("gif", "big", kMaxThumbnailBytes + 1));
  WriteFile(dir_ / "Animated/c1/1.webp", RealWebp(300, 300));

  auto torn = Thumbnail(LocalSource::TitleRef("torn"));
  ASSERT_TRUE(torn) << torn.error().message();
  // Equal to the thumbnail of page 2, so the search passed over the cover file and page 1, and
  // stopped before page 3, which would decode too.
  EXPECT_TRUE(*torn == *MakeThumbnail(page2));
  auto hopeless = Thumbnail(LocalSource::TitleRef("hopeless"));
  ASSERT_FALSE(hopeless);
  EXPECT_NE(hopeless.error().message().find("2.webp"), std::string::npos)
      << hopeless.error().message();
  auto animated = Thumbnail(LocalSource::TitleRef("animated"));
  ASSERT_TRUE(animated) << animated.error().message();
  // The GIF is one byte over the thumbnail cap, so it can't be handed out as it is. The 300 x 300
  // first page is scaled to 256 x 256 in its place.
  EXPECT_EQ(SizeOf(*animated), (ImageSize{256, 256}));

  // The thumbnail is kept, and made again once its cover is mended.
  EXPECT_TRUE(*Thumbnail(LocalSource::TitleRef("torn")) == *torn);
  WriteFile(dir_ / "Torn/cover.jpg", RealJpeg(300, 600));
  // 300 x 600 gives 128 x 256, while the 900 x 600 page used until now gives a wide thumbnail. The
  // new size therefore proves that the kept one was dropped.
  EXPECT_EQ(SizeOf(Thumbnail(LocalSource::TitleRef("torn")).value_or("")), (ImageSize{128, 256}));
}

// One source is kept through a series of changes on disk, with a new Scan after each, up to the
// last step. There a file is removed and opened with no Scan between.
TEST_F(LocalTest, ChangesOnDiskAreSeenOnTheNextLookAndRenamesKeepTheirKeys) {
  WriteArchive(dir_ / "One_Piece/Ch 1.cbz", "zip", {{"1.jpg", Img("jpg", "op1")}});
  auto first = source_->Scan();
  ASSERT_EQ(first->titles.size(), 1u);
  EXPECT_EQ(source_->Scan(), first) << "nothing changed: the same catalog";

  WriteArchive(dir_ / "One_Piece/Ch 2.cbz", "zip", {{"1.jpg", Img("jpg", "op2")}});
  WriteFile(dir_ / "New Title/c1/1.png", Img("png", "nt1"));
  auto second = source_->Scan();
  ASSERT_EQ(second->titles.size(), 2u);
  // Titles are sorted by name, so "New Title" comes first and One_Piece has moved from index 0 to
  // 1.
  EXPECT_EQ(second->titles[1].chapters.size(), 2u);

  // Renamed the way people tidy names: the same keys, so the same records.
  fs::rename(dir_ / "One_Piece", dir_ / "One Piece");
  // The folder was renamed just before, so both paths here start with its new name. Swapping the
  // two renames would need other paths.
  fs::rename(dir_ / "One Piece/Ch 2.cbz", dir_ / "One Piece/ch_2.cbr.cbz");
  auto renamed = source_->Scan();
  ASSERT_EQ(renamed->titles.size(), 2u);
  EXPECT_EQ(renamed->titles[1].key, "one piece");
  EXPECT_TRUE(renamed->chapter_by_key.contains("one piece/ch 1"));
  // Case, underscores, hyphens and the archive's extension don't count in a key.
  EXPECT_EQ(LibraryKey("One_Piece/Ch 2.cbz"), LibraryKey("one piece/ch-2.cbr"));

  // A file removed says so when it is opened.
  fs::remove(dir_ / "One Piece/Ch 1.cbz");
  auto gone = source_->OpenChapter(LocalSource::ChapterRef("one piece/ch 1"), {});
  ASSERT_FALSE(gone);
  // A chapter that has gone has a kind of its own, apart from kFileUnreadable, which the hostile
  // files below give for a file that is there but can't be read.
  EXPECT_TRUE(gone.error().Is(kChapterNotFound));
  EXPECT_NE(gone.error().message().find("no longer in the library"), std::string::npos);
}

TEST_F(LocalTest, AMissingFolderIsAnEmptyLibrary) {
  LocalSource none(dir_ / "not-there");
  auto catalog = none.Scan();
  // The flag tells a folder that isn't there from one with nothing in it, since the list of titles
  // is empty either way.
  EXPECT_TRUE(catalog->missing);
  EXPECT_TRUE(catalog->titles.empty());
}

// The peak resident size of this process, which Linux gives in kilobytes. It is a high-water mark
// and doesn't fall when memory is freed.
long MaxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Each hostile file is a chapter of its own under the title Bad, so its error can be checked by
// itself, and a sound title stands beside them to be read at the end.
TEST_F(LocalTest, HostileFilesFailAloneNamingThemselvesWithinTheCaps) {
  WriteArchive(dir_ / "Good/c1.cbz", "zip", {{"1.jpg", Img("jpg", "good")}});
  WriteFile(dir_ / "Bad/c1 not an archive.cbz", "this is a text file, no zip");
  {
    WriteArchive(dir_ / "whole.zip", "zip", {{"1.jpg", FakeImage("jpg", "x", 50000)}});
    std::ifstream in(dir_ / "whole.zip", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A zip keeps its central directory at the end, so the first half has lost it. The whole
    // archive is removed afterwards, or the scan would list it as a title.
    WriteFile(dir_ / "Bad/c2 truncated.cbz", bytes.substr(0, bytes.size() / 2));
    fs::remove(dir_ / "whole.zip");
  }
  // 200 MB of one byte behind an image's first bytes: a few hundred KB packed.
  WriteArchive(dir_ / "Bad/c3 bomb.cbz", "zip",
               {{"1.jpg", "\xFF\xD8\xFF\xE0" + std::string(200u << 20, 'A')}});
  {
    std::vector<ArchiveFile> many;
    many.reserve(100000);
    // None of these entries is an image, so the limit has to count entries as such and not pages.
    for (int i = 0; i < 100000; ++i) many.push_back({std::to_string(i) + ".txt", "x"});
    WriteArchive(dir_ / "Bad/c4 many entries.cbz", "zip", many);
  }
  // A tar under a .cbz name, still expected to fail for its path and not its format. The good
  // first page doesn't save the chapter: one entry that climbs out refuses it whole.
  WriteArchive(dir_ / "Bad/c5 climbs.cbz", "tar",
               {{"1.jpg", Img("jpg", "ok")}, {"../../etc/evil.jpg", Img("jpg", "evil")}});
  WriteArchive(dir_ / "Bad/c6 absolute.cbz", "tar", {{"/etc/evil.jpg", Img("jpg", "evil")}});
  fs::create_directories(dir_ / "Bad/c7 loop/inner");
  WriteFile(dir_ / "Bad/c7 loop/1.jpg", Img("jpg", "loop"));
  // The target is relative to the folder that holds the link, so inner/back leads to "c7 loop"
  // again, and a walk that simply followed it would not end.
  fs::create_directory_symlink("..", dir_ / "Bad/c7 loop/inner/back");

  const long before = MaxRssKb();
  auto catalog = source_->Scan();
  const struct {
    std::string key;
    // A part of the message, not the whole, so that the wording around it may change.
    std::string says;
  } cases[] = {
      {"bad/c1 not an archive", "Bad/c1 not an archive.cbz: not an archive"},
      {"bad/c2 truncated", "Bad/c2 truncated.cbz"},
      {"bad/c3 bomb", "more than the"},
      {"bad/c4 many entries", "more than 10000 entries"},
      {"bad/c5 climbs", "points out of the archive"},
      {"bad/c6 absolute", "is an absolute path"},
      {"bad/c7 loop", "Bad/c7 loop: the folder inner/back loops back into itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto opened = source_->OpenChapter(LocalSource::ChapterRef(c.key), {});
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().Is(kFileUnreadable));
    EXPECT_NE(opened.error().message().find(c.says), std::string::npos)
        << opened.error().message();
  }
  EXPECT_LT(MaxRssKb() - before, 100 * 1024) << "the bomb was not read into memory";
  // The rest of the library reads on.
  auto good = Read(LocalSource::ChapterRef("good/c1"));
  ASSERT_EQ(good.size(), 1u);
  EXPECT_TRUE(good[0] && *good[0] == Img("jpg", "good"));
}

TEST(LocalNames, ChapterNumbersAndVolumesAsPeopleWriteThem) {
  const struct {
    // An empty string means the name gives none. A marked number wins over a bare one ("Berserk 2
    // c10" is 10), "Vol. 3" has a volume but no chapter, "Chapter 0" keeps its zero, and a run of
    // 13 digits is not taken as a number.
    std::string name, number, volume;
  } cases[] = {
      {"Chapter 12.5", "12.5", ""},
      {"c012", "12", ""},
      {"Vol.2 Ch.15", "15", "2"},
      {"v02 c015", "15", "2"},
      {"v02c015", "15", "2"},
      {"#7", "7", ""},
      {"Title - 012", "12", ""},
      {"012", "12", ""},
      {"Vol. 3", "", "3"},
      {"Title 012 (2019) [Group]", "12", ""},
      {"Episode 4", "4", ""},
      {"ch_7", "7", ""},
      {"Comic", "", ""},
      {"Chapter 0", "0", ""},
      {"Berserk 2 c10", "10", ""},
      {"1234567890123", "", ""},
  };
  for (const auto& c : cases) {
    const ChapterName got = ParseChapterName(c.name);
    EXPECT_EQ(got.number, c.number) << c.name;
    EXPECT_EQ(got.volume, c.volume) << c.name;
  }
}

TEST(LocalNames, NaturalOrderComicInfoAndKeys) {
  EXPECT_TRUE(NaturalLess("2.png", "10.png"));
  // The folder decides before the file name does, although 10 is greater than 1.
  EXPECT_TRUE(NaturalLess("a/10.jpg", "b/1.jpg"));
  EXPECT_TRUE(NaturalLess("Page 9", "page 10"));
  EXPECT_FALSE(NaturalLess("10.png", "2.png"));
  // One string with many traps: an attribute on a tag, named and numeric character references,
  // spaces around the text, CDATA whose markup must stay as it is, an address that isn't a web
  // address, and an empty element.
  const ComicInfo info = ParseComicInfo(
      "<ComicInfo><Series attr=\"x\"> A &lt;B&gt; &#x263A;&#65; </Series><Number>07</Number>"
      "<Summary><![CDATA[<b>raw</b>]]></Summary><Web>javascript:alert(1)</Web><Title/>"
      "</ComicInfo>");
  // U+263A is E2 98 BA in UTF-8. The literal is split because a hex escape takes as many hex
  // digits as follow, and would swallow the A after \xBA.
  EXPECT_EQ(info.series,
            "A <B> \xE2\x98\xBA"
            "A");
  // Kept as written: the leading zero is not dropped here, as ParseChapterName drops it.
  EXPECT_EQ(info.number, "07");
  EXPECT_EQ(info.summary, "<b>raw</b>");
  EXPECT_EQ(info.web, "") << "only http and https addresses";
  EXPECT_EQ(info.title, "");
  // The text ends before the element is closed, so its value is not taken.
  EXPECT_EQ(ParseComicInfo("<ComicInfo><Number>3").number, "");
  // Case is lowered, a run of underscores becomes one space, spaces around a path part go, and so
  // do the full stop after "Vol" and the extension.
  EXPECT_EQ(LibraryKey("  One__Piece /Vol. 1.CBZ"), "one piece/vol 1");
  // The key holds a space, a slash and a percent sign, so the escape character itself must survive
  // the round trip.
  EXPECT_EQ(UnescapeKey(EscapeKey("a b/%c")), "a b/%c");
  // An escape cut off after one digit gives no key at all, not a guess.
  EXPECT_FALSE(UnescapeKey("%4"));
}

}  // namespace
}  // namespace inkloom::provider::local
