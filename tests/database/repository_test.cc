/*
 * Runs the library, reading and settings operations on a SQLite database file and checks them from
 * two sides. The statements caught by cap_ show what was sent and in which order, while a separate
 * RawDb on the same file shows which rows remained. Several tests install a trigger that aborts
 * one chosen insert or update, then look for leftovers of the writes made earlier in the same
 * operation. Where only the next step matters, TakeStatements is called first and its result
 * dropped, so that what came before does not count.
 */
#include "database/repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database/store.h"
#include "harness.h"

namespace inkloom::database::testing {
namespace {

using RepositoryTest = StoreTest;

// ASSERT_TRUE returns only from this helper, so a failed status marks the test as failed but the
// calling test runs on.
void Ok(const Status& st) { ASSERT_TRUE(st) << st.error().message(); }

User Local() { return User{1, "Local", "local", std::nullopt, std::nullopt}; }

// The chapter's name, number and URL all derive from the ids: title 110100 with chapter 2000001
// gives "ch_2000001", "2000001" and "/title/110100/2000001". The title text is the same for every
// id, which the rename test relies on. Another user id changes only Id, so the names stay those of
// Local().
reading::View ViewOf(int64_t title_id, int64_t chapter_id, int64_t now, int64_t user = 1) {
  reading::View v;
  v.user = Local();
  v.user.Id = user;
  v.title_id = title_id;
  v.chapter_id = chapter_id;
  v.title = "moonlit-harbor";
  v.chapter = "ch_" + std::to_string(chapter_id);
  v.number = std::to_string(chapter_id);
  v.url = "/title/" + std::to_string(title_id) + "/" + std::to_string(chapter_id);
  v.now = now;
  return v;
}

// Matches whole statements, so "BEGIN" counts only a statement that is exactly that word.
size_t Count(const std::vector<std::string>& statements, std::string_view what) {
  return static_cast<size_t>(std::count(statements.begin(), statements.end(), what));
}

TEST_F(RepositoryTest, AViewWritesItsRowsInOneTransactionAfterItsReads) {
  Ok(reading::RecordView(mgr_, ViewOf(110100, 2000001, 1700000000)));
  const auto first = cap_.TakeStatements();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Count(first, "BEGIN"), 1u);
  EXPECT_EQ(Count(first, "COMMIT"), 1u);
  // Together with the single COMMIT counted above, this shows that nothing is sent after the
  // transaction ends.
  EXPECT_EQ(first.back(), "COMMIT");
  // Every statement inside the transaction writes; the reads come before it.
  const auto begin = std::find(first.begin(), first.end(), "BEGIN");
  for (auto it = first.begin(); it != begin; ++it) EXPECT_TRUE(it->starts_with("SELECT")) << *it;
  // The bound it + 1 stops short of the last statement, the COMMIT, so only the statements between
  // the two markers are looked at.
  for (auto it = begin + 1; it + 1 != first.end(); ++it)
    EXPECT_FALSE(it->starts_with("SELECT")) << *it;

  RawDb raw(file_);
  EXPECT_EQ(raw.Rows("SELECT id, title FROM manga_definitions"),
            std::vector<std::string>{"110100|moonlit-harbor"});
  EXPECT_EQ(raw.Rows("SELECT manga_definition_id, user_id, time_stamp_unix FROM mangas"),
            std::vector<std::string>{"110100|1|1700000000"});
  // A chapter's manga_id holds the title id 110100, not the key of the row in mangas.
  EXPECT_EQ(raw.Rows("SELECT chapter_id, manga_id, user_id, time_stamp_unix FROM chapters"),
            std::vector<std::string>{"2000001|110100|1|1700000000"});

