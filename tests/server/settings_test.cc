// Storing settings and deleting reading records over real HTTP, on a real
// SQLite file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>

#include "database/repository.h"
#include "menu_rig.h"
#include "server/settings.h"

namespace inkloom::server {
namespace {

using testing::Lines;
using testing::MenuRig;
using testing::RawResponse;

// Checks how settings are stored and reading records deleted, first on the settings service alone
// and then through the HTTP routes. The route tests send a request and then read the rows back
// from the database, so they judge what was really written and not only the reply. A setting's row
// is written here as name, current value and default, where the default is the first value ever
// stored under that name. Steps within a test share one database and run in order, so a later
// expectation builds on the earlier writes.
std::vector<database::Setting> AllSettings(database::Manager& db) {
  std::vector<database::Setting> out;
  EXPECT_TRUE(database::FindAll(db, out, {}));
  return out;
}

// The service reads the file once, and after that only its own writes
// change what it gives: a write that failed changes nothing.
TEST(SettingsTest, TheServiceReadsTheFileOnceAndFollowsItsWrites) {
  // mkdtemp replaces the six X characters in place, so this string must be writable and holds the
  // real path afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "inkloom-settings-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // Declared before the database, so it is destroyed after it: the directory goes only once the
  // database object is gone, also when an assertion leaves the test early.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{tmpl};
  const std::string file = tmpl + "/db.sqlite";
  std::atomic<int> reads{0};
  database::StoreOptions opts;
  opts.log_sink = [](std::string_view) {};
  // Matches by prefix, so a lookup with a WHERE clause after the table name counts as well.
  opts.trace = [&](std::string_view sql) {
    if (sql.starts_with("SELECT * FROM `settings`")) ++reads;
  };
  database::Manager db(file, true, opts);
  Settings settings(db);
  // Not open yet: the defaults, and the file is read at the next use.
  EXPECT_EQ(settings.Choices().language, "en");
  ASSERT_TRUE(db.Open());
  // These two writes go past the service, straight to the database. It still sees them, because
  // its use before Open did not count as its one read.
  ASSERT_TRUE(database::settings::Store(db, "language", "fr"));
  ASSERT_TRUE(database::settings::Store(db, "theme", "dark"));
  // Drops whatever the setup above has counted, so the check below sees only the service's own
  // reads.
  reads = 0;

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(settings.Choices().language, "fr");
    EXPECT_EQ(settings.Value("theme"), "dark");
    EXPECT_EQ(settings.All().size(), 2u);
  }
  // Three rounds of three calls make nine uses, and just the first may reach the file.
  EXPECT_EQ(reads.load(), 1);

  // After the single read, the service must show its own writes at once. Theme was first stored as
  // dark, so storing white changes the value and leaves dark as the default.
  ASSERT_TRUE(settings.Store("quality", "data-saver"));
  ASSERT_TRUE(settings.Store("theme", "white"));
  EXPECT_EQ(settings.Choices().quality, provider::ImageQuality::kDataSaver);
  EXPECT_EQ(settings.All().at("theme"), (database::Setting{"theme", "white", "dark"}));

