/*
 * Opens a Manager on database files prepared in different states and checks the exact SQL it runs,
 * the schema and rows left behind, and what reads and closes return. Most tests lay out the file
 * through a RawDb that is closed before the open, let OpenOnce run one open and close, and pass
 * the traced statements through Changes to keep those that alter something. Expected statements
 * are compared as text, so a change of spacing, quoting or order in the migration shows up here.
 * The later tests keep a Manager open to try reads, failing opens and the state after Close.
 */
#include "database/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "database/connection.h"
#include "harness.h"

namespace inkloom::database::testing {
namespace {

// Compared both with the traced statements and with the text SQLite keeps in sqlite_master, so
// every character counts. Tables come after the ones they reference. Tests also pick entries by
// position: 0 manga_definitions, 1 users, 2 mangas, 3 chapters, 4 settings; a new entry in the
// middle would shift them.
const std::vector<std::string> kCreates = {
    "CREATE TABLE `manga_definitions` (`id` integer PRIMARY KEY AUTOINCREMENT,`title` "
    "text,`thumbnail` blob,`last_chapter_num` text)",
    "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`display_name` "
    "text,`login_name` text,`pwd_hash` blob,`salt` blob)",
    "CREATE TABLE `mangas` (`id` integer PRIMARY KEY AUTOINCREMENT,`manga_definition_id` "
    "integer,`user_id` integer,`time_stamp_unix` integer,CONSTRAINT `fk_mangas_definition` "
    "FOREIGN KEY (`manga_definition_id`) REFERENCES `manga_definitions`(`id`),CONSTRAINT "
    "`fk_mangas_user` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`))",
    "CREATE TABLE `chapters` (`id` integer PRIMARY KEY AUTOINCREMENT,`chapter_id` "
    "integer,`url` text,`name` text,`number` text,`time_stamp_unix` integer,`manga_id` "
    "integer,`user_id` integer,CONSTRAINT `fk_mangas_chapters` FOREIGN KEY (`manga_id`) "
    "REFERENCES `mangas`(`id`))",
    "CREATE TABLE `settings` (`name` text,`value` text,`default` text,PRIMARY KEY (`name`))",
};

// The mapping of the sites' ids, made after the five record tables.
const std::string kMapping =
    "CREATE TABLE `site_ids` (`id` integer PRIMARY KEY AUTOINCREMENT,`site` text NOT NULL,"
    "`site_key` text NOT NULL,`kind` text NOT NULL,UNIQUE(`site`,`kind`,`site_key`))";

// The sites' reading statuses, after the mapping.
const std::string kStatuses =
    "CREATE TABLE `reading_statuses` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` "
    "integer,`manga_definition_id` integer,`status` text,UNIQUE (`user_id`, "
    "`manga_definition_id`))";

// The indexes, made last: the title rows without their thumbnails, the
// chapters by reader.
const std::string kIndex =
    "CREATE INDEX `manga_definitions_without_thumbnail` ON "
    "`manga_definitions`(`id`,`title`,`last_chapter_num`)";
// With reader and title fixed, entries are sorted by time stamp, and SQLite ends each entry with
// the rowid. The chapter read last is therefore the last entry of its range, even when two share a
// second.
const std::string kChapterIndex =
    "CREATE INDEX `chapters_by_reader` ON `chapters`(`user_id`,`manga_id`,`time_stamp_unix`)";

// The sites' own names of titles whose records keep a slug, made after the mapping.
const std::string kNames =
    "CREATE TABLE `title_names` (`title_id` integer PRIMARY KEY,`name` text NOT NULL)";

// Appends to its own copy, in the order the tables are made, because UserTables returns them by
// rowid and the comparison is by position.
std::vector<std::string> WithMapping(std::vector<std::string> tables) {
  tables.push_back(kMapping);
  tables.push_back(kStatuses);
  tables.push_back(kNames);
  return tables;
}

// The trace is expected with the placeholder left in, so the same text stands for every table
// probed. A list of expected statements thus shows when a probe runs, but not which name it asked
// for.
const std::string kTableExists = "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?";
const std::string kIndexExists = "SELECT count(*) FROM sqlite_master WHERE type='index' AND name=?";

// Leaves the file uncreated and the Manager to the tests, unlike StoreTest, so that each test can
// shape the file before the first open.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : file_(dir_.path() / "db.sqlite") {}