  // The next chapter in the same second is still the one read last; seeing
  // the first again later only moves its stamp.
  Ok(reading::RecordView(mgr_, ViewOf(110100, 2000002, 1700000000)));
  Ok(reading::RecordView(mgr_, ViewOf(110100, 2000001, 1700000100)));
  // The second chapter was viewed at 1700000000, the stamp the first already had, so it is stored
  // one second later as 1700000001. The last view, at 1700000100, is past both stamps and is
  // stored unchanged.
  EXPECT_EQ(raw.Rows("SELECT chapter_id, time_stamp_unix FROM chapters ORDER BY chapter_id"),
            (std::vector<std::string>{"2000001|1700000100", "2000002|1700000001"}));
  // Three views of two chapters share one reading record, because the record belongs to the user
  // and title, not to the chapter.
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM mangas"), std::vector<std::string>{"1"});
}

TEST_F(RepositoryTest, ARenameIsWrittenOnlyWhenTheNameDiffers) {
  Ok(reading::RecordView(mgr_, ViewOf(-3, -4, 1700000000)));
  cap_.TakeStatements();
  auto again = ViewOf(-3, -4, 1700000001);
  again.rename_title = "moonlit-harbor";
  Ok(reading::RecordView(mgr_, again));
  // Looks for the start of the SET list rather than a whole statement, so an update of the title
  // column alone and one of the full row, which also sets the title first, would both be caught.
  for (const auto& s : cap_.TakeStatements())
    EXPECT_EQ(s.find("SET `title`"), std::string::npos) << s;
  again.rename_title = "Moonlit Harbor";
  Ok(reading::RecordView(mgr_, again));
  RawDb raw(file_);
  EXPECT_EQ(raw.Rows("SELECT title FROM manga_definitions"),
            std::vector<std::string>{"Moonlit Harbor"});
}

TEST_F(RepositoryTest, AViewWhoseChapterCannotBeWrittenLeavesNothingBehind) {
  RawDb raw(file_);
  // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction open.
  // The title, record and user rows written before it therefore go away only if RecordView rolls
  // back.
  raw.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON chapters BEGIN SELECT RAISE(ABORT, 'disk is "
      "full'); END");
  EXPECT_FALSE(reading::RecordView(mgr_, ViewOf(110100, 2000001, 1700000000)));
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM manga_definitions"), std::vector<std::string>{"0"});
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM mangas"), std::vector<std::string>{"0"});
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM users"), std::vector<std::string>{"0"});

  // A rename of a known title goes with its view too.
  raw.Exec("DROP TRIGGER refuse");
  Ok(reading::RecordView(mgr_, ViewOf(110100, 2000001, 1700000000)));
  // The chapter row exists by now, so seeing it again updates its stamp instead of inserting. The
  // trigger has to sit on UPDATE to be hit.
  raw.Exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON chapters BEGIN SELECT RAISE(ABORT, 'disk is "
      "full'); END");
  auto renamed = ViewOf(110100, 2000001, 1700000100);
  renamed.rename_title = "Moonlit Harbor";
  EXPECT_FALSE(reading::RecordView(mgr_, renamed));
  // The new name is gone although the title row itself was never refused: the rename shares the
  // fate of the chapter write.
  EXPECT_EQ(raw.Rows("SELECT title FROM manga_definitions"),
            std::vector<std::string>{"moonlit-harbor"});
}

TEST_F(RepositoryTest, AFollowedTitlesSiteStatusIsStoredWithItAndFollowsTheSite) {
  RawDb raw(file_);
  auto added =
      library::AddFollowed(mgr_, 1, -7, "Traveler of the Starry Sky", "reading", 1700000000);
  ASSERT_TRUE(added) << added.error().message();
  // The returned flag says whether the title was newly added; the later calls for the same title
  // expect false.
  EXPECT_TRUE(*added);
  EXPECT_EQ(library::SiteStatus(mgr_, 1, -7).value_or("?"), "reading");
  // A user without a stored status gets an empty text, not an error. The "?" fallback would show
  // up only if the lookup itself failed.
  EXPECT_EQ(library::SiteStatus(mgr_, 2, -7).value_or("?"), "");

  // Matched again: the same status writes nothing; a new one replaces it,
  // and a title without a status on the site keeps the stored one.
  cap_.TakeStatements();
  added = library::AddFollowed(mgr_, 1, -7, "Traveler of the Starry Sky", "reading", 1700000100);
  ASSERT_TRUE(added);
  // Requiring SELECT of each statement also rules out a BEGIN and COMMIT around no writes.
  for (const auto& st : cap_.TakeStatements()) EXPECT_TRUE(st.starts_with("SELECT")) << st;
  added = library::AddFollowed(mgr_, 1, -7, "Traveler of the Starry Sky", "on_hold", 1700000100);
  ASSERT_TRUE(added);
  // The flag is false even though the status was just replaced, since it speaks of the title and
  // not of the status.
  EXPECT_FALSE(*added);
  added = library::AddFollowed(mgr_, 1, -7, "Traveler of the Starry Sky", "", 1700000200);
  ASSERT_TRUE(added);
  EXPECT_EQ(raw.Rows("SELECT user_id, manga_definition_id, status FROM reading_statuses"),
            std::vector<std::string>{"1|-7|on_hold"});

  // A status that cannot be written leaves neither the title nor the record.
  raw.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON reading_statuses BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  // By the time the status insert is refused, the title and its record may already be written, so
  // the two queries below prove that all three share one transaction.
  EXPECT_FALSE(library::AddFollowed(mgr_, 1, -8, "Moonlit Harbor", "dropped", 1700000300));
  EXPECT_EQ(raw.Rows("SELECT id FROM manga_definitions WHERE id = -8"), std::vector<std::string>{});
  EXPECT_EQ(raw.Rows("SELECT id FROM mangas WHERE manga_definition_id = -8"),
            std::vector<std::string>{});
  const auto all = library::SiteStatuses(mgr_, 1);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::map<int64_t, std::string>{{-7, "on_hold"}}));
}

