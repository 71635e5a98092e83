/*
 * Checks how a site's own text keys are mapped to local ids that are negative, so that they cannot
 * collide with the positive numbers other titles are stored under. LocalId creates a mapping on
 * first use and returns the same id afterwards, while FindLocalId, FindSiteKey and FindSites only
 * look mappings up. A local id is the negated row number in `site_ids`, so row 2 answers to -2.
 * The tests cover reopening the file, a race for the first use, and the move of a file that still
 * has the older `mangadex_ids` table.
 */
#include "database/site_ids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "harness.h"

namespace inkloom::database::testing {
namespace {

// The file built for the move test stores these same two keys as rows 1 and 2, so the lookups
// after the move can use the constants.
constexpr std::string_view kTitleUuid = "a96676e5-8ae2-425e-b549-7f15dd34a6d8";
constexpr std::string_view kChapterUuid = "2f6b4a1c-0d3e-4c5b-9a8f-7e6d5c4b3a21";

TEST(SiteIds, OneIdPerSiteKindAndKeyKeptAcrossOpens) {
  TempDir dir;
  const std::string file = (dir.path() / "db.sqlite").string();
  int64_t title_id = 0;
  {
    // The block ends this manager before the file is opened again, so the second half can learn
    // the mapping only from disk.
    Manager mgr(file, true);
    ASSERT_TRUE(mgr.Open());
    auto a = LocalId(mgr, "mangadex", SiteIdKind::kTitle, kTitleUuid);
    auto b = LocalId(mgr, "mangadex", SiteIdKind::kChapter, kChapterUuid);
    // Another site's key of the same text, and a number of a site that is
    // not the one whose numbers the tables keep: ids of their own.
    auto other = LocalId(mgr, "shelf", SiteIdKind::kTitle, kTitleUuid);
    auto number = LocalId(mgr, "shelf", SiteIdKind::kChapter, "110100");
    ASSERT_TRUE(a && b && other && number);
    // A set drops duplicates, so size 4 means that no two of the site, kind and key combinations
    // share an id.
    EXPECT_EQ(std::set<int64_t>({*a, *b, *other, *number}).size(), 4u);
    for (int64_t id : {*a, *b, *other, *number}) EXPECT_LT(id, 0) << "never a site's own number";
    title_id = *a;
    auto again = LocalId(mgr, "mangadex", SiteIdKind::kTitle, kTitleUuid);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a);
    ASSERT_TRUE(mgr.Close());
  }
  Manager mgr(file, true);
  ASSERT_TRUE(mgr.Open());
  auto again = LocalId(mgr, "mangadex", SiteIdKind::kTitle, kTitleUuid);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, title_id) << "a restart keeps the mapping";
  auto found = FindLocalId(mgr, "mangadex", SiteIdKind::kTitle, kTitleUuid);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, title_id);
  // Same site and same text but another kind: the lookup succeeds and finds nothing, which differs
  // from a failed status.
  auto missing = FindLocalId(mgr, "mangadex", SiteIdKind::kChapter, kTitleUuid);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing) << "a title's key is no chapter's";

  auto key = FindSiteKey(mgr, title_id);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->site, "mangadex");
  EXPECT_EQ((*key)->kind, SiteIdKind::kTitle);
  EXPECT_EQ((*key)->key, kTitleUuid);
  // Ids without a row: the own numbers of the site the tables keep them for.
  for (int64_t id : {int64_t{0}, int64_t{110100}, int64_t{-999}, INT64_MIN, INT64_MAX}) {
    // The ids include 0, a positive number, a negative one not handed out, and both ends of the
    // range. INT64_MIN matters because it has no positive counterpart, so it cannot simply be
    // negated to get a row number.
    auto none = FindSiteKey(mgr, id);
    ASSERT_TRUE(none) << id;
    EXPECT_FALSE(*none) << id;
  }
  const std::vector<int64_t> ids{110100, title_id, -999};
  // Ids without a mapping are left out of the result instead of causing an error: three go in, one
  // comes back.
  auto sites = FindSites(mgr, ids);
  ASSERT_TRUE(sites);
  EXPECT_EQ(*sites, (std::unordered_map<int64_t, std::string>{{title_id, "mangadex"}}));
}

TEST(SiteIds, ConcurrentFirstUsesAgreeOnOneId) {
  TempDir dir;
  Manager mgr((dir.path() / "db.sqlite").string(), true);
  ASSERT_TRUE(mgr.Open());
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<int64_t> ids(8);
  {
    // A jthread joins when destroyed, so the end of this block waits for all writers before ids is
    // read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < ids.size(); ++i)
      threads.emplace_back([&, i] {
        auto id =
            LocalId(mgr, "mangadex", SiteIdKind::kTitle, "0b7d3c4e-1111-4222-8333-944455556666");
        // A failed call is recorded as 0. If only some fail, the set below holds more than one
        // value; if all fail, ids[0] is not negative. Either way the test notices.
        ids[i] = id ? *id : 0;
      });
  }
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_LT(ids[0], 0);
}