  // Opens a manager on the file, closes it again and returns what it ran.
  std::vector<std::string> OpenOnce() {
    Manager mgr(file_.string(), true, CapturingOptions(cap_));
    auto st = mgr.Open();
    EXPECT_TRUE(st) << st.error().message();
    // Closing comes before the statements are taken, so anything the close runs is part of the
    // result. Taking them also empties the capture, and the next call reports its own open alone.
    EXPECT_TRUE(mgr.Close());
    return cap_.TakeStatements();
  }

  // Reads the schema through a separate connection, so it shows what reached the file and not what
  // the manager believes. SQLite makes sqlite_sequence itself for AUTOINCREMENT columns, hence its
  // exclusion; indexes are left out by the type filter.
  std::vector<std::string> UserTables() {
    RawDb raw(file_);
    return raw.Rows(
        "SELECT sql FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence' "
        "ORDER BY rowid");
  }

  // Must stay ahead of file_: members are initialized in declaration order, and file_ is built
  // from the directory's path.
  TempDir dir_;
  std::filesystem::path file_;
  Capture cap_;
};

// Keeps the statements that alter schema or rows, in the order they ran. The match is on
// upper-case text at the very start, so probes such as \"SELECT count(*)\" fall away. No verb is a
// prefix of another, so a statement is added at most once.
std::vector<std::string> Changes(const std::vector<std::string>& statements) {
  std::vector<std::string> out;
  for (const auto& s : statements) {
    for (const char* verb : {"CREATE", "ALTER", "DROP", "INSERT", "UPDATE", "DELETE"}) {
      if (s.starts_with(verb)) out.push_back(s);
    }
  }
  return out;
}

TEST_F(ManagerTest, EmptyFileGetsTheFiveTablesInOrder) {
  std::ofstream(file_).close();  // zero bytes, as start-up leaves it
  const auto ran = OpenOnce();
  // The list grows to 22 entries: the version query, a probe and a CREATE for five tables (10),
  // two probes and a CREATE for the mapping (3), a pair each for statuses and names (4), and a
  // pair for each of two indexes (4).
  std::vector<std::string> want = {"select sqlite_version()"};
  for (const auto& create : kCreates) {
    want.push_back(kTableExists);
    want.push_back(create);
  }
  // The mapping, and the mapping of files from before that it would take in.
  want.push_back(kTableExists);
  want.push_back(kTableExists);
  want.push_back(kMapping);
  want.push_back(kTableExists);
  want.push_back(kStatuses);
  want.push_back(kTableExists);
  want.push_back(kNames);
  for (const auto& index : {kIndex, kChapterIndex}) {
    want.push_back(kIndexExists);
    want.push_back(index);
  }
  // The ping runs an empty statement, which SQLite does not trace.
  EXPECT_EQ(ran, want);
  EXPECT_EQ(UserTables(), WithMapping(kCreates));
}

TEST_F(ManagerTest, SecondOpenChangesNothing) {
  OpenOnce();
  const auto ran = OpenOnce();
  // Probes may run again on a complete file; what must not appear is any statement that changes
  // it.
  EXPECT_EQ(Changes(ran), std::vector<std::string>{});
  EXPECT_EQ(UserTables(), WithMapping(kCreates));
}

TEST_F(ManagerTest, MissingColumnIsAddedAndReadsEmpty) {
  {
    RawDb raw(file_);
    raw.Exec(
        "CREATE TABLE `manga_definitions` (`id` integer PRIMARY KEY AUTOINCREMENT,`title` "
        "text,`thumbnail` blob)");
    // This row predates the missing column, so after the ALTER its value there is NULL. The read
    // further down must turn that into an empty string instead of failing.
    raw.Exec("INSERT INTO manga_definitions (id, title) VALUES (12, 'solo-leveling')");
  }
  const auto changes = Changes(OpenOnce());
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes[0], "ALTER TABLE `manga_definitions` ADD `last_chapter_num` text");
  EXPECT_EQ(changes.size(), 10u)
      << "one ALTER, the four missing tables, the id mapping, the statuses, the names, two indexes";