TEST_F(RepositoryTest, AFollowedTitleAndTheSitesMarksComeInWholeOrNotAtAll) {
  RawDb raw(file_);
  auto added = library::AddFollowed(mgr_, 1, -7, "Traveler of the Starry Sky", "", 1700000000);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(*added);
  // Again: matched, nothing written, the stored name kept.
  cap_.TakeStatements();
  // Neither the differing name nor the later time may reach the stored rows: the first name and
  // the stamp 1700000000 stay.
  added = library::AddFollowed(mgr_, 1, -7, "Another Name", "", 1700000100);
  ASSERT_TRUE(added);
  EXPECT_FALSE(*added);
  for (const auto& st : cap_.TakeStatements()) EXPECT_TRUE(st.starts_with("SELECT")) << st;
  EXPECT_EQ(raw.Rows("SELECT id, title FROM manga_definitions"),
            std::vector<std::string>{"-7|Traveler of the Starry Sky"});
  EXPECT_EQ(raw.Rows("SELECT manga_definition_id, user_id, time_stamp_unix FROM mangas"),
            std::vector<std::string>{"-7|1|1700000000"});

  // The site's marks of a title not in the library: a chapter that cannot
  // be written leaves neither the title nor the record behind.
  auto mark = [](int64_t id, int64_t stamp) {
    // The manga and user ids are left unset; AddSiteMarks fills them in, as the rows -8 and 1
    // further down show. The URL uses the negated id, so mark(-21, 5) points to
    // "/mangadex/chapter/21".
    Chapter c;
    c.ChapterId = id;
    c.Url = "/mangadex/chapter/" + std::to_string(-id);
    c.Name = "Ch. 1";
    c.Number = "1";
    c.TimeStampUnix = stamp;
    return c;
  };
  // The WHEN clause refuses only chapter -22, so chapter -21 would be accepted by itself and must
  // still be absent afterwards.
  raw.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON chapters WHEN NEW.chapter_id = -22 BEGIN SELECT "
      "RAISE(ABORT, 'disk is full'); END");
  EXPECT_FALSE(reading::AddSiteMarks(mgr_, 1, -8, "Moonlit Lighthouse",
                                     {mark(-21, 5), mark(-22, 6)}, 1700000200));
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM manga_definitions WHERE id = -8"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM chapters"), std::vector<std::string>{"0"});
  raw.Exec("DROP TRIGGER refuse");
  Ok(reading::AddSiteMarks(mgr_, 1, -8, "Moonlit Lighthouse", {mark(-21, 5), mark(-22, 6)},
                           1700000200));
  // The stamps 5 and 6 come from the marks, not from the time 1700000200 passed for the call.
  EXPECT_EQ(raw.Rows("SELECT chapter_id, manga_id, user_id, time_stamp_unix FROM chapters ORDER "
                     "BY chapter_id"),
            (std::vector<std::string>{"-22|-8|1|6", "-21|-8|1|5"}));
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM mangas WHERE manga_definition_id = -8"),
            std::vector<std::string>{"1"});
}

