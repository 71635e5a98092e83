/*
 * Pins down the record store: the exact SQL each operation sends, the rows it leaves behind, and
 * the text it logs. A table of cases compares captured statements word for word, the
 * StoreBehaviour tests check results through a second connection, and the log tests replace the
 * clocks so that times in the output are predictable. Saving a record first takes care of the
 * title and user it belongs to, then writes its own row, then its chapters, all in one
 * transaction. The last test runs saves and reads from several threads on one shared manager.
 */
#include "database/store.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "database/log.h"
#include "harness.h"

namespace inkloom::database::testing {
namespace {

// Values are bound as parameters and appear as ?, so these texts stay the same whatever a record
// holds. The key comes last because it belongs to the WHERE clause.
const std::string kUpdateTitle =
    "UPDATE `manga_definitions` SET `title`=?,`thumbnail`=?,`last_chapter_num`=? WHERE `id` = ?";
const std::string kUpsertTitle =
    "INSERT INTO `manga_definitions` (`title`,`thumbnail`,`last_chapter_num`,`id`) VALUES "
    "(?,?,?,?) ON CONFLICT (`id`) DO UPDATE SET "
    "`title`=`excluded`.`title`,`thumbnail`=`excluded`.`thumbnail`,`last_chapter_num`=`"
    "excluded`.`last_chapter_num` RETURNING `id`";
// Used for the title a reading record belongs to. On a conflict it neither changes the row nor
// returns one, which is why saving a record cannot overwrite a title.
const std::string kTitleIfNew =
    "INSERT INTO `manga_definitions` (`title`,`thumbnail`,`last_chapter_num`,`id`) VALUES "
    "(?,?,?,?) ON CONFLICT DO NOTHING RETURNING `id`";
const std::string kUserIfNew =
    "INSERT INTO `users` (`display_name`,`login_name`,`pwd_hash`,`salt`,`id`) VALUES (?,?,?,?,?) "
    "ON CONFLICT DO NOTHING RETURNING `id`";
const std::string kInsertUser =
    "INSERT INTO `users` (`display_name`,`login_name`,`pwd_hash`,`salt`,`id`) VALUES (?,?,?,?,?) "
    "RETURNING `id`";
const std::string kInsertManga =
    "INSERT INTO `mangas` (`manga_definition_id`,`user_id`,`time_stamp_unix`) VALUES (?,?,?) "
    "RETURNING `id`";
const std::string kUpdateManga =
    "UPDATE `mangas` SET `manga_definition_id`=?,`user_id`=?,`time_stamp_unix`=? WHERE `id` = ?";
const std::string kUpdateSetting = "UPDATE `settings` SET `value`=?,`default`=? WHERE `name` = ?";
// The key of a setting is its name, already known to the caller, so unlike the tables with an `id`
// nothing is returned.
const std::string kUpsertSetting =
    "INSERT INTO `settings` (`name`,`value`,`default`) VALUES (?,?,?) ON CONFLICT (`name`) DO "
    "UPDATE SET `value`=`excluded`.`value`,`default`=`excluded`.`default`";
const std::string kInsertSetting =
    "INSERT INTO `settings` (`name`,`value`,`default`) VALUES (?,?,?)";

User LocalUser() { return User{1, "Local", "local", std::nullopt, std::nullopt}; }

// The default has no thumbnail and no last chapter, so comparing with Title(12) also checks that
// both are absent.
MangaDefinition Title(int64_t id, std::string slug = "solo-leveling") {
  return MangaDefinition{id, std::move(slug), std::nullopt, ""};
}

// The leading 0 is the row key, left for the database to choose; chapter_id is the site's number.
// Read(500, 12, 1) gives the URL "/title/12-t/500-ch_1", the stamp 1 and user 1.
Chapter Read(int64_t chapter_id, int64_t title_id, int64_t at, int64_t user = 1) {
  return Chapter{0,        chapter_id, fmt::format("/title/{}-t/{}-ch_1", title_id, chapter_id),
                 "ch_1",   "1",        at,
                 title_id, user};
}

// The assertion leaves only this helper, so after a failure the calling lambda or test goes on to
// its next step.
void Ok(const Status& st) { ASSERT_TRUE(st) << st.error().message(); }

// One case: `setup` runs first (not captured), then `act`, whose statements
// (pragmas left out) must be `want`.
struct StatementCase {
  std::string name;
  // Runs on a fresh database, so the first row it inserts into a table gets key 1. Some cases rely
  // on that number.
  std::function<void(Manager&)> setup;
  std::function<void(Manager&)> act;
  // Compared in order and in full, so an extra, missing or reordered statement fails the case.
  std::vector<std::string> want;
};

TEST(StoreStatements, EachOperationSendsExactlyItsStatements) {
  const std::vector<StatementCase> cases = {
      {"title with a key not yet stored: UPDATE changing nothing, then the upsert",
       [](Manager&) {},
       [](Manager& m) {
         // The key is given, so the store first assumes the row exists. The UPDATE matches no row
         // and commits, and only then does a second transaction send the upsert.
         auto t = Title(12);
         Ok(SaveRecord(m, t));
       },
       {"BEGIN", kUpdateTitle, "COMMIT", "BEGIN", kUpsertTitle, "COMMIT"}},
      {"title saved again: UPDATE only",
       [](Manager& m) {
         auto t = Title(12);
         Ok(SaveRecord(m, t));
       },
       [](Manager& m) {
         auto t = Title(12);
         t.LastChapterNum = "105";
         Ok(SaveRecord(m, t));
       },
       {"BEGIN", kUpdateTitle, "COMMIT"}},
      {"new reading record for user 1 on an empty users table",
       [](Manager&) {},
       [](Manager& m) {
         // Id is left at 0, which makes the save an insert. The title and user go first, then the
         // record, whose new key comes back through RETURNING into r.Id.
         Manga r{.MangaDefinitionId = 12,
                 .Definition = Title(12),
                 .UserId = 1,
                 .User = LocalUser(),
                 .TimeStampUnix = 1700000000};
         Ok(SaveRecord(m, r));
         EXPECT_GT(r.Id, 0);
       },
       {"BEGIN", kTitleIfNew, kUserIfNew, kInsertManga, "COMMIT"}},
      {"existing reading record: belongs-to inserts that do nothing, then its UPDATE",
       [](Manager& m) {
         Manga r{
             .MangaDefinitionId = 12, .Definition = Title(12), .UserId = 1, .User = LocalUser()};
         Ok(SaveRecord(m, r));
       },
       [](Manager& m) {
         Manga r;
         // FindFirst loads no associations, so the title and user have to be set by hand below
         // before the save can send their inserts.
         Ok(FindFirst(m, r, {{"user_id = ?", {int64_t{1}}}}));
         r.Definition = Title(12);
         // The changed cover is not stored: the title insert does nothing when the row exists, and
         // no UPDATE of the title is expected.
         r.Definition.Thumbnail = "new cover";
         r.User = LocalUser();
         Ok(SaveRecord(m, r));
       },
       {"SELECT * FROM `mangas` WHERE user_id = ? ORDER BY `mangas`.`id` LIMIT 1", "BEGIN",
        kTitleIfNew, kUserIfNew, kUpdateManga, "COMMIT"}},
      {"reading record with chapters, new and known, deduplicated",
       [](Manager& m) {
         // The first chapter in an empty database gets key 1, the value set by hand on two of the
         // entries below.
         auto c = Read(500, 12, 1);
         Ok(InsertRecord(m, c));
       },
       [](Manager& m) {
         // Neither Definition nor User is set, so no title or user insert appears among the
         // expected statements.
         Manga r{.MangaDefinitionId = 12, .UserId = 1};
         Ok(InsertRecord(m, r));
         // Three entries but two distinct rows: the last two both carry key 1 and are sent once,
         // hence two groups of placeholders in the expected insert.
         r.Chapters = {Read(501, 12, 2), Read(500, 12, 1), Read(500, 12, 1)};
         r.Chapters[1].Id = 1;
         r.Chapters[2].Id = 1;
         Ok(SaveRecord(m, r));
         // The insert updates `manga_id` on a conflict instead of doing nothing, so RETURNING
         // yields a key for known chapters as well as for the new one.
         EXPECT_GT(r.Chapters[0].Id, 1);
       },
       {"BEGIN", kInsertManga, "COMMIT", "BEGIN", kUpdateManga,
        "INSERT INTO `chapters` "
        "(`chapter_id`,`url`,`name`,`number`,`time_stamp_unix`,`manga_id`,`user_id`,`id`) VALUES "
        "(?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?) ON CONFLICT (`id`) DO UPDATE SET "
        "`manga_id`=`excluded`.`manga_id` RETURNING `id`",
        "COMMIT"}},
      {"new setting: UPDATE changing nothing, then the upsert",
       [](Manager&) {},
       [](Manager& m) {
         Setting s{"theme", "dark", "dark"};
         Ok(SaveRecord(m, s));
       },
       {"BEGIN", kUpdateSetting, "COMMIT", "BEGIN", kUpsertSetting, "COMMIT"}},
      {"known setting: UPDATE only",
       [](Manager& m) {
         Setting s{"theme", "dark", "dark"};
         Ok(SaveRecord(m, s));
       },
       [](Manager& m) {
         Setting s{"theme", "white", "dark"};
         Ok(SaveRecord(m, s));
       },
       {"BEGIN", kUpdateSetting, "COMMIT"}},
      {"setting with an empty name, twice: the second fails on the key",
       [](Manager&) {},
       [](Manager& m) {
         Setting s{"", "a", "a"};
         Ok(SaveRecord(m, s));
         // No UPDATE is tried before either insert, so the second save cannot replace the first
         // row and runs into the unique key instead.
         Setting again{"", "b", "b"};
         auto st = SaveRecord(m, again);
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error().message(), "UNIQUE constraint failed: settings.name");
       },
       {"BEGIN", kInsertSetting, "COMMIT", "BEGIN", kInsertSetting, "ROLLBACK"}},
      {"user 1 inserted twice: the second fails on the key",
       [](Manager& m) {
         auto u = LocalUser();
         Ok(InsertRecord(m, u));
       },
       [](Manager& m) {
         // InsertRecord never falls back to an update, so a taken key is an error and the
         // transaction ends with ROLLBACK.
         User u{1, "Other", "other", "hash", "salt"};
         auto st = InsertRecord(m, u);
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error().message(), "UNIQUE constraint failed: users.id");
       },
       {"BEGIN", kInsertUser, "ROLLBACK"}},
      {"UpdateColumn with an empty key runs nothing",
       [](Manager&) {},
       [](Manager& m) {
         Setting s;
         // The refusal comes before BEGIN, so the expected list is empty. Without a key in the
         // WHERE clause the update would not be tied to one row.
         auto st = UpdateColumn(m, s, "value", std::string("dark"));
         ASSERT_FALSE(st);
         EXPECT_TRUE(st.error().Is(kMissingWhereConditions));
         EXPECT_EQ(st.error().message(), "WHERE conditions required");
       },
       {}},
      {"UpdateColumn of a setting's value",
       [](Manager&) {},
       [](Manager& m) {
         Setting s{"order", "title", "title"};
         // No such setting is stored, so the UPDATE changes nothing, yet the call succeeds and the
         // record in memory takes the new value.
         Ok(UpdateColumn(m, s, "value", std::string("chapter")));
         EXPECT_EQ(s.Value, "chapter");
       },
       {"BEGIN", "UPDATE `settings` SET `value`=? WHERE `name` = ?", "COMMIT"}},
      {"DeleteByKey of a reading record",
       [](Manager&) {},
       [](Manager& m) { Ok(DeleteByKey<Manga>(m, int64_t{3})); },
       {"BEGIN", "DELETE FROM `mangas` WHERE `mangas`.`id` = ?", "COMMIT"}},
      {"FindFirst by key and by two conditions",
       [](Manager&) {},
       [](Manager& m) {
         MangaDefinition d;
         // The lookups in this case find nothing and return a failure; what counts is the text
         // sent. A condition's text goes into the query as written, while Condition::Key adds the
         // table and key column itself.
         EXPECT_FALSE(FindFirst(m, d, {Condition::Key(int64_t{12})}));
         Manga r;
         EXPECT_FALSE(FindFirst(m, r, {{"user_id = ?", {int64_t{1}}}, Condition::Key(int64_t{3})}));
         Chapter c;
         EXPECT_FALSE(
             FindFirst(m, c, {{"user_id = ?", {int64_t{1}}}, {"chapter_id = ?", {int64_t{9}}}}));
       },
       {"SELECT * FROM `manga_definitions` WHERE `manga_definitions`.`id` = ? ORDER BY "
        "`manga_definitions`.`id` LIMIT 1",
        "SELECT * FROM `mangas` WHERE user_id = ? AND `mangas`.`id` = ? ORDER BY `mangas`.`id` "
        "LIMIT 1",
        "SELECT * FROM `chapters` WHERE user_id = ? AND chapter_id = ? ORDER BY `chapters`.`id` "
        "LIMIT 1"}},
      {"FindAll with no rows runs no association query",
       [](Manager&) {},
       [](Manager& m) {
         std::vector<Manga> all;
         // With no records there are no keys to ask for, so the two requested associations cost no
         // query.
         Ok(FindAll(m, all, {{"user_id = ?", {int64_t{1}}}},
                    {Association::Chapters, Association::Definition}));
         EXPECT_TRUE(all.empty());
         std::vector<Setting> settings;
         Ok(FindAll(m, settings, {}));
       },
       {"SELECT * FROM `mangas` WHERE user_id = ?", "SELECT * FROM `settings`"}},
      {"FindAll with one record: = ?",
       [](Manager& m) {
         Manga r{.MangaDefinitionId = 12, .UserId = 1};
         Ok(InsertRecord(m, r));
       },
       [](Manager& m) {
         std::vector<Manga> all;
         // The association queries run in the order listed here. Chapters matches on the record's
         // own key, ReadChapters on its user and title.
         Ok(FindAll(m, all, {{"user_id = ?", {int64_t{1}}}},
                    {Association::Chapters, Association::Definition, Association::ReadChapters}));
       },
       {"SELECT * FROM `mangas` WHERE user_id = ?",
        "SELECT * FROM `chapters` WHERE `chapters`.`manga_id` = ?",
        "SELECT * FROM `manga_definitions` WHERE `manga_definitions`.`id` = ?",
        "SELECT * FROM `chapters` WHERE `chapters`.`user_id` = ? AND `chapters`.`manga_id` = ?"}},
      {"FindAll with several records: IN lists of the distinct keys",
       [](Manager& m) {
         // Creates records 1, 2 and 3. Loading by record key then needs three placeholders, while
         // the titles 12, 12 and 40 shrink to two.
         for (int64_t def : {12, 12, 40}) {
           Manga r{.MangaDefinitionId = def, .UserId = 1};
           Ok(InsertRecord(m, r));
         }
       },
       [](Manager& m) {
         std::vector<Manga> all;
         Ok(FindAll(m, all, {{"user_id = ?", {int64_t{1}}}},
                    {Association::Chapters, Association::Definition, Association::ReadChapters}));
       },
       {"SELECT * FROM `mangas` WHERE user_id = ?",
        "SELECT * FROM `chapters` WHERE `chapters`.`manga_id` IN (?,?,?)",
        "SELECT * FROM `manga_definitions` WHERE `manga_definitions`.`id` IN (?,?)",
        "SELECT * FROM `chapters` WHERE `chapters`.`user_id` = ? AND `chapters`.`manga_id` IN "
        "(?,?)"}},
      {"ReadChapters over records of two users: one group per user",
       [](Manager& m) {
         // User 1 has titles 12 and 40, user 2 only title 12. One IN list for users and one for
         // titles would also pair user 2 with title 40, so each user gets a group of its own.
         for (auto [user, def] : {std::pair<int64_t, int64_t>{1, 12}, {2, 12}, {1, 40}}) {
           Manga r{.MangaDefinitionId = def, .UserId = user};
           Ok(InsertRecord(m, r));
         }
       },
       [](Manager& m) {
         std::vector<Manga> all;
         Ok(FindAll(m, all, {}, {Association::ReadChapters}));
       },
       {"SELECT * FROM `mangas`",
        "SELECT * FROM `chapters` WHERE (`chapters`.`user_id` = ? AND `chapters`.`manga_id` IN "
        "(?,?)) OR (`chapters`.`user_id` = ? AND `chapters`.`manga_id` = ?)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager is declared last and so destroyed first, while the capture it reports to and the
    // directory holding its file still exist.
    TempDir dir;
    Capture cap;
    Manager mgr((dir.path() / "db.sqlite").string(), true, CapturingOptions(cap));
    Ok(mgr.Open());
    c.setup(mgr);
    // Drops what opening the database and the setup have sent, so only the statements of act are
    // compared.
    cap.TakeStatements();
    c.act(mgr);
    EXPECT_EQ(cap.TakeStatements(), c.want);
  }
}

class StoreBehaviour : public StoreTest {};

TEST_F(StoreBehaviour, SavingAReadingRecordNeverChangesItsTitleOrUserRow) {
  auto title = Title(12);
  title.Thumbnail = "old cover";
  Ok(SaveRecord(mgr_, title));
  auto user = LocalUser();
  Ok(InsertRecord(mgr_, user));

  // Carries the same keys as the stored title and user but different contents, so any write to
  // those rows would show.
  Manga r{.MangaDefinitionId = 12,
          .Definition = Title(12, "renamed"),
          .UserId = 1,
          .User = User{1, "Changed", "changed", {}, {}}};
  r.Definition.Thumbnail = "new cover";
  // The first save fills in r.Id, which turns the second save of the same object into an update.
  // Both paths must leave the title and user alone.
  Ok(SaveRecord(mgr_, r));  // insert
  Ok(SaveRecord(mgr_, r));  // update

  RawDb raw(file_);
  EXPECT_EQ(raw.Rows("SELECT id, title, thumbnail FROM manga_definitions"),
            std::vector<std::string>{"12|solo-leveling|old cover"});
  EXPECT_EQ(raw.Rows("SELECT id, display_name FROM users"), std::vector<std::string>{"1|Local"});
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM mangas"), std::vector<std::string>{"1"});
}

TEST_F(StoreBehaviour, NewReadingRecordCreatesItsUserAndGetsAFreshKey) {
  Manga first{.MangaDefinitionId = 40, .UserId = 1};
  Ok(InsertRecord(mgr_, first));
  // Uses up a key and removes its row again, leaving the table empty. A count based on the
  // remaining rows would then hand out the same key once more.
  Ok(DeleteByKey<Manga>(mgr_, first.Id));
  Manga r{.MangaDefinitionId = 12,
          .Definition = Title(12),
          .UserId = 1,
          .User = LocalUser(),
          .TimeStampUnix = 1700000000};
  Ok(SaveRecord(mgr_, r));
  EXPECT_EQ(r.Id, first.Id + 1) << "a deleted key is never handed out again";
  RawDb raw(file_);
  EXPECT_EQ(raw.Rows("SELECT id, display_name, login_name, pwd_hash, salt FROM users"),
            std::vector<std::string>{"1|Local|local|NULL|NULL"});
  EXPECT_EQ(raw.Rows("SELECT manga_definition_id, user_id, time_stamp_unix FROM mangas"),
            std::vector<std::string>{"12|1|1700000000"});
}

TEST_F(StoreBehaviour, SaveWritesEveryColumnAnAbsentThumbnailBecomesNull) {
  auto t = Title(12);
  t.Thumbnail = "cover";
  t.LastChapterNum = "105";
  Ok(SaveRecord(mgr_, t));
  // A save writes the whole record, not only the fields that were set: the missing thumbnail
  // replaces "cover" with NULL and the empty last chapter replaces "105".
  auto bare = Title(12);
  Ok(SaveRecord(mgr_, bare));
  RawDb raw(file_);
  EXPECT_EQ(raw.Rows("SELECT title, thumbnail, last_chapter_num FROM manga_definitions"),
            std::vector<std::string>{"solo-leveling|NULL|"});
}

TEST_F(StoreBehaviour, FailedInsertLeavesTheRowAndIsLogged) {
  auto u = LocalUser();
  Ok(InsertRecord(mgr_, u));
  // Drops the log of the successful insert, so what follows belongs to the failing one.
  cap_.TakeLog();
  User other{1, "Other", "other", {}, {}};
  ASSERT_FALSE(InsertRecord(mgr_, other));
  const std::string log = cap_.TakeLog();
  EXPECT_NE(log.find("UNIQUE constraint failed: users.id"), std::string::npos) << log;
  // The log shows the statement with its values written in, and the two absent optionals, password
  // hash and salt, appear as \"\" and not as NULL.
  EXPECT_NE(log.find("VALUES (\"Other\",\"other\",\"\",\"\",1) RETURNING `id`"), std::string::npos)
      << log;
  User stored;
  Ok(FindFirst(mgr_, stored, {Condition::Key(int64_t{1})}));
  // The refused insert must not have touched the row that already held the key.
  EXPECT_EQ(stored, LocalUser());
}

TEST_F(StoreBehaviour, FailedWriteRollsBackItsAssociationInserts) {
  // The main insert fails on a taken key after the title and user inserts
  // succeeded; neither may stay.
  Manga taken{.MangaDefinitionId = 1, .UserId = 1};
  Ok(InsertRecord(mgr_, taken));
  // A key set by hand makes the record's own insert fail, after the inserts for its title and user
  // have gone through.
  Manga clash{.Id = taken.Id,
              .MangaDefinitionId = 12,
              .Definition = Title(12),
              .UserId = 1,
              .User = LocalUser()};
  ASSERT_FALSE(InsertRecord(mgr_, clash));
  RawDb raw(file_);
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM manga_definitions"), std::vector<std::string>{"0"});
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM users"), std::vector<std::string>{"0"});
}

TEST_F(StoreBehaviour, FindFirstTakesTheSmallerKeyAndLoadsNoAssociations) {
  // The record with the later stamp is inserted first and gets key 1, so choosing by time or by
  // latest insert would return a different record.
  for (int64_t at : {30, 10}) {
    Manga r{.MangaDefinitionId = 12, .Definition = Title(12), .UserId = 1, .TimeStampUnix = at};
    Ok(InsertRecord(mgr_, r));
  }
  Manga found;
  Ok(FindFirst(mgr_, found,
               {{"user_id = ?", {int64_t{1}}}, {"manga_definition_id = ?", {int64_t{12}}}}));
  EXPECT_EQ(found.Id, 1);
  EXPECT_EQ(found.TimeStampUnix, 30);
  // The title row exists, but FindFirst takes no associations, so the field keeps its default
  // value.
  EXPECT_EQ(found.Definition, MangaDefinition{});
  EXPECT_TRUE(found.Chapters.empty());
}

TEST_F(StoreBehaviour, FindFirstMissLeavesTheRecordAlone) {
  Setting s{"kept", "v", "d"};
  // Callers can fill a record with defaults before the lookup and use it as it is after a miss,
  // because nothing is written into it.
  auto st = FindFirst(mgr_, s, {{"name = ?", {std::string("nope")}}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kRecordNotFound));
  EXPECT_EQ(s, (Setting{"kept", "v", "d"}));
}

TEST_F(StoreBehaviour, DeleteLeavesChaptersAndTitle) {
  Manga r{.MangaDefinitionId = 12,
          .Definition = Title(12),
          .UserId = 1,
          .Chapters = {Read(500, 12, 1)}};
  Ok(InsertRecord(mgr_, r));
  Ok(DeleteByKey<Manga>(mgr_, r.Id));
  // Deleting a key without a row is a success too.
  Ok(DeleteByKey<Manga>(mgr_, int64_t{999}));
  RawDb raw(file_);
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM mangas"), std::vector<std::string>{"0"});
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM manga_definitions"), std::vector<std::string>{"1"});
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM chapters"), std::vector<std::string>{"1"});
}

TEST_F(StoreBehaviour, AssociationsGiveEachRecordOnlyItsRows) {
  // Records 1 and 2 read titles 12 and 40; chapters are stored the way the
  // reading flow writes them: manga_id is the title id.
  Manga a{.MangaDefinitionId = 12, .Definition = Title(12), .UserId = 1};
  Manga b{.MangaDefinitionId = 40, .Definition = Title(40, "other"), .UserId = 1};
  Manga c{.MangaDefinitionId = 77, .UserId = 2};  // another user's, title row missing
  Ok(InsertRecord(mgr_, a));
  Ok(InsertRecord(mgr_, b));
  Ok(InsertRecord(mgr_, c));
  // The traps are chapter 4, user 2's and newer than all others of title 12, and chapter 5, whose
  // manga_id 1 equals the key of the first record but no title read here.
  for (auto ch : {Read(1, 12, 100), Read(2, 12, 300), Read(3, 40, 200), Read(4, 12, 400, 2),
                  Read(5, 1, 50), Read(6, 77, 10, 2)}) {
    Ok(InsertRecord(mgr_, ch));
  }

  std::vector<Manga> all;
  Ok(FindAll(mgr_, all, {{"user_id = ?", {int64_t{1}}}},
             {Association::ReadChapters, Association::Definition}));
  ASSERT_EQ(all.size(), 2u);
  auto ids = [](const Manga& m) {
    std::vector<int64_t> out;
    for (const auto& ch : m.Chapters) out.push_back(ch.ChapterId);
    return out;
  };
  EXPECT_EQ(ids(all[0]), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ids(all[1]), (std::vector<int64_t>{3}));
  EXPECT_EQ(all[0].Definition, Title(12));
  EXPECT_EQ(all[1].Definition.Title, "other");
  ASSERT_NE(all[0].GetLatestChapter(), nullptr);
  // Chapter 2 with stamp 300 is the latest of user 1. If chapter 4 with stamp 400 leaked in from
  // user 2, it would win here.
  EXPECT_EQ(all[0].GetLatestChapter()->ChapterId, 2);

  // The key-matched association: only rows whose manga_id is the record's own key.
  std::vector<Manga> keyed;
  // Chapters compares manga_id with the record key, so record 1 gets chapter 5 and not the
  // chapters of its title 12.
  Ok(FindAll(mgr_, keyed, {}, {Association::Chapters, Association::Definition}));
  ASSERT_EQ(keyed.size(), 3u);
  EXPECT_EQ(ids(keyed[0]), (std::vector<int64_t>{5}));
  EXPECT_TRUE(keyed[1].Chapters.empty());
  EXPECT_EQ(keyed[2].Definition, MangaDefinition{}) << "missing title row";

  std::vector<Manga> everyone;
  Ok(FindAll(mgr_, everyone, {}, {Association::ReadChapters}));
  // The records come in key order, so index 2 is user 2's record of title 77. Its only chapter is
  // 6, as chapter 4 is of title 12.
  ASSERT_EQ(everyone.size(), 3u);
  EXPECT_EQ(ids(everyone[0]), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ids(everyone[2]), (std::vector<int64_t>{6})) << "user 2's chapter of title 77";
}

TEST(LatestChapter, GreatestTimeThenGreatestKey) {
  Manga m;
  EXPECT_EQ(m.GetLatestChapter(), nullptr);
  // Two chapters share the greatest stamp 90. The one with key 3 stands before the one with key 2,
  // so neither list order nor the last match decides, only the key.
  m.Chapters = {Chapter{.Id = 1, .TimeStampUnix = 50}, Chapter{.Id = 3, .TimeStampUnix = 90},
                Chapter{.Id = 2, .TimeStampUnix = 90}, Chapter{.Id = 4, .TimeStampUnix = 10}};
  ASSERT_NE(m.GetLatestChapter(), nullptr);
  EXPECT_EQ(m.GetLatestChapter()->Id, 3);
}

TEST_F(StoreBehaviour, HostileTextAndBinaryRoundTrip) {
  std::string binary;
  // Covers all 256 byte values, the zero byte included, so a thumbnail cut off at a terminator or
  // changed by a text conversion would fail the comparison.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  const std::vector<std::string> texts = {
      "it's \"quoted\"", "`back`quoted`", "'); DROP TABLE mangas; --", "a ? b ?", "",
      "日本語 ß σς"};
  int64_t id = 1;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    MangaDefinition d{id++, text, binary, text};
    Ok(SaveRecord(mgr_, d));
    MangaDefinition back;
    Ok(FindFirst(mgr_, back, {Condition::Key(d.Id)}));
    EXPECT_EQ(back, d);
    // The text serves as the key here, so it has to survive in the WHERE clause and not only as a
    // stored value.
    Setting s{text, text, text};
    Ok(SaveRecord(mgr_, s));
    Setting found;
    Ok(FindFirst(mgr_, found, {{"name = ?", {text}}}));
    EXPECT_EQ(found, s);
  }
  // A thumbnail that is present but empty must come back as present. Storing it as NULL would turn
  // it into an absent one.
  MangaDefinition empty_blob{100, "t", std::string(), ""};
  Ok(SaveRecord(mgr_, empty_blob));
  MangaDefinition back;
  Ok(FindFirst(mgr_, back, {Condition::Key(int64_t{100})}));
  EXPECT_EQ(back.Thumbnail, std::optional<std::string>(""));
  RawDb raw(file_);
  // The count works only if the table still exists, so this shows that the DROP TABLE text was
  // stored and not run.
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM mangas"), std::vector<std::string>{"0"});
}