  Manager mgr(file_.string(), true, CapturingOptions(cap_));
  ASSERT_TRUE(mgr.Open());
  MangaDefinition def;
  ASSERT_TRUE(FindFirst(mgr, def, {Condition::Key(int64_t{12})}));
  EXPECT_EQ(def.Title, "solo-leveling");
  EXPECT_EQ(def.LastChapterNum, "");
}

TEST_F(ManagerTest, PartialFileGetsMissingTablesRowsUntouched) {
  {
    RawDb raw(file_);
    raw.Exec(kCreates[0]);
    raw.Exec(kCreates[4]);
    // The values rely on the column order of the CREATE texts above. The blob starts with a zero
    // byte, which is why the check below reads it through hex().
    raw.Exec("INSERT INTO manga_definitions VALUES (7, 'a-title', x'0001', '105')");
    raw.Exec("INSERT INTO settings VALUES ('theme', 'dark', 'white')");
  }
  const auto changes = Changes(OpenOnce());
  EXPECT_EQ(changes, (std::vector<std::string>{kCreates[1], kCreates[2], kCreates[3], kMapping,
                                               kStatuses, kNames, kIndex, kChapterIndex}));
  RawDb raw(file_);
  EXPECT_EQ(raw.Rows("SELECT id, title, hex(thumbnail), last_chapter_num FROM manga_definitions"),
            std::vector<std::string>{"7|a-title|0001|105"});
  EXPECT_EQ(raw.Rows("SELECT * FROM settings"), std::vector<std::string>{"theme|dark|white"});
}

TEST_F(ManagerTest, WrongColumnTypeIsRebuiltKeepingRowsAndExtraColumns) {
  {
    RawDb raw(file_);
    raw.Exec(kCreates[0]);
    raw.Exec(kCreates[1]);
    // time_stamp_unix as text must become integer; `int` passes for user_id;
    // `note` is not ours and must survive.
    raw.Exec(
        "CREATE TABLE `mangas` (`id` integer PRIMARY KEY AUTOINCREMENT,`manga_definition_id` "
        "integer,`user_id` int,`time_stamp_unix` text,`note` text,CONSTRAINT "
        "`fk_mangas_definition` FOREIGN KEY (`manga_definition_id`) REFERENCES "
        "`manga_definitions`(`id`),CONSTRAINT `fk_mangas_user` FOREIGN KEY (`user_id`) "
        "REFERENCES `users`(`id`))");
    // Neither title 12 nor user 1 exists in this file, yet the row has to come through the
    // rebuild. The stamp goes in as text, and the copy into an integer column converts it, which
    // typeof() confirms below.
    raw.Exec("INSERT INTO mangas VALUES (3, 12, 1, '1700000000', 'keep me')");
  }
  const auto changes = Changes(OpenOnce());
  // The rows are copied before the old table is dropped, and the drop has to precede the rename
  // because the name must be free. The accepted `int` spelling, the extra column and both
  // constraints are carried into the temporary table; the one difference besides its name is the
  // type of time_stamp_unix.
  const std::vector<std::string> want_prefix = {
      "CREATE TABLE `mangas__temp` (`id` integer PRIMARY KEY AUTOINCREMENT,`manga_definition_id` "
      "integer,`user_id` int,`time_stamp_unix` integer,`note` text,CONSTRAINT "
      "`fk_mangas_definition` FOREIGN KEY (`manga_definition_id`) REFERENCES "
      "`manga_definitions`(`id`),CONSTRAINT `fk_mangas_user` FOREIGN KEY (`user_id`) "
      "REFERENCES `users`(`id`))",
      "INSERT INTO `mangas__temp`(`id`,`manga_definition_id`,`user_id`,`time_stamp_unix`,`note`) "
      "SELECT `id`,`manga_definition_id`,`user_id`,`time_stamp_unix`,`note` FROM `mangas`",
      "DROP TABLE `mangas`",
      "ALTER TABLE `mangas__temp` RENAME TO `mangas`",
  };
  ASSERT_GE(changes.size(), want_prefix.size());
  // Pins the first four changes alone; the tables this file lacks, the mapping and the indexes are
  // made after them.
  EXPECT_EQ(std::vector(changes.begin(), changes.begin() + 4), want_prefix);

  RawDb raw(file_);
  EXPECT_EQ(raw.Rows("SELECT id, manga_definition_id, user_id, time_stamp_unix, "
                     "typeof(time_stamp_unix), note FROM mangas"),
            std::vector<std::string>{"3|12|1|1700000000|integer|keep me"});
  // A third start finds nothing more to do.
  EXPECT_EQ(Changes(OpenOnce()), std::vector<std::string>{});
}

