// The order of a title's chapters: numbers by value, duplicates, volumes,
// external and unavailable chapters, oneshots.
#include "provider/mangadex/neighbours.h"

#include <gtest/gtest.h>

namespace inkloom::provider::mangadex {
namespace {

// Checks chapter ordering on small hand-written feeds. Each Entry row goes through Make and Feed
// to become a Chapter, and IdOr reduces the optional answer to an id that can be compared with the
// expected one. The defaults describe a readable chapter, so a row names only what matters to its
// case. Some tests take the current chapter by its index in the feed, so reordering those rows
// changes what is tested.
struct Entry {
  std::string id;
  std::string number;
  // Designated initializers must follow declaration order, so moving a field stops the tables
  // below from compiling.
  std::string group = "g1";
  int64_t readable_at = 100;
  int pages = 5;
  std::string volume = "";
  std::string external = "";
  bool unavailable = false;
};

Chapter Make(const Entry& s) {
  Chapter c;
  c.id = s.id;
  c.number = s.number;
  c.volume = s.volume;
  c.pages = s.pages;
  c.readable_at = s.readable_at;
  c.external_url = s.external;
  c.unavailable = s.unavailable;
  // An empty group leaves the chapter with no groups at all, which the second "x1" case relies on.
  if (!s.group.empty()) c.groups.push_back({s.group, s.group + " name"});
  return c;
}

std::vector<Chapter> Feed(std::initializer_list<Entry> entries) {
  std::vector<Chapter> out;
  for (const Entry& s : entries) out.push_back(Make(s));
  return out;
}

// "-" stands for no chapter, so no entry may use it as its id.
std::string IdOr(const std::optional<Chapter>& c) { return c ? c->id : "-"; }

TEST(MangaDexNumbers, CompareByValue) {
  // Ascending; neighbours in the list compare less.
  const char* ordered[] = {"0",  "1",   "1.05", "1.5",  "2",  "9",
                           "10", "10a", "10b",  "10.5", "11", "100"};
  // Twelve strings give eleven adjacent pairs. "1.05" before "1.5" needs the fraction read as
  // decimal places, and "10b" before "10.5" puts letter suffixes ahead of fractions.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
    auto a = ParseChapterNumber(ordered[i]), b = ParseChapterNumber(ordered[i + 1]);
    // Must be an ASSERT: going on would dereference an empty optional.
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
  }
  EXPECT_EQ(*ParseChapterNumber("1.50"), *ParseChapterNumber("1.5"));
  EXPECT_EQ(*ParseChapterNumber(" 07 "), *ParseChapterNumber("7"));
  EXPECT_EQ(*ParseChapterNumber("6A"), *ParseChapterNumber("6a"));
  for (const char* bad :
       {"", " ", "Extra", "1-2", "7.", ".5", "-1", "1ab", "1.2.3", "99999999999999999999"}) {
    // The twenty nines are about 1e20, more than even an unsigned 64-bit integer holds (about
    // 1.8e19), so an overflowing number has to be refused, not wrapped.
    EXPECT_FALSE(ParseChapterNumber(bad)) << bad;
  }
}

TEST(MangaDexNeighbours, NextAndPrevTable) {
  // 1, 2 (two groups), 3 external, 4 unavailable, 5 empty, 5.5, 6a, 10, a oneshot.
  const auto feed = Feed({
      {.id = "c10", .number = "10"},
      {.id = "c1", .number = "1"},
      {.id = "c2-late", .number = "2", .group = "g2", .readable_at = 300},
      {.id = "c2-early", .number = "2", .group = "g3", .readable_at = 200},
      {.id = "c2-g1", .number = "2", .group = "g1", .readable_at = 400},
      {.id = "c3-ext", .number = "3", .pages = 0, .external = "https://example.org/3"},
      {.id = "c4-gone", .number = "4", .unavailable = true},
      {.id = "c5-empty", .number = "5", .pages = 0},
      {.id = "c5.5", .number = "5.5"},
      {.id = "c6a", .number = "6a"},
      {.id = "oneshot", .number = ""},
  });
  struct Case {
    // Built separately from the feed, so it may be a chapter the feed lacks, such as "x1" or
    // "fr4"; its place then comes from its number alone.
    Entry current;
    const char* next;
    const char* prev;
  };
  const Case cases[] = {
      // The current chapter's group is kept where it has the number...
      {{.id = "c1", .number = "1", .group = "g1"}, "c2-g1", "-"},
      // ...else the earliest readable_at.
      {{.id = "x1", .number = "1", .group = "g9"}, "c2-early", "-"},
      {{.id = "x1", .number = "1", .group = ""}, "c2-early", "-"},
      // External, unavailable and empty chapters are stepped over.
      {{.id = "c2-g1", .number = "2"}, "c5.5", "c1"},
      {{.id = "c5.5", .number = "5.5"}, "c6a", "c2-g1"},
      {{.id = "c6a", .number = "6a"}, "c10", "c5.5"},
      {{.id = "c10", .number = "10"}, "-", "c6a"},
      // A chapter between kept numbers, not in the feed (another language).
      {{.id = "fr4", .number = "4", .group = "g3"}, "c5.5", "c2-early"},
      // A oneshot has no neighbours.
      {{.id = "oneshot", .number = ""}, "-", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current.id + " group " + c.current.group);
    const Chapter current = Make(c.current);
    // For "fr4", next passes the empty 5 to reach 5.5; prev passes the external 3 to reach 2,
    // where group g3 selects "c2-early".
    EXPECT_EQ(IdOr(NextChapter(feed, current, false)), c.next);
    EXPECT_EQ(IdOr(PrevChapter(feed, current, false)), c.prev);
  }
}

TEST(MangaDexNeighbours, VolumesFirstWhereNumbersRestart) {
  const auto feed = Feed({
      {.id = "v2c1", .number = "1", .volume = "2"},
      {.id = "v1c2", .number = "2", .volume = "1"},
      {.id = "v1c1", .number = "1", .volume = "1"},
      {.id = "v10c1", .number = "1", .volume = "10"},
      {.id = "novol3", .number = "3", .volume = ""},
  });
  // Index 1 is the "v1c2" row; its successor by volume has a lower number, 1 in volume 2.
  const Chapter v1c2 = feed[1];
  EXPECT_EQ(IdOr(NextChapter(feed, v1c2, true)), "v2c1");
  EXPECT_EQ(IdOr(PrevChapter(feed, v1c2, true)), "v1c1");
  // Volumes compare by value too: as text, "10" would sort before "2".
  EXPECT_EQ(IdOr(NextChapter(feed, feed[0], true)), "v10c1");
  // Chapters without a volume come after every volume.
  EXPECT_EQ(IdOr(NextChapter(feed, feed[3], true)), "novol3");
  EXPECT_EQ(IdOr(FirstReadable(feed, true)), "v1c1");
  // Sorting last also makes the chapter without a volume the newest.
  EXPECT_EQ(IdOr(NewestReadable(feed, true)), "novol3");
  // Without the restart flag the volume is ignored: 1, 1, 1 (one kept), 2, 3.
  EXPECT_EQ(IdOr(NextChapter(feed, v1c2, false)), "novol3");
}

TEST(MangaDexNeighbours, FirstNewestListAndCount) {
  const auto feed = Feed({
      {.id = "c3-ext", .number = "3", .pages = 0, .external = "https://example.org/3"},
      {.id = "c2b", .number = "2", .group = "g2", .readable_at = 50},
      {.id = "c2a", .number = "2", .group = "g1", .readable_at = 60},
      {.id = "c1-ext", .number = "1", .pages = 0, .external = "https://example.org/1"},
      {.id = "c1", .number = "1", .readable_at = 90},
      {.id = "c4-gone", .number = "4", .unavailable = true},
      {.id = "os2", .number = "", .readable_at = 20},
      {.id = "os1", .number = "", .readable_at = 10},
  });
  // The oneshots are passed over while a numbered chapter is readable, and "c1-ext" loses number 1
  // because it is external.
  EXPECT_EQ(IdOr(FirstReadable(feed, false)), "c1");
  // Steps down past the unavailable 4 and the external 3 to number 2, where "c2b" (50) was
  // readable before "c2a" (60).
  EXPECT_EQ(IdOr(NewestReadable(feed, false)), "c2b");

  std::vector<std::string> ids;
  // Unlike the neighbour search, the list keeps an external chapter when its number has no
  // readable copy. Unavailable ones are dropped, and oneshots lead by readable_at without being
  // merged as duplicates.
  for (const Chapter& c : ChapterList(feed, false)) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"os1", "os2", "c1", "c2b", "c3-ext"}));
  const std::vector<std::string> g1 = {"g1"};
  ids.clear();
  // Preferring g1 changes only number 2, where "c2a" wins despite its later time.
  for (const Chapter& c : ChapterList(feed, false, g1)) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"os1", "os2", "c1", "c2a", "c3-ext"}));

  EXPECT_EQ(ReadableAfter(feed, feed[4], false), 1);  // 2 only: 3 is external
  // Counts numbers, not uploads: 1 and 2 make two, although 2 has two copies.
  EXPECT_EQ(ReadableAfter(feed, Make({.id = "c0", .number = "0"}), false), 2);
  EXPECT_EQ(ReadableAfter(feed, feed[6], false), 0);  // a oneshot

  // Only oneshots: the first is the earliest; no newest number.
  const auto oneshots = Feed(
      {{.id = "b", .number = "", .readable_at = 5}, {.id = "a", .number = "", .readable_at = 9}});
  EXPECT_EQ(IdOr(FirstReadable(oneshots, false)), "b");
  EXPECT_EQ(IdOr(NewestReadable(oneshots, false)), "-");
  EXPECT_EQ(IdOr(FirstReadable({}, false)), "-");
}

}  // namespace
}  // namespace inkloom::provider::mangadex