// A library from before the id table had its site column: Bato titles under
// their own numbers, MangaDex ones under the negated keys of `mangadex_ids`.
TEST(SiteIds, AFileFromBeforeKeepsEveryRowAndEveryNumber) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "db.sqlite";
  {
    // The tables and indexes as they are today, then the mapping as it was.
    Manager mgr(file.string(), true);
    ASSERT_TRUE(mgr.Open());
    ASSERT_TRUE(mgr.Close());
    RawDb raw(file);
    raw.Exec("DROP TABLE `site_ids`");
    // A file from before knows no `site_ids`, so no counter for that table may remain either.
    raw.Exec("DELETE FROM sqlite_sequence WHERE name = 'site_ids'");
    raw.Exec(std::string(kOldSiteIdsTable));
    // Row 3 has no kind; the expected rows after the move show it as a title.
    raw.Exec(
        "INSERT INTO mangadex_ids (id, uuid, kind) VALUES "
        "(1, 'a96676e5-8ae2-425e-b549-7f15dd34a6d8', 'title'), "
        "(2, '2f6b4a1c-0d3e-4c5b-9a8f-7e6d5c4b3a21', 'chapter'), "
        "(3, '5e0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d', NULL), "
        "(4, '9a8b7c6d-5e4f-4321-8765-43210fedcba9', 'title')");
    // Handed out and gone: its number must never come back.
    raw.Exec("DELETE FROM mangadex_ids WHERE id = 4");
    // Titles -1 and -3 belong to rows 1 and 3 of the mapping, while 110100 is stored under its own
    // number and has no row there.
    raw.Exec(
        "INSERT INTO manga_definitions (id, title, thumbnail, last_chapter_num) VALUES "
        "(110100, 'moonlit-harbor', NULL, '100'), (-1, 'Moonlit Harbor MD', x'424d', '3'), "
        "(-3, 'Old Kind', NULL, '')");
    raw.Exec("INSERT INTO users (id, display_name, login_name) VALUES (1, 'local', 'local')");
    raw.Exec(
        "INSERT INTO mangas (id, manga_definition_id, user_id, time_stamp_unix) VALUES "
        "(1, 110100, 1, 1700000000), (2, -1, 1, 1700000100), (3, -3, 1, 1700000200)");
    raw.Exec(
        "INSERT INTO chapters (id, chapter_id, url, name, number, time_stamp_unix, manga_id, "
        "user_id) VALUES (1, 2000002, '/title/110100-moonlit-harbor/2000002-ch_2', 'ch_2', '2', "
        "1700000000, 110100, 1), (2, -2, "
        "'/mangadex/chapter/2f6b4a1c-0d3e-4c5b-9a8f-7e6d5c4b3a21', 'Ch. 3', '3', 1700000100, -1, "
        "1)");
  }
  // The mapping tables are left out, as they are the only ones expected to change.
  const char* kDump[] = {"SELECT * FROM manga_definitions ORDER BY id",
                         "SELECT * FROM users ORDER BY id", "SELECT * FROM mangas ORDER BY id",
                         "SELECT * FROM chapters ORDER BY id"};
  std::vector<std::vector<std::string>> before;
  {
    // Read before any manager opens the file in its older form, so this is the state to compare
    // with.
    RawDb raw(file);
    for (const char* q : kDump) before.push_back(raw.Rows(q));
  }

  // The first pass moves the rows. The second must find nothing left to move and end with the same
  // tables.
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open == 0 ? "the open that moves the rows" : "the next open");
    Manager mgr(file.string(), true);
    auto st = mgr.Open();
    ASSERT_TRUE(st) << st.error().message();
    {
      RawDb raw(file);
      for (size_t i = 0; i < std::size(kDump); ++i) EXPECT_EQ(raw.Rows(kDump[i]), before[i]);
      // Compares the stored schema text itself, so a moved table has to match a newly created one
      // to the letter.
      EXPECT_EQ(raw.Rows("SELECT sql FROM sqlite_master WHERE name = 'site_ids'"),
                std::vector<std::string>{std::string(kSiteIdsTable)});
      EXPECT_TRUE(raw.Rows("SELECT name FROM sqlite_master WHERE name = 'mangadex_ids'").empty());
      EXPECT_EQ(raw.Rows("SELECT * FROM site_ids ORDER BY id"),
                (std::vector<std::string>{
                    "1|mangadex|a96676e5-8ae2-425e-b549-7f15dd34a6d8|title",
                    "2|mangadex|2f6b4a1c-0d3e-4c5b-9a8f-7e6d5c4b3a21|chapter",
                    "3|mangadex|5e0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d|title",
                }));
    }
    // The records' numbers name the same titles and chapters as before.
    auto title = FindSiteKey(mgr, -1);
    ASSERT_TRUE(title && *title);
    EXPECT_EQ((*title)->site, "mangadex");
    EXPECT_EQ((*title)->key, kTitleUuid);
    // LocalId would create a new row if the moved one did not match; getting -2 shows that it
    // found row 2.
    auto chapter = LocalId(mgr, "mangadex", SiteIdKind::kChapter, kChapterUuid);
    ASSERT_TRUE(chapter);
    EXPECT_EQ(*chapter, -2);
    auto bato = FindSiteKey(mgr, 110100);
    ASSERT_TRUE(bato);
    EXPECT_FALSE(*bato) << "a Bato number has no row";
    ASSERT_TRUE(mgr.Close());
  }

  // A new key takes a number after every one handed out before, the
  // deleted 4 included.
  Manager mgr(file.string(), true);
  ASSERT_TRUE(mgr.Open());
  auto fresh = LocalId(mgr, "mangadex", SiteIdKind::kTitle, "11111111-2222-4333-8444-555555555555");
  ASSERT_TRUE(fresh);
  // The highest row left is 3, so counting on from the rows alone would give 4 and the id -4. The
  // counter has to survive the move for the next row to be 5.
  EXPECT_EQ(*fresh, -5);
}

}  // namespace
}  // namespace inkloom::database::testing