TEST_F(ManagerTest, MissingConstraintIsAddedByRebuild) {
  {
    RawDb raw(file_);
    for (int i = 0; i < 3; ++i) raw.Exec(kCreates[i]);
    raw.Exec(
        "CREATE TABLE chapters (id integer PRIMARY KEY AUTOINCREMENT, chapter_id integer, url "
        "text, name text, number text, time_stamp_unix integer, manga_id integer, user_id "
        "integer)");
    raw.Exec("INSERT INTO chapters VALUES (5, 99, '/title/1-a/99-ch_1', 'ch_1', '1', 10, 1, 1)");
  }
  const auto changes = Changes(OpenOnce());
  ASSERT_FALSE(changes.empty());
  // The three tables ahead of chapters are already right, so the rebuild is the first change.
  // Column definitions keep their unquoted spelling, while the added constraint is written in
  // backquotes at the end.
  EXPECT_EQ(changes[0],
            "CREATE TABLE `chapters__temp` (id integer PRIMARY KEY AUTOINCREMENT,chapter_id "
            "integer,url text,name text,number text,time_stamp_unix integer,manga_id "
            "integer,user_id integer,CONSTRAINT `fk_mangas_chapters` FOREIGN KEY (`manga_id`) "
            "REFERENCES `mangas`(`id`))");
  RawDb raw(file_);
  EXPECT_EQ(raw.Rows("SELECT * FROM chapters"),
            std::vector<std::string>{"5|99|/title/1-a/99-ch_1|ch_1|1|10|1|1"});
  EXPECT_EQ(Changes(OpenOnce()), std::vector<std::string>{});
}

