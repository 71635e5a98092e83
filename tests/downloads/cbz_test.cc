// The chapter archives: names safe on every file system, the archive read
// back through libarchive and through the local library, and failures that
// leave nothing behind.
#include "downloads/cbz.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../provider/local_images.h"
#include "provider/local/local.h"
#include "zip_entries.h"

namespace inkloom::downloads {
namespace {

namespace fs = std::filesystem;

// Checks that file names and metadata come out safe, that a written archive holds the exact page
// bytes in order, and that a refused write leaves no stray file. The string functions are tested
// first, without touching the disk. The fixture then gives each writing test its own temporary
// directory, removed afterwards. The round trip goes from generated images through WriteCbz and is
// read twice, as a plain zip and through LocalSource, and both must match the input pages.
struct NameCase {
  std::string in;
  std::string out;
};

TEST(SafeFileNameTest, MakesEveryNameSafe) {
  // An invalid UTF-8 byte becomes one underscore, so the pair c0 af gives two. A name with nothing
  // left after trimming becomes a single underscore. Device names match in any case and with an
  // extension, but only as a whole: CONSOLE stays as it is.
  const NameCase cases[] = {
      {"Moonlit Harbor", "Moonlit Harbor"},
      {"AC/DC: Live?", "AC_DC_ Live_"},
      {"a\\b<c>d\"e|f*g", "a_b_c_d_e_f_g"},
      {"tab\there\nnew\x7f", "tab_here_new_"},
      {"  spaced  ", "spaced"},
      {"Ends with dots...", "Ends with dots"},
      {"...", "_"},
      {"", "_"},
      {"CON", "_CON"},
      {"nul.cbz", "_nul.cbz"},
      {"Com1", "_Com1"},
      {"LPT9.txt", "_LPT9.txt"},
      {"CONSOLE", "CONSOLE"},
      {"bad \xff byte", "bad _ byte"},
      {"\xc0\xaf overlong", "__ overlong"},
      {"Ωmega 東京", "Ωmega 東京"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.in), c.out) << c.in;
}

TEST(SafeFileNameTest, CutsLongNamesAtACharacter) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "東";  // three bytes each
  // 100 bytes hold 33 whole characters, 99 bytes; the 100th would be the first byte of the 34th
  // and leave broken UTF-8.
  const std::string safe = SafeFileName(name, 100);
  EXPECT_EQ(safe.size(), 99u);
  EXPECT_EQ(safe, name.substr(0, 99));
}

TEST(ChapterFileNameTest, NamesAsPeopleSortThem) {
  // An empty field goes together with its label and separator. "What?." ends as "What_" before
  // ".cbz", so the final dot has to be trimmed before the extension is joined on.
  const std::pair<ChapterInfo, std::string> cases[] = {
      {{.series = "Moonlit Harbor", .number = "12.5", .volume = "1", .title = "The Tide"},
       "Moonlit Harbor - Vol.1 Ch.12.5 - The Tide.cbz"},
      {{.series = "Moonlit Harbor", .number = "3"}, "Moonlit Harbor - Ch.3.cbz"},
      {{.series = "Lantern Festival"}, "Lantern Festival - Oneshot.cbz"},
      {{.series = "A/B", .number = "1", .title = "What?."}, "A_B - Ch.1 - What_.cbz"},
  };
  for (const auto& [info, name] : cases) EXPECT_EQ(ChapterFileName(info), name) << name;

  // Series and title are both too long, so cutting only the end of the joined name could lose the
  // number and the extension; the checks below require both to survive.
  ChapterInfo long_one{
      .series = std::string(300, 's'), .number = "7", .title = std::string(300, 't')};
  const std::string name = ChapterFileName(long_one);
  EXPECT_LE(name.size(), kMaxNameBytes);
  EXPECT_TRUE(name.ends_with(".cbz")) << name;
  EXPECT_NE(name.find(" - Ch.7 - "), std::string::npos) << name;
}

TEST(ComicInfoXmlTest, EscapesEveryField) {
  const std::string xml = ComicInfoXml({.series = "Tom & Jerry <3",
                                        .number = "1",
                                        .title = "\"Quotes\" 'and' \x01 bell",
                                        .translator = "A&B"},
                                       4);
  EXPECT_NE(xml.find("<Series>Tom &amp; Jerry &lt;3</Series>"), std::string::npos) << xml;
  // XML 1.0 has no way to carry the byte 01, even escaped, so a space takes its place; with the
  // space already there, two stand before "bell".
  EXPECT_NE(xml.find("<Title>&quot;Quotes&quot; &apos;and&apos;  bell</Title>"), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<Translator>A&amp;B</Translator>"), std::string::npos);
  EXPECT_NE(xml.find("<PageCount>4</PageCount>"), std::string::npos);
  EXPECT_EQ(xml.find("<Volume>"), std::string::npos) << "an empty field is left out";
}

class WriteCbzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "inkloom-cbz-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer. On
    // failure the test stops before dir_ is set.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // This replaces the whole mode, which also takes back the search bit that the locked folder
    // test adds for others.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // Directory order is unspecified, hence the sort. A missing folder gives an empty list, the same
  // as an empty folder.
  std::vector<std::string> Files(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

using zip::ReadZip;

TEST_F(WriteCbzTest, WritesPagesInOrderReadBackByTheLocalLibrary) {
  std::vector<std::string> pages;
  // Twelve pages reach two-digit numbers, and the kinds alternate: index 0 is 001.png, index 1 is
  // 002.jpg.
  for (uint32_t i = 0; i < 12; ++i)
    pages.push_back(i % 2 ? testing::RealJpeg(40, 60, i) : testing::RealPng(40, 60, false, i));
  const ChapterInfo info{.series = "Moonlit Harbor",
                         .number = "12.5",
                         .volume = "1",
                         .title = "The Tide & the Moon",
                         .language = "en",
                         .web = "https://mangadex.org/chapter/abc",
                         .translator = "Harbor Scans"};
  const fs::path folder = dir_ / TitleFolderName(info.series);
  auto path = WriteCbz(folder, ChapterFileName(info), pages, info);
  ASSERT_TRUE(path) << path.error().message();
  // Comparing the whole listing also shows that no temporary file stayed beside the archive.
  EXPECT_EQ(Files(folder),
            std::vector<std::string>{"Moonlit Harbor - Vol.1 Ch.12.5 - The Tide & the Moon.cbz"});

  const auto entries = ReadZip(*path);
  ASSERT_EQ(entries.size(), pages.size() + 1);
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(entries[i].name, fmt::format("{:03}.{}", i + 1, i % 2 ? "jpg" : "png"));
    // Comparing inside EXPECT_TRUE keeps raw image bytes out of the failure output.
    EXPECT_TRUE(entries[i].bytes == pages[i]) << "page " << i + 1;
  }
  EXPECT_EQ(entries.back().name, "ComicInfo.xml");
  EXPECT_EQ(entries.back().bytes, ComicInfoXml(info, pages.size()));
  // Stored, not compressed: the file is the pages and a little more.
  size_t total = 0;
  for (const auto& p : pages) total += p.size();
  EXPECT_LT(fs::file_size(*path), total + 4096);

  provider::local::LocalSource local(dir_);
  auto listing = local.ListChapters(provider::local::LocalSource::TitleRef("moonlit harbor"), {});
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->chapters.size(), 1u);
  EXPECT_EQ(listing->chapters[0].number, "12.5");
  EXPECT_EQ(listing->chapters[0].volume, "1");
  auto opened = local.OpenChapter(listing->chapters[0].ref, {});
  ASSERT_TRUE(opened && opened->images);
  ASSERT_EQ(opened->images->size(), pages.size());
  // Sized beforehand so that each page lands in the slot of its index, whatever order the reader
  // delivers them in. A failed page leaves its slot empty.
  std::vector<std::string> read(pages.size());
  local.Reader()(*opened->images, provider::kMaxImageBytes, [&](size_t i, Result<std::string> b) {
    EXPECT_TRUE(b) << i;
    if (b) read[i] = std::move(*b);
    return true;
  });
  for (size_t i = 0; i < pages.size(); ++i) EXPECT_TRUE(read[i] == pages[i]) << "page " << i + 1;
}

TEST_F(WriteCbzTest, FailuresLeaveNothingBehind) {
  // The first page is valid, so the refusal concerns the second; the message counts pages from 1.
  const std::vector<std::string> pages = {testing::RealPng(8, 8, false), "<html>error</html>"};
  auto hole = WriteCbz(dir_ / "T", "T - Ch.1.cbz", pages, {});
  ASSERT_FALSE(hole);
  EXPECT_TRUE(hole.error().Is(kNotAnImage)) << hole.error().message();
  EXPECT_EQ(hole.error().message(), "page 2 is not an image");
  EXPECT_TRUE(Files(dir_ / "T").empty());

  // A name someone else's file holds is never overwritten.
  const std::vector<std::string> good = {testing::RealPng(8, 8, false)};
  fs::create_directories(dir_ / "T");
  // The unnamed stream closes at the end of this statement, so the four bytes are on disk before
  // WriteCbz runs.
  std::ofstream(dir_ / "T" / "T - Ch.1.cbz") << "mine";
  auto clash = WriteCbz(dir_ / "T", "T - Ch.1.cbz", good, {});
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Is(kNameClash)) << clash.error().message();
  EXPECT_EQ(Files(dir_ / "T"), std::vector<std::string>{"T - Ch.1.cbz"});
  EXPECT_EQ(fs::file_size(dir_ / "T" / "T - Ch.1.cbz"), 4u);