TEST(ExplainSql, ValuesAreWrittenInAsTheLogShowsThem) {
  struct Case {
    Value value;
    std::string want;
  } cases[] = {
      {Value(int64_t{-42}), "-42"},
      {Value(std::string("say \"hi\"")), "\"say \"\"hi\"\"\""},
      {Value(nullptr), "NULL"},
      {Value(Blob{}), "\"\""},
      {Value(Blob{std::string("plain text")}), "\"plain text\""},
      {Value(Blob{std::string("\x89PNG\r\n")}), "\"<binary>\""},
      {Value(Blob{std::string("caf\xc3\xa9")}), "\"caf\xc3\xa9\""},
      {Value(Blob{std::string("\xff\xfe")}), "\"<binary>\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::vector<Value> args{c.value};
    // Quotes inside a text are doubled, as in SQL. A blob is shown as text when its bytes are
    // valid UTF-8, such as c3 a9, while the bytes ff fe are replaced by <binary>.
    EXPECT_EQ(ExplainSql("x = ?", args), "x = " + c.want);
  }
  const std::vector<Value> args{int64_t{1}, int64_t{2}};
  // A ? inside single quotes, double quotes or backticks is part of the text and takes no
  // argument, so the values 1 and 2 land on the two bare ones.
  EXPECT_EQ(ExplainSql("a = '?' AND `b?` = ? AND c = \"?\" AND d = ?", args),
            "a = '?' AND `b?` = 1 AND c = \"?\" AND d = 2");
}

// A clock that moves on by `step` each time it is read, so every statement
// takes exactly `step`.
StoreOptions SteppingOptions(Capture& cap, std::chrono::microseconds step) {
  StoreOptions o = CapturingOptions(cap);
  // The timer may be copied along with the options, so the counter is shared by all copies. It is
  // atomic because a store can be used from several threads.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  o.timer = [ticks, step] {
    return std::chrono::steady_clock::time_point(step * ticks->fetch_add(1));
  };
  // Fixed, so the date at the head of a log entry can be computed in advance.
  o.wall_clock = [] { return std::chrono::system_clock::from_time_t(1700000000); };
  return o;
}