// The menu reads the title rows and the chapter read last through their
// indexes. A rebuild of a table drops its index, so the open that rebuilds
// makes it again; a file whose indexes went missing while the reader runs
// is still read whole.
TEST_F(ManagerTest, IndexesOutliveARebuildAndTheirLossOnlySlowsReads) {
  {
    RawDb raw(file_);
    // The integer type of last_chapter_num is what forces the rebuild. The '105' inserted below is
    // stored as the number 105 and must read back as the text \"105\" once the column is text.
    raw.Exec(
        "CREATE TABLE `manga_definitions` (`id` integer PRIMARY KEY AUTOINCREMENT,`title` "
        "text,`thumbnail` blob,`last_chapter_num` integer)");
    // Put in place beforehand so that the rebuild has an index to lose; its reappearance among the
    // changes below shows that it was made again.
    raw.Exec(kIndex);
    raw.Exec(kCreates[2]);
    raw.Exec(kCreates[3]);
    raw.Exec("INSERT INTO manga_definitions VALUES (7, 'a-title', x'0001', '105')");
    raw.Exec("INSERT INTO mangas VALUES (1, 7, 1, 1700000000)");
    // Read last: the greatest time stamp, and of two in one second the later row.
    raw.Exec(
        "INSERT INTO chapters VALUES (1, 70, '/title/7-a-title/70-ch_1', 'ch_1', '1', 50, 7, 1)");
    raw.Exec(
        "INSERT INTO chapters VALUES (2, 72, '/title/7-a-title/72-ch_3', 'ch_3', '3', 60, 7, 1)");
    raw.Exec(
        "INSERT INTO chapters VALUES (3, 71, '/title/7-a-title/71-ch_2', 'ch_2', '2', 60, 7, 1)");
    // Another reader's row with the greatest stamp, 99: it would win if a query forgot to filter
    // by user. For user 1, rows 2 and 3 tie at 60 and row 3 wins by its id, although its
    // chapter_id 71 is below 72. The chapters carry 7, the title's id, in manga_id, not the mangas
    // row's id 1.
    raw.Exec(
        "INSERT INTO chapters VALUES (4, 90, '/title/7-a-title/90-ch_9', 'ch_9', '9', 99, 7, 2)");
  }
  const auto changes = Changes(OpenOnce());
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(std::vector(changes.end() - 2, changes.end()),
            (std::vector<std::string>{kIndex, kChapterIndex}));

  Manager mgr(file_.string(), true, CapturingOptions(cap_));
  ASSERT_TRUE(mgr.Open());
  // The pass without indexes has to come second, since nothing restores them. They are dropped by
  // another connection while mgr stays open, so the same manager must answer alike before and
  // after.
  for (bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "indexes dropped" : "indexes present");
    if (dropped) {
      RawDb raw(file_);
      raw.Exec("DROP INDEX `manga_definitions_without_thumbnail`");
      raw.Exec("DROP INDEX `chapters_by_reader`");
    }
    std::vector<Manga> loaded, library;
    ASSERT_TRUE(FindAll(mgr, loaded, {{"user_id = ?", {int64_t{1}}}},
                        {Association::DefinitionWithoutThumbnail, Association::LatestReadChapter}));
    ASSERT_TRUE(FindLibrary(mgr, 1, library));
    // Both ways of loading must give the same record. The thumbnail is nullopt although the row
    // stores one, because neither read fetches it.
    for (const auto& mangas : {loaded, library}) {
      ASSERT_EQ(mangas.size(), 1u);
      EXPECT_EQ(mangas[0].Id, 1);
      EXPECT_EQ(mangas[0].TimeStampUnix, 1700000000);
      EXPECT_EQ(mangas[0].Definition, (MangaDefinition{7, "a-title", std::nullopt, "105"}));
      ASSERT_EQ(mangas[0].Chapters.size(), 1u);
      EXPECT_EQ(mangas[0].Chapters[0],
                (Chapter{3, 71, "/title/7-a-title/71-ch_2", "ch_2", "2", 60, 7, 1}));
    }
    // Every chapter this user read of the title, none of the other user's.
    std::vector<Manga> with_read;
    ASSERT_TRUE(FindLibraryWithReadChapters(mgr, 1, with_read));
    ASSERT_EQ(with_read.size(), 1u);
    EXPECT_EQ(with_read[0].Id, 1);
    EXPECT_EQ(with_read[0].TimeStampUnix, 1700000000);
    EXPECT_EQ(with_read[0].Definition, (MangaDefinition{7, "a-title", std::nullopt, "105"}));
    std::vector<int64_t> keys;
    for (const auto& c : with_read[0].Chapters) keys.push_back(c.Id);
    // Sorted here so that the check does not depend on the order in which the chapters are
    // returned.
    std::ranges::sort(keys);
    EXPECT_EQ(keys, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(with_read[0].GetLatestChapter()->Id, 3);
  }
  // A title row gone and a title never read: the record alone, as FindAll
  // leaves it.
  RawDb(file_).Exec("INSERT INTO mangas VALUES (2, 8, 1, 1700000001)");
  std::vector<Manga> library;
  ASSERT_TRUE(FindLibrary(mgr, 1, library));
  ASSERT_EQ(library.size(), 2u);
  EXPECT_EQ(library[1].Definition, MangaDefinition{});
  EXPECT_TRUE(library[1].Chapters.empty());
  std::vector<Manga> with_read;
  ASSERT_TRUE(FindLibraryWithReadChapters(mgr, 1, with_read));
  ASSERT_EQ(with_read.size(), 2u);
  EXPECT_EQ(with_read[0].Chapters.size(), 3u);
  EXPECT_EQ(with_read[1].Id, 2);
  EXPECT_EQ(with_read[1].Definition, MangaDefinition{});
  EXPECT_TRUE(with_read[1].Chapters.empty());
  EXPECT_TRUE(mgr.Close());
}

TEST_F(ManagerTest, ConstraintNameIsFoundInAnyQuoting) {
  for (const char* quoted : {"fk_mangas_chapters", "\"fk_mangas_chapters\"", "[fk_mangas_chapters]",
                             "`fk_mangas_chapters`"}) {
    SCOPED_TRACE(quoted);
    // Every round starts from no file, as the tables of the previous quoting would make the CREATE
    // statements fail. On the first round there is nothing to remove, which is not an error.
    std::filesystem::remove(file_);
    {
      RawDb raw(file_);
      // Leaves out entry 3, chapters, which is written by hand below with the quoting under test.
      // If the name were not recognized, a rebuild through a temporary table would show up among
      // the changes.
      for (int i : {0, 1, 2, 4}) raw.Exec(kCreates[i]);
      raw.Exec(
          std::string("CREATE TABLE chapters (id integer PRIMARY KEY AUTOINCREMENT, chapter_id "
                      "integer, url text, name text, number text, time_stamp_unix integer, "
                      "manga_id integer, user_id integer, constraint ") +
          quoted + " FOREIGN KEY (manga_id) REFERENCES mangas(id))");
    }
    // The five tables stay as they are; only the id mapping and the indexes are new.
    EXPECT_EQ(Changes(OpenOnce()),
              (std::vector<std::string>{kMapping, kStatuses, kNames, kIndex, kChapterIndex}));
  }
}

