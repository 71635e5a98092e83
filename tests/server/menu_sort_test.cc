// The menu rows' sort orders and the "Last Accessed" time text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "server/library.h"

namespace inkloom::server {
namespace {

// Fills the four fields that the cases below vary or check and leaves the rest of the view model
// at its defaults. The ID stands for the row's place in the store: the shared tables number their
// rows upwards from 1, so an expected list of IDs shows both the new order and whether ties kept
// the old one.
view::MangaViewModel Row(int64_t id, std::string title, std::string number = "",
                         std::string last_time = "") {
  view::MangaViewModel r;
  r.ID = id;
  r.Title = std::move(title);
  r.Number = std::move(number);
  r.LastTime = std::move(last_time);
  return r;
}

std::vector<int64_t> Ids(const std::vector<view::MangaViewModel>& rows) {
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  return ids;
}

TEST(SortRowsTest, Orders) {
  // The byte values decide here: "B" is 0x42, "a" 0x61, "b" 0x62 and the last title starts with
  // 0xC3. That byte must compare as unsigned; as a negative char it would come first instead of
  // last.
  const std::vector<view::MangaViewModel> by_title = {
      Row(1, "b"), Row(2, "a"), Row(3, "\xC3\xA4"), Row(4, "B"), Row(5, "a"), Row(6, "ab"),
  };
  // Compared as text, "9" would beat "100". Rows 1 and 5 tie on 10 and stay 1, 5 although their
  // titles "w" and "v" would order them the other way, so a tie does not fall back to the title.
  const std::vector<view::MangaViewModel> by_chapter = {
      Row(1, "w", "10"), Row(2, "x", "100"), Row(3, "y", ""), Row(4, "z", "9"), Row(5, "v", "10"),
  };
  // Text order would put "23:59 (31-12-99)" first; read as a date it is 1999 and goes behind both
  // rows of 2024.
  const std::vector<view::MangaViewModel> by_last = {
      Row(1, "z", "", ""),  // by title after all the others
      Row(2, "b", "", "14:05 (03-02-24)"),
      Row(3, "a", "", "09:00 (03-02-24)"),
      Row(4, "d", "", "23:59 (31-12-99)"),  // 1999
      Row(5, "e", "", "00:00 (01-01-68)"),  // 2068
  };
  struct Case {
    const char* name;
    std::vector<view::MangaViewModel> rows;
    // No value and an empty string are different settings: the first sorts by title, the second
    // counts as unknown and leaves the rows alone.
    std::optional<std::string_view> order;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      // Byte order, a prefix first, equal titles in store order.
      {"no setting", by_title, std::nullopt, {4, 2, 5, 6, 1, 3}},
      {"title", by_title, "title", {4, 2, 5, 6, 1, 3}},
      // By value, highest first: 100, 10, 10 (stable), 9, empty last.
      {"chapter", by_chapter, "chapter", {2, 1, 5, 4, 3}},
      // Numbers before other texts, those in natural order; fractions and
      // leading zeros by value; equal values keep the store's order.
      {"chapter, mixed",
       {Row(1, "a", "60"), Row(2, "b", "3"), Row(3, "c", "10"), Row(4, "d", "vol_2_15"),
        Row(5, "e", ""), Row(6, "f", "10.5"), Row(7, "g", "vol_10_3"), Row(8, "h", "010"),
        Row(9, "i", "extra"), Row(10, "j", "99999999999999999999999")},
       "chapter",
       {10, 1, 6, 3, 8, 2, 7, 4, 9, 5}},
      // Times newest first; the row without a time compares by title.
      {"last", by_last, "last", {5, 2, 3, 4, 1}},
      {"last, both times",
       {Row(1, "a", "", "10:00 (01-01-24)"), Row(2, "b", "", "11:00 (01-01-24)")},
       "last",
       {2, 1}},
      {"last, equal times keep order",
       {Row(1, "b", "", "10:00 (01-01-24)"), Row(2, "a", "", "10:00 (01-01-24)")},
       "last",
       {1, 2}},
      {"last, one time unreadable",
       {Row(1, "z", "", "10:00 (01-01-24)"), Row(2, "a", "", "25:00 (01-01-24)")},
       "last",
       {2, 1}},
      {"last, no times at all", {Row(1, "b"), Row(2, "a"), Row(3, "b")}, "last", {2, 1, 3}},
      // Unknown values keep the store's order.
      {"Title", by_title, "Title", {1, 2, 3, 4, 5, 6}},
      {"unknown", by_chapter, "newest", {1, 2, 3, 4, 5}},
      {"empty value", by_title, "", {1, 2, 3, 4, 5, 6}},
      {"no rows", {}, "title", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SortRows reorders the vector it is given, and the table is const, so each case sorts a copy.
    auto rows = c.rows;
    SortRows(rows, c.order);
    EXPECT_EQ(Ids(rows), c.want);
  }
}

TEST(LastTimeTest, ParseAcceptsOnlyTheDisplayForm) {
  // The expected unit is minutes since 1970-01-01 00:00. For 14:05 on 03-02-24 that is 19756 *
  // 1440 + 845 = 28449485, which times 60 is the 1706969100 used in the format test below.
  const auto minutes = [](int64_t days, int h, int m) { return days * 1440 + h * 60 + m; };
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // Two-digit years 69 to 99 belong to the 1900s and 00 to 68 to the 2000s, with both sides of the
  // split covered. The refused texts break a range, the calendar or the exact shape, such as a
  // one-digit hour or a trailing space.
  const Case cases[] = {
      {"00:00 (01-01-70)", 0},
      {"14:05 (03-02-24)", minutes(19756, 14, 5)},
      {"23:59 (31-12-99)", minutes(10956, 23, 59)},  // 1999-12-31
      {"00:00 (01-01-00)", minutes(10957, 0, 0)},    // 2000-01-01
      {"00:00 (01-01-68)", minutes(35794, 0, 0)},    // 2068-01-01
      {"00:00 (01-01-69)", minutes(-365, 0, 0)},     // 1969-01-01
      {"12:00 (29-02-24)", minutes(19782, 12, 0)},
      {"12:00 (29-02-00)", minutes(11016, 12, 0)},  // 2000 is a leap year
      {"", std::nullopt},
      {"12:00 (29-02-23)", std::nullopt},
      {"24:00 (01-01-24)", std::nullopt},
      {"12:60 (01-01-24)", std::nullopt},
      {"12:00 (00-01-24)", std::nullopt},
      {"12:00 (31-04-24)", std::nullopt},
      {"12:00 (01-13-24)", std::nullopt},
      {"1:00 (01-01-24)", std::nullopt},
      {"12:00 (01-01-2024)", std::nullopt},
      {"12:00 (01-01-24) ", std::nullopt},
      {"12:00 (01/01/24)", std::nullopt},
      {"12:0a (01-01-24)", std::nullopt},
      {"+1:00 (01-01-24)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so a refused text is distinct from the valid results 0 and -525600
    // (1969-01-01).
    EXPECT_EQ(ParseLastTime(c.text), c.want);
  }
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  // TZ belongs to the whole process, so no other thread may read the environment or convert times
  // while this changes it.
  explicit ScopedTimeZone(const char* tz) {
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A TZ that was unset is removed again, not set to "", which is a different setting. The final
  // tzset makes the C library take up the restored zone.
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

TEST(LastTimeTest, FormatIsLocalTimeAndReadsBack) {
  {
    ScopedTimeZone utc("UTC0");
    EXPECT_EQ(FormatLastTime(1706969100), "14:05 (03-02-24)");
    EXPECT_EQ(FormatLastTime(0), "00:00 (01-01-70)");
    // One second before 2000-01-01: the seconds are dropped, not rounded up into the new year.
    EXPECT_EQ(FormatLastTime(946684799), "23:59 (31-12-99)");
  }
  {
    // In a POSIX TZ string the offset is what is added to local time to reach UTC, so a minus sign
    // means east: 14:05 UTC shows as 17:05.
    ScopedTimeZone east("XYZ-3");  // three hours east of UTC
    EXPECT_EQ(FormatLastTime(1706969100), "17:05 (03-02-24)");
  }
  // Whatever the zone, later times read back as later.
  const std::string earlier = FormatLastTime(1706969100);
  // Both scopes have ended, so this runs in the process's own zone. The text carries no zone and
  // reads back as local minutes, which is why only the order is compared, not the original
  // timestamp.
  const std::string later = FormatLastTime(1706969100 + 3600);
  // The asserts stop the test before an empty optional is dereferenced below.
  ASSERT_TRUE(ParseLastTime(earlier));
  ASSERT_TRUE(ParseLastTime(later));
  EXPECT_LT(*ParseLastTime(earlier), *ParseLastTime(later));
}

}  // namespace
}  // namespace inkloom::server