  // The trigger is planted through a second connection. It becomes part of the file's schema, so
  // it also applies to the connection the service writes through.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse BEFORE UPDATE ON settings BEGIN SELECT "
                         "RAISE(ABORT, 'disk is full'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // Theme already has a row, so storing it again is an update and the trigger aborts it. The
  // service must then still give white: taking over the new value before the write succeeds would
  // show dark here.
  EXPECT_FALSE(settings.Store("theme", "dark"));
  EXPECT_EQ(settings.Value("theme"), "white");
  EXPECT_TRUE(db.Close());
}

TEST(SettingsTest, StoreSettings) {
  MenuRig rig;
  const std::string cookie = rig.Login();
  struct Step {
    const char* name;
    std::string method;
    std::string target;
    // No value means a request without a form, while an empty string is a form without fields.
    std::optional<std::string> form;
    int status;                           // 307 to "/" when stored
    std::vector<database::Setting> want;  // every stored setting afterwards
    std::string session = "";             // "": the rig's session
  };
  // One byte over the limit; the step with 64 bytes shows that the limit itself is still accepted.
  const std::string long_value(65, 'x');
  // Each step starts from the rows the one before it left, so adding, removing or moving a step
  // changes the expectations after it. The order setting goes from chapter to last, Title and a/b,
  // while its default stays chapter.
  const Step steps[] = {
      {"Dark the first time",
       "POST",
       "/setting/",
       "setting=theme&theme=dark",
       307,
       {{"theme", "dark", "dark"}}},
      {"White keeps Default dark",
       "POST",
       "/setting/",
       "theme=white&setting=theme",
       307,
       {{"theme", "white", "dark"}}},
      {"order chapter",
       "GET",
       "/setting/set/order/chapter",
       std::nullopt,
       307,
       {{"theme", "white", "dark"}, {"order", "chapter", "chapter"}}},
      {"HEAD stores",
       "HEAD",
       "/setting/set/order/last",
       std::nullopt,
       307,
       {{"theme", "white", "dark"}, {"order", "last", "chapter"}}},
      {"unknown value stored as is",
       "GET",
       "/setting/set/order/Title",
       std::nullopt,
       307,
       {{"theme", "white", "dark"}, {"order", "Title", "chapter"}}},
      {"escapes decoded",
       "GET",
       "/setting/set/order/a%2Fb",
       std::nullopt,
       307,
       {{"theme", "white", "dark"}, {"order", "a/b", "chapter"}}},
      {"64 bytes stored",
       "POST",
       "/setting/",
       "setting=theme&theme=" + std::string(64, 'y'),
       307,
       {{"theme", std::string(64, 'y'), "dark"}, {"order", "a/b", "chapter"}}},
      // Refused: nothing changes.
      {"unknown name",
       "GET",
       "/setting/set/my%20name/x",
       std::nullopt,
       400,
       {{"theme", std::string(64, 'y'), "dark"}, {"order", "a/b", "chapter"}}},
      {"no setting field: empty name",
       "POST",
       "/setting/",
       "theme=x",
       400,
       {{"theme", std::string(64, 'y'), "dark"}, {"order", "a/b", "chapter"}}},
      {"value over 64 bytes",
       "POST",
       "/setting/",
       "setting=theme&theme=" + long_value,
       400,
       {{"theme", std::string(64, 'y'), "dark"}, {"order", "a/b", "chapter"}}},
      {"value over 64 bytes in the path",
       "GET",
       "/setting/set/order/" + long_value,
       std::nullopt,
       400,
       {{"theme", std::string(64, 'y'), "dark"}, {"order", "a/b", "chapter"}}},
      {"POST to the set path is a form post",
       "POST",
       "/setting/set/order/title",
       "",
       400,
       {{"theme", std::string(64, 'y'), "dark"}, {"order", "a/b", "chapter"}}},
      {"no session",
       "GET",
       "/setting/set/order/title",
       std::nullopt,
       307,
       {{"theme", std::string(64, 'y'), "dark"}, {"order", "a/b", "chapter"}},
       "none"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // An empty field means the logged-in session and "none" means no cookie at all; other text
    // would be sent as the token itself.
    const std::string session = s.session.empty() ? cookie : s.session == "none" ? "" : s.session;
    RawResponse r = rig.Send(s.method, s.target, session, s.form);
    EXPECT_EQ(r.status, s.status);
    // A stored setting and a missing session both answer 307, so only the target tells them apart.
    if (s.status == 307) {
      EXPECT_EQ(r.Get("Location"), session.empty() ? "/login" : "/");
    }
    auto got = AllSettings(rig.db());
    // The query asks for no order, so both lists are sorted by name before comparing. Names are
    // unique within a list, which makes the result definite.
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
    auto want = s.want;
    std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
    EXPECT_EQ(got, want);
  }
}

TEST(SettingsTest, EachKnownSettingChecksItsValue) {
  MenuRig rig;
  const std::string cookie = rig.Login();
  struct Case {
    std::string name, value;
    int status;
  };
  // Language and quality refuse values that do not suit them, unlike order, which took an unknown
  // value in the test above. Names are case-sensitive: Theme is refused although theme is a
  // setting.
  const Case cases[] = {
      {"language", "pt-br", 307},     {"language", "zh-hk", 307},  {"language", "../x", 400},
      {"language", "", 400},          {"quality", "default", 307}, {"quality", "original", 307},
      {"quality", "data-saver", 307}, {"quality", "huge", 400},    {"Theme", "dark", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    RawResponse r =
        rig.Send("POST", "/setting/", cookie, "setting=" + c.name + "&" + c.name + "=" + c.value);
    EXPECT_EQ(r.status, c.status);
    // A refused value may still find a row from an earlier case: after ../x is refused, language
    // still holds zh-hk. So the check is that the row lacks the refused value, not that there is
    // no row.
    database::Setting got;
    const bool stored =
        database::FindFirst(rig.db(), got, {{"name = ?", {database::Value(c.name)}}}).has_value();
    if (c.status == 307) {
      EXPECT_EQ(got.Value, c.value);
    } else if (stored) {
      EXPECT_NE(got.Value, c.value);
    }
  }
}

TEST(SettingsTest, DeleteOnlyTheCallersOwnRecord) {
  MenuRig rig;
  const std::string cookie = rig.Login();
  // The returned ids are the keys of the reading records, which is what the form's mangaId names;
  // the title ids 110100 and 110200 are something else. The first argument is the user, so the
  // second record belongs to someone other than the caller.
  const int64_t own = rig.AddReading(1, {110100, "moonlit-harbor", std::string("thumb"), "100"});
  const int64_t other = rig.AddReading(2, {110200, "the-100th-knight-s-oath", std::nullopt, ""});
  rig.AddChapter(1, 110100, 2000001, "/title/110100-moonlit-harbor/2000001-ch_1", "ch_1", "1", 5);
  // Put in by hand so that the end of the test can tell whether the deletion also dropped the
  // image.
  rig.server().ImageBuffers.PutThumbnail(110100, std::make_shared<const std::string>("thumb"));
  auto exists = [&](int64_t id) {
    database::Manga m;
    return database::FindFirst(rig.db(), m, {database::Condition::Key(id)}).has_value();
  };

  struct Case {
    const char* name;
    std::string cookie;
    std::optional<std::string> form;
    std::string location;
    std::vector<std::string> printed;
    bool own_left, other_left;
  };
  // Every case answers with a redirect, so the printed lines and the remaining rows are what tell
  // them apart. A missing or empty field is passed over silently, while a malformed number is
  // reported. The successful deletion must come last, since the others expect the record to exist.
  // Its id has a leading plus sign, sent as %2B because a bare plus in a form means a space: for
  // id 1 the server reads +1.
  const Case cases[] = {
      {"no session", "", "mangaId=" + std::to_string(own), "/login", {}, true, true},
      {"no field", cookie, "", "/", {}, true, true},
      {"empty field", cookie, "mangaId=", "/", {}, true, true},
      {"not a number",
       cookie,
       "mangaId=abc",
       "/",
       {"could not convert \"abc\" to an integer: invalid syntax"},
       true,
       true},
      {"out of range",
       cookie,
       "mangaId=99999999999999999999",
       "/",
       {"could not convert \"99999999999999999999\" to an integer: value out of range"},
       true,
       true},
      {"another user's record", cookie, "mangaId=" + std::to_string(other), "/", {}, true, true},
      {"no such record", cookie, "mangaId=4242", "/", {}, true, true},
      {"own record", cookie, "mangaId=%2B" + std::to_string(own), "/", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    RawResponse r = rig.Send("POST", "/delete", c.cookie, c.form);
    // The server runs inside the test process, so its output is caught too. Capturing ends right
    // after the request, which leaves only what this deletion printed.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.Get("Location"), c.location);
    EXPECT_EQ(Lines(out), c.printed);
    EXPECT_EQ(exists(own), c.own_left);
    EXPECT_EQ(exists(other), c.other_left);
  }
  // The title, its chapters and its thumbnail stay.
  EXPECT_EQ(rig.Definition(110100).Thumbnail, "thumb");
  database::Chapter ch;
  EXPECT_TRUE(database::FindFirst(rig.db(), ch, {{"chapter_id = ?", {int64_t{2000001}}}}));
  EXPECT_TRUE(rig.HasImage("110100"));
  // And the menu no longer lists it.
  EXPECT_EQ(testing::CountOf(rig.Menu(cookie).page.body, "<tr>"), 1u);
}

}  // namespace
}  // namespace inkloom::server