// Uses local time as the log does, so the expected text holds in whatever time zone the test runs.
std::string DateOf(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

TEST(StoreLog, MissIsLoggedAsAFailureWithRowsZero) {
  TempDir dir;
  Capture cap;
  Manager mgr((dir.path() / "db.sqlite").string(), true,
              SteppingOptions(cap, std::chrono::microseconds(1250)));
  Ok(mgr.Open());
  cap.TakeLog();
  Setting s;
  // The log names the file and line of the caller, so the call has to stay on the line directly
  // after this one.
  const int line = __LINE__ + 1;
  auto st = FindFirst(mgr, s, {{"name = ?", {std::string("the\"me")}}});
  ASSERT_FALSE(st);
  // One step of 1250 microseconds appears as 1.250ms, and the quote inside the name is doubled in
  // the logged statement.
  EXPECT_EQ(cap.TakeLog(),
            "\r\n" + DateOf(1700000000) + " \33[31;1m" + __FILE__ + ":" + std::to_string(line) +
                " \33[35;1mrecord not found\n\33[0m\33[33m[1.250ms] \33[34;1m[rows:0]\33[0m "
                "SELECT * FROM `settings` WHERE name = \"the\"\"me\" ORDER BY `settings`.`name` "
                "LIMIT 1\n");
}

TEST(StoreLog, SlowStatementIsLoggedAndBeginCommitAreNot) {
  TempDir dir;
  Capture cap;
  Manager mgr((dir.path() / "db.sqlite").string(), true,
              SteppingOptions(cap, std::chrono::microseconds(250000)));
  Ok(mgr.Open());
  Setting s{"order", "x", "y"};
  // Stores the setting first, so the save under test needs only its UPDATE and not the upsert as
  // well.
  Ok(SaveRecord(mgr, s));
  cap.TakeLog();
  const int line = __LINE__ + 1;
  Ok(SaveRecord(mgr, s));
  // The step of 250 ms puts the UPDATE over the limit of 200 ms. Comparing the whole log shows
  // that neither BEGIN nor COMMIT adds an entry.
  EXPECT_EQ(cap.TakeLog(),
            "\r\n" + DateOf(1700000000) + " \33[32m" + __FILE__ + ":" + std::to_string(line) +
                " \33[33mSLOW SQL >= 200ms\n\33[0m\33[31;1m[250.000ms] \33[33m[rows:1]\33[35m "
                "UPDATE `settings` SET `value`=\"x\",`default`=\"y\" WHERE `name` = "
                "\"order\"\33[0m\n");
}

TEST(StoreLog, RefusedUpdateColumnIsLogged) {
  TempDir dir;
  Capture cap;
  Manager mgr((dir.path() / "db.sqlite").string(), true,
              SteppingOptions(cap, std::chrono::microseconds(1)));
  Ok(mgr.Open());
  cap.TakeLog();
  Setting s;
  ASSERT_FALSE(UpdateColumn(mgr, s, "value", std::string("dark")));
  const std::string log = cap.TakeLog();
  // Nothing was run, so the entry has the time 0.000ms and a dash in place of a row count, but it
  // still shows the statement that was refused.
  EXPECT_NE(log.find("\33[35;1mWHERE conditions required\n\33[0m\33[33m[0.000ms] "
                     "\33[34;1m[rows:-]\33[0m UPDATE `settings` SET `value`=\"dark\" WHERE "
                     "`name` = \"\"\n"),
            std::string::npos)
      << log;
}

TEST_F(StoreBehaviour, UpdateColumnRejectsUnknownColumnsAndWrongKinds) {
  Setting s{"theme", "dark", "dark"};
  Ok(SaveRecord(mgr_, s));
  cap_.TakeStatements();
  // Column names cannot be bound as parameters, so one that the table does not have is refused
  // before any statement is built.
  EXPECT_FALSE(UpdateColumn(mgr_, s, "value`=1; --", std::string("x")));
  EXPECT_FALSE(UpdateColumn(mgr_, s, "name", std::string("x"))) << "the key is not a column to set";
  // The column holds text, so a number is refused instead of being converted.
  EXPECT_FALSE(UpdateColumn(mgr_, s, "value", int64_t{3}));
  EXPECT_TRUE(cap_.TakeStatements().empty());
  // A refused update leaves the record in memory as it was, in contrast to a successful one, which
  // sets the field.
  EXPECT_EQ(s, (Setting{"theme", "dark", "dark"}));
}

TEST(StoreConcurrency, ManyThreadsSaveAndReadWithoutErrorsOrLostRows) {
  TempDir dir;
  Capture cap;
  Manager mgr((dir.path() / "db.sqlite").string(), true, CapturingOptions(cap));
  Ok(mgr.Open());
  auto user = LocalUser();
  // The user row exists before the threads start, so the user insert that comes with each record
  // finds it there and does nothing.
  Ok(InsertRecord(mgr, user));

  // Enough to overlap every kind of operation; each write commits (and syncs)
  // on its own, so more only tests the disk.
  constexpr int kThreads = 6;
  constexpr int kPerThread = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Counts failures rather than stopping, so a thread finishes its loop and the total can be
      // checked after the join.
      auto check = [&](const Status& st) {
        if (!st) {
          failures++;
          ADD_FAILURE() << st.error().message();
        }
      };
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each thread its own range: thread 2 uses 2001 to 2020. The ranges stay apart while
        // kPerThread is at most 1000, and the + 1 keeps 0 out, which would count as an unset key.
        const int64_t title = int64_t{t} * 1000 + i + 1;
        Manga r{.MangaDefinitionId = title,
                .Definition = Title(title),
                .UserId = 1,
                .User = LocalUser(),
                .TimeStampUnix = i};
        check(SaveRecord(mgr, r));
        Chapter c = Read(title * 10, title, i);
        check(SaveRecord(mgr, c));
        // One setting per thread, rewritten on every pass, so repeated updates are mixed with the
        // inserts of the other records.
        Setting s{fmt::format("s{}", t), std::to_string(i), "0"};
        check(SaveRecord(mgr, s));
        std::vector<Manga> all;
        check(FindAll(mgr, all, {{"user_id = ?", {int64_t{1}}}},
                      {Association::ReadChapters, Association::Definition}));
        // The thread has saved i + 1 records itself by now and must see them all. Others may have
        // added more, so only the lower bound is fixed.
        if (all.size() < static_cast<size_t>(i + 1)) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<Manga> all;
  Ok(FindAll(mgr, all, {{"user_id = ?", {int64_t{1}}}},
             {Association::ReadChapters, Association::Definition}));
  // 6 threads with 20 records each make 120, so a lost insert or a doubled one would both show.
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
  for (const auto& m : all) {
    EXPECT_EQ(m.Definition.Id, m.MangaDefinitionId);
    // Each title got exactly one chapter, so more than one here would mean that chapters were
    // handed to the wrong record.
    EXPECT_EQ(m.Chapters.size(), 1u);
  }
  RawDb raw(dir.path() / "db.sqlite");
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM settings"),
            std::vector<std::string>{std::to_string(kThreads)});
  // Passes run from 0 to 19, and the last write of thread 0 must be the one that stays, hence
  // "19".
  EXPECT_EQ(raw.Rows("SELECT value FROM settings WHERE name='s0'"),
            std::vector<std::string>{std::to_string(kPerThread - 1)});
}

}  // namespace
}  // namespace inkloom::database::testing