  // A folder this user may not write to. Root writes anywhere, so as root
  // the write runs in a child that has given up root.
  fs::create_directories(dir_ / "locked");
  fs::permissions(dir_ / "locked", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  // mkdtemp makes the directory for its owner alone. Without this bit the child, under another
  // user, could not even reach "locked".
  fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
  // The child shares no memory with the test, so it sends its outcome back through a pipe as text,
  // with the error kind as a prefix.
  const auto locked_write = [&](const fs::path& folder) -> std::string {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // The group goes first, because after setuid the process may no longer change it. A child
      // that cannot give up root exits without writing, and the empty message fails the checks
      // below.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
      if (::geteuid() == 0) ::_exit(2);
      auto written = WriteCbz(folder, "T - Ch.2.cbz", good, {});
      const std::string msg =
          written ? "written"
                  : (written.error().Is(kWriteFailed) ? "kWriteFailed: " : "other: ") +
                        written.error().message();
      (void)!::write(pipe_fds[1], msg.data(), msg.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string msg;
    char buf[512];
    // Reading ends when no write end is open, which is why the parent closes its own copy first;
    // otherwise this loop would never finish.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) msg.append(buf, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return msg;
  };
  // The first folder exists but refuses new files; the second would have to be created inside it.
  for (const fs::path& folder : {dir_ / "locked", dir_ / "locked" / "sub"}) {
    const std::string msg = locked_write(folder);
    EXPECT_TRUE(msg.starts_with("kWriteFailed: ")) << msg;
    EXPECT_NE(msg.find("Permission denied"), std::string::npos) << msg;
  }
  EXPECT_TRUE(Files(dir_ / "locked").empty());
}

TEST(TemporaryNameTest, KnowsItsOwnNames) {
  EXPECT_TRUE(IsTemporaryName(".T - Ch.1.cbz.a1B2c3.part"));
  EXPECT_FALSE(IsTemporaryName("T - Ch.1.cbz"));
  // A leading dot and a ".part" ending are not enough, so what stands between them has to be
  // checked too.
  EXPECT_FALSE(IsTemporaryName(".hidden.part"));
}

}  // namespace
}  // namespace inkloom::downloads