TEST_F(RepositoryTest, AWriteTxKeepsNothingUnlessCommitted) {
  {
    // The inner block destroys the transaction before the table is read and before a second one
    // begins below.
    auto tx = WriteTx::Begin(mgr_);
    ASSERT_TRUE(tx);
    Setting s{"theme", "dark", "dark"};
    Ok(SaveRecord(*tx, s));
    // Ends without a commit.
  }
  RawDb raw(file_);
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM settings"), std::vector<std::string>{"0"});
  auto tx = WriteTx::Begin(mgr_);
  ASSERT_TRUE(tx);
  Setting s{"theme", "dark", "dark"};
  Ok(SaveRecord(*tx, s));
  // Works on the row saved a moment ago in the same uncommitted transaction. Only the value
  // changes to "white"; the default stays "dark".
  Ok(UpdateColumn(*tx, s, "value", Value("white")));
  Ok(tx->Commit());
  EXPECT_EQ(raw.Rows("SELECT name, value, `default` FROM settings"),
            std::vector<std::string>{"theme|white|dark"});
}

TEST_F(RepositoryTest, DeleteTitleRemovesOnlyTheUsersOwnRecord) {
  Ok(reading::RecordView(mgr_, ViewOf(110100, 2000001, 1700000000, 1)));
  Ok(reading::RecordView(mgr_, ViewOf(110200, 2000002, 1700000000, 2)));
  auto own = reading::FindReading(mgr_, 1, 110100);
  auto other = reading::FindReading(mgr_, 2, 110200);
  ASSERT_TRUE(own && *own && other && *other);
  // DeleteTitle takes the key of the reading record, not the title id. A key that belongs to
  // another user, or to nobody, still counts as success, so callers cannot tell from the status
  // whether a row was removed.
  Ok(library::DeleteTitle(mgr_, 1, (*other)->Id));  // another user's: kept
  Ok(library::DeleteTitle(mgr_, 1, 999));           // none: nothing to do
  Ok(library::DeleteTitle(mgr_, 1, (*own)->Id));
  EXPECT_FALSE(reading::FindReading(mgr_, 1, 110100).value_or(std::nullopt));
  // A failed lookup would turn into nullopt here and fail the check, so this asks for both success
  // and a record.
  EXPECT_TRUE(reading::FindReading(mgr_, 2, 110200).value_or(std::nullopt));
  // Its chapters and its title stay.
  EXPECT_EQ(reading::ReadChapters(mgr_, 1, 110100)->size(), 1u);
  EXPECT_TRUE(library::FindTitle(mgr_, 110100).value_or(std::nullopt));
}

TEST_F(RepositoryTest, SettingsStoreKeepsTheFirstValueAsDefault) {
  Ok(settings::Store(mgr_, "theme", "dark"));
  Ok(settings::Store(mgr_, "theme", "white"));
  auto all = settings::All(mgr_);
  ASSERT_TRUE(all);
  // The second Store replaced the value only: "white" is current while "dark", the first value
  // stored, remains the default.
  EXPECT_EQ(*all, (std::vector<Setting>{{"theme", "white", "dark"}}));
}

}  // namespace
}  // namespace inkloom::database::testing