TEST_F(ManagerTest, UnusablePathFailsWithTheInitLine) {
  StoreOptions opts = CapturingOptions(cap_);
  // Fixes the clock at the epoch so that the date in the log entry can be computed below; it is
  // formatted in local time, so the expected text follows the machine's time zone.
  opts.wall_clock = [] { return std::chrono::system_clock::from_time_t(0); };
  Manager mgr((dir_.path() / "missing" / "db.sqlite").string(), true, std::move(opts));
  // The log entry names the line that called Open, so this declaration must sit directly above
  // that call. Even a comment or blank line between the two would make the expected number wrong.
  const int line = __LINE__ + 1;
  auto st = mgr.Open();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unable to open database file");
  EXPECT_EQ(mgr.Db(), nullptr);

  std::tm tm{};
  std::time_t zero = 0;
  localtime_r(&zero, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &tm);
  // Compares the whole log, so the failed open must write exactly this one entry, including its
  // leading CRLF and the colour escape codes.
  EXPECT_EQ(cap_.TakeLog(), std::string("\r\n") + date + " \33[35m" + __FILE__ + ":" +
                                std::to_string(line) +
                                "\n\33[0m\33[31m[error] \33[0mfailed to initialize database, got "
                                "error unable to open database file\n");
}

TEST_F(ManagerTest, FileThatIsNotADatabaseFailsToOpen) {
  // Setting up the connection (its pragmas) already reads the header.
  std::ofstream(file_) << std::string(4096, 'x');
  // Unlike the zero-byte file of the first test, which SQLite takes for an empty database, these
  // 4096 bytes lack the header it expects, so the open has to fail and leave no pool behind.
  Manager mgr(file_.string(), true, CapturingOptions(cap_));
  auto st = mgr.Open();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "file is not a database");
  const std::string log = cap_.TakeLog();
  EXPECT_NE(log.find("failed to initialize database, got error file is not a database"),
            std::string::npos)
      << log;
  EXPECT_EQ(mgr.Db(), nullptr);
  EXPECT_EQ(std::string(4096, 'x'), [&] {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }()) << "the file is left as it was";
}

TEST_F(ManagerTest, CloseClearsDbAndStopsTheStore) {
  Manager mgr(file_.string(), true, CapturingOptions(cap_));
  ASSERT_TRUE(mgr.Open());
  EXPECT_FALSE(mgr.Open()) << "a second open is refused";
  // Taken before the close to show that a caller still holding the pool can call it afterwards,
  // but gets an error instead of a connection.
  auto pool = mgr.Db();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(mgr.Close());
  EXPECT_EQ(mgr.Db(), nullptr);
  EXPECT_FALSE(pool->Acquire());
  Setting s{"theme", "dark", "dark"};
  // A store call made through the closed manager must return an error that the caller can read,
  // and a second Close is refused in the same way as the second Open.
  auto st = SaveRecord(mgr, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sql: database is closed");
  EXPECT_FALSE(mgr.Close());
}

TEST_F(ManagerTest, ConnectionInUseDuringCloseIsClosedWhenReturned) {
  Manager mgr(file_.string(), true, CapturingOptions(cap_));
  ASSERT_TRUE(mgr.Open());
  // Declared after mgr, so the lease ends first when the test returns. Close must succeed without
  // waiting for it, since the same thread holds it and would otherwise never get further.
  auto lease = mgr.Db()->Acquire();
  ASSERT_TRUE(lease);
  ASSERT_TRUE(mgr.Close());
  // The lease still works until it ends.
  EXPECT_TRUE(ExecPlain(lease->handle(), "SELECT 1"));
}

}  // namespace
}  // namespace inkloom::database::testing
