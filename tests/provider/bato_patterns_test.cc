// The site patterns over small fixture texts, and the conversions and checks
// around them. No network.
#include "provider/bato/patterns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "provider/bato/bato.h"

namespace inkloom::provider {
namespace {

using bato_patterns::AllMatches;
using bato_patterns::FirstMatch;
using bato_patterns::Pattern;
using Groups = std::vector<std::string>;

// An image list as the site escapes it inside an island's props attribute.
std::string Island(const std::string& entries) {
  // The result is a single line on purpose, because '.' in the patterns stops at a line feed. The
  // entries land between "[1,&quot;[" and "]&quot;]", and the urlP part gives the line more text
  // after the list.
  return "<astro-island uid=\"Z2\" component-url=\"/_astro/ImageList.js\" "
         "props=\"{&quot;chapterId&quot;:[0,5],"
         "&quot;imageFiles&quot;:[1,&quot;[" +
         entries + "]&quot;],&quot;urlP&quot;:[0,1]}\" ssr=\"\"></astro-island>";
}
// Entry("/a") gives [0,\&quot;/a\&quot;] with one real backslash before each &quot;. The address
// goes in unescaped, which lets cases place an ampersand or a line feed inside it.
std::string Entry(const std::string& address) { return "[0,\\&quot;" + address + "\\&quot;]"; }

struct Case {
  const char* name;
  Pattern pattern;
  bool all;  // all matches, else the first
  std::string text;
  // An empty outer list differs from a list holding one empty string: {{""}} expects one match
  // whose group is empty.
  std::vector<Groups> want;  // groups of each match; empty = no match
};

TEST(BatoPatterns, Table) {
  const std::string two =
      Entry("https://k07.mb.org/media/1/a.webp") + "," + Entry("https://k07.mb.org/media/1/b.webp");
  // Several cases hang on how far '.' reaches. A greedy group runs to the last closing sequence on
  // the line, taking in the text between, while a lazy one stops at the first. For the links, the
  // pattern wants a space after the data-hk attribute and another before href, so one shared space
  // fails and two succeed with nothing between them. In "/title/12-a/b-c/34-ch_5" the slash before
  // "b-c" is not followed by digits and a hyphen, so the title group grows to "a/b-c" and ends
  // before "/34-".
  const Case cases[] = {
      {"image-files group is the entry list", Pattern::kImageFiles, false, Island(two), {{two}}},
      {"image-files runs to the last closing sequence of the line",
       Pattern::kImageFiles,
       false,
       Island(Entry("a")) + "<i x=\"]&quot;]\">",
       {{Entry("a") + "]&quot;],&quot;urlP&quot;:[0,1]}\" ssr=\"\"></astro-island><i x=\""}}},
      {"image-files '.' does not cross a line feed",
       Pattern::kImageFiles,
       false,
       "<astro-island uid=\"Z2\"\nprops=\"{&quot;imageFiles&quot;:[1,&quot;[" + Entry("a") +
           "]&quot;]}\">",
       {}},
      {"image-files needs the island",
       Pattern::kImageFiles,
       false,
       "<div props=\"{&quot;imageFiles&quot;:[1,&quot;[" + Entry("a") + "]&quot;]}\">",
       {}},
      {"image-entry all entries in order",
       Pattern::kImageEntry,
       true,
       two,
       {{"https://k07.mb.org/media/1/a.webp"}, {"https://k07.mb.org/media/1/b.webp"}}},
      {"image-entry first only",
       Pattern::kImageEntry,
       false,
       two,
       {{"https://k07.mb.org/media/1/a.webp"}}},
      {"image-entry with an ampersand is left out, neighbours stay",
       Pattern::kImageEntry,
       true,
       Entry("/a.png") + "," + Entry("/b.png?x=1&y=2") + "," + Entry("/c.png"),
       {{"/a.png"}, {"/c.png"}}},
      {"image-entry [^&] crosses a line feed",
       Pattern::kImageEntry,
       true,
       Entry("/a\nb.png"),
       {{"/a\nb.png"}}},
      {"image-entry empty address", Pattern::kImageEntry, true, Entry(""), {{""}}},
      {"next-link",
       Pattern::kNextLink,
       false,
       "<a data-hk=\"0-6-1\" class=\"x\" href=\"/no\"><a data-hk=\"0-6-0\" class=\"btn\" "
       "href=\"/title/1-a/2-ch_3\">Next</a>",
       {{"/title/1-a/2-ch_3"}}},
      {"next-link first of two",
       Pattern::kNextLink,
       false,
       "<a data-hk=\"0-6-0\" class=\"b\" href=\"/one\"> <a data-hk=\"0-6-0\" class=\"b\" "
       "href=\"/two\">",
       {{"/one"}}},
      {"next-link single space before href does not match",
       Pattern::kNextLink,
       false,
       "<a data-hk=\"0-6-0\" href=\"/title/1-a/2-ch_3\">",
       {}},
      {"next-link two spaces and no text match",
       Pattern::kNextLink,
       false,
       "<a data-hk=\"0-6-0\"  href=\"/x\">",
       {{"/x"}}},
      {"next-link href ending in a single quote",
       Pattern::kNextLink,
       false,
       "<a data-hk=\"0-6-0\" class=\"b\" href=\"/title/1-a/2-ch_3'>",
       {{"/title/1-a/2-ch_3"}}},
      {"next-link does not cross a line feed",
       Pattern::kNextLink,
       false,
       "<a data-hk=\"0-6-0\" class=\"b\"\n href=\"/x\">",
       {}},
      {"next-link skips an anchor without href on its line",
       Pattern::kNextLink,
       false,
       "<a data-hk=\"0-6-0\" class=\"off\">\n<a data-hk=\"0-6-0\" class=\"b\" href=\"/y\">",
       {{"/y"}}},
      {"prev-link",
       Pattern::kPrevLink,
       false,
       "<a data-hk=\"0-6-0\" class=\"b\" href=\"/next\"><a data-hk=\"0-5-0\" class=\"b\" "
       "href=\"/prev\">",
       {{"/prev"}}},
      {"thumbnail",
       Pattern::kThumbnail,
       false,
       "<img data-hk=\"0-0-2\" class=\"a\" src=\"/logo.png\"><img data-hk=\"0-1-0\" "
       "class=\"w-full\" src=\"https://x/t.jpg\" alt=\"\">",
       {{"https://x/t.jpg"}}},
      {"thumbnail src ending in a single quote",
       Pattern::kThumbnail,
       false,
       "<img data-hk=\"0-1-0\" class=\"w\" src=\"https://x/t.jpg'>",
       {{"https://x/t.jpg"}}},
      {"chapter-list all in page order",
       Pattern::kChapterList,
       true,
       "<div class=\"space-x-1\"><a href=\"/title/1-a/2-ch_1\" class=\"l\">Chapter 1</a></div>\n"
       "<div class=\"space-x-1\"><a href=\"/title/1-a/3-ch_2\" class=\"l\">Chapter 2</a></div>",
       {{"/title/1-a/2-ch_1"}, {"/title/1-a/3-ch_2"}}},
      {"chapter-list several on one line",
       Pattern::kChapterList,
       true,
       "<div class=\"space-x-1\"><a href=\"/c1\" class=\"l\">1</a></div><div "
       "class=\"space-x-1\"><a href=\"/c2\" class=\"l\">2</a></div>",
       {{"/c1"}, {"/c2"}}},
      {"chapter-list needs the closing tag on the line",
       Pattern::kChapterList,
       true,
       "<div class=\"space-x-1\"><a href=\"/c1\" class=\"l\">1\n</a></div>",
       {}},
      {"slugs", Pattern::kSlugs, true, "/title/123-some-title/456-ch_7", {{"some-title", "ch_7"}}},
      {"slugs title slug runs past a slash without digits and hyphen",
       Pattern::kSlugs,
       true,
       "/title/12-a/b-c/34-ch_5",
       {{"a/b-c", "ch_5"}}},
      {"slugs empty digit runs", Pattern::kSlugs, true, "/title/-a/-x", {{"a", "x"}}},
      {"slugs chapter slug stops at a line feed; all matches",
       Pattern::kSlugs,
       true,
       "/title/1-a/2-ch_3\n/title/4-b/5-ch_6",
       {{"a", "ch_3"}, {"b", "ch_6"}}},
      {"slugs without a chapter part", Pattern::kSlugs, true, "/title/123-some-title", {}},
      {"ids", Pattern::kIds, true, "/title/123-some-title/456-ch_7", {{"123", "456"}}},
      {"ids empty title digits", Pattern::kIds, true, "/title/-some-title/456-ch_7", {{"", "456"}}},
      {"ids without a chapter part", Pattern::kIds, true, "/title/123-some-title", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Groups> got;
    if (c.all) {
      // The expected rows list capture groups only, so a match is compared without its full text.
      for (const auto& m : AllMatches(c.pattern, c.text)) got.emplace_back(m.begin(), m.end());
    } else if (auto m = FirstMatch(c.pattern, c.text)) {
      // When nothing matches, got stays empty and equals the {} of the table.
      got.emplace_back(m->begin(), m->end());
    }
    EXPECT_EQ(got, c.want);
  }
}

// Pins the pattern texts character by character, so an edit that happens to keep the table's cases
// passing is still noticed.
TEST(BatoPatterns, TextsAreExact) {
  // Both the leading parts and the group are greedy, and the island tag, the props attribute and
  // the list must share one line.
  EXPECT_EQ(bato_patterns::Text(Pattern::kImageFiles),
            R"re(<astro-island.*props=".*;imageFiles&quot;:\[1,&quot;\[(.*)]&quot;])re");
  // [^&]* cannot pass an ampersand. For /a it first takes the backslash of the closing \&quot; as
  // well and then gives it back, leaving "/a"; an address with its own ampersand never reaches the
  // closing sequence, so that entry yields no match.
  EXPECT_EQ(bato_patterns::Text(Pattern::kImageEntry), R"re(\[0,\\&quot;([^&]*)\\&quot;])re");
  // The closing class accepts either quote character, so the address ends at whichever comes
  // first.
  EXPECT_EQ(bato_patterns::Text(Pattern::kNextLink),
            R"re(<a data-hk="0-6-0" .*? href="(.*?)["'])re");
  // Differs from the next link only in the data-hk value, 0-5-0 against 0-6-0, so a mix-up of the
  // two would swap the reading direction.
  EXPECT_EQ(bato_patterns::Text(Pattern::kPrevLink),
            R"re(<a data-hk="0-5-0" .*? href="(.*?)["'])re");
  EXPECT_EQ(bato_patterns::Text(Pattern::kThumbnail),
            R"re(<img data-hk="0-1-0" .*? src="(.*?)["'])re");
  // This text contains a parenthesis followed by a double quote, which would end a raw string
  // without a delimiter; hence the "re" around these literals.
  EXPECT_EQ(bato_patterns::Text(Pattern::kChapterList),
            R"re(<div class="space-x-1">.*?<a href="(.*?)" .*?>.*?</a>)re");
  // Digits may be absent but the hyphens may not. The last group is greedy and takes the rest of
  // the line, whereas the title group ends at the first slash that is followed by optional digits
  // and a hyphen.
  EXPECT_EQ(bato_patterns::Text(Pattern::kSlugs), R"re(/title/\d*-(.*?)/\d*-(.*))re");
  // Captures the digit runs that the slug pattern leaves out, so an address without digits still
  // matches and gives an empty string, which the conversion then has to report.
  EXPECT_EQ(bato_patterns::Text(Pattern::kIds), R"re(/title/(\d*)-.*?/(\d*)-.*)re");
}

// Operations that work on given text need no site.
class BatoText : public ::testing::Test {
 protected:
  Bato bato_{"http://127.0.0.1:1"};
};

TEST_F(BatoText, ImageList) {
  // The island stands between line feeds as it would in a page. "/b&c" drops out because an
  // entry's address cannot contain an ampersand, and its neighbours keep their order without a gap
  // or an error.
  auto list = bato_.GetImageList(
      "<html>\n" + Island(Entry("/a") + "," + Entry("/b&c") + "," + Entry("/d")) + "\n</html>");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, (std::vector<std::string>{"/a", "/d"}));

  // An island with no entries is a success with an empty list; only a page without the island is
  // an error. Callers can tell the two apart.
  auto empty = bato_.GetImageList(Island(""));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  auto none = bato_.GetImageList("<html><body>removed</body></html>");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no more content");
}

TEST_F(BatoText, NeighbourLinks) {
  const std::string page =
      "<a data-hk=\"0-5-0\" class=\"b\" href=\"/title/1-a/1-ch_1\">"
      "<a data-hk=\"0-6-0\" class=\"b\" href=\"/title/1-a/3-ch_3\">";
  // value_or turns a failed lookup into the text "error", so it shows up as a plain mismatch and
  // no absent value is read.
  EXPECT_EQ(bato_.GetPrev(page).value_or("error"), "/title/1-a/1-ch_1");
  EXPECT_EQ(bato_.GetNext(page).value_or("error"), "/title/1-a/3-ch_3");
  // A page with only the previous link must make GetNext fail; it may not fall back to the other
  // anchor. The last line checks the reverse.
  auto next = bato_.GetNext("<a data-hk=\"0-5-0\" class=\"b\" href=\"/p\">");
  ASSERT_FALSE(next);
  EXPECT_FALSE(next.error().message().empty());
  EXPECT_FALSE(bato_.GetPrev("<a data-hk=\"0-6-0\" class=\"b\" href=\"/n\">"));
}

TEST_F(BatoText, TitleAndChapter) {
  auto tc = bato_.GetTitleAndChapter("/title/123-some-title/456-ch_7");
  ASSERT_TRUE(tc) << tc.error().message();
  EXPECT_EQ(tc->title, "some-title");
  EXPECT_EQ(tc->chapter, "ch_7");
  // Without a second path part there is no chapter to split off, and the call fails as a whole: no
  // title is handed back alone.
  auto none = bato_.GetTitleAndChapter("/title/123-some-title");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no title or chapter found");
}

// The ids and the error come back side by side, so the ids are checked on failure too. A title
// that cannot be converted leaves both at 0, even where the chapter is the valid 456 or 5. If only
// the chapter fails, the title is kept and the chapter holds what the conversion gave: 0 for empty
// digits, kMax for 99999999999999999999.
TEST_F(BatoText, TitleIdAndChapterId) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct IdCase {
    const char* sub_url;
    int64_t title, chapter;
    const char* error;  // substring of the message; nullptr = no error
  } cases[] = {
      {"/title/123-some-title/456-ch_7", 123, 456, nullptr},
      {"/title/-some-title/456-ch_7", 0, 0, "\"\""},
      {"/title/123-some-title", 0, 0, "no title or chapter found"},
      {"/title/123-x/-ch_7", 123, 0, "\"\""},
      {"/title/99999999999999999999-x/5-ch_1", 0, 0, "\"99999999999999999999\""},
      {"/title/5-x/99999999999999999999-ch_1", 5, kMax, "\"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub_url);
    auto ids = bato_.GetTitleIdAndChapterId(c.sub_url);
    EXPECT_EQ(ids.title_id, c.title);
    EXPECT_EQ(ids.chapter_id, c.chapter);
    if (c.error) {
      ASSERT_TRUE(ids.error);
      // The expected fragment includes the quotation marks, so the message must show the offending
      // digits, and an empty run appears as "".
      EXPECT_NE(ids.error->message().find(c.error), std::string::npos) << ids.error->message();
    } else {
      // The streamed message is evaluated only when the expectation fails, so an absent error is
      // not dereferenced on the passing path.
      EXPECT_FALSE(ids.error) << ids.error->message();
    }
  }
}

TEST(ConvertDecimal, Values) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Overflow saturates while malformed text gives 0. The largest int64_t, 9223372036854775807,
  // converts without an error; one more returns the same value together with an error, so the
  // value alone cannot tell them apart. "12a" gives 0 and not the 12 read so far, and "007" is
  // decimal 7.
  struct {
    const char* text;
    int64_t value;
    bool error;
  } cases[] = {
      {"0", 0, false},
      {"456", 456, false},
      {"007", 7, false},
      {"9223372036854775807", kMax, false},
      {"9223372036854775808", kMax, true},
      {"99999999999999999999999", kMax, true},
      {"", 0, true},
      {"12a", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [value, error] = ConvertDecimal(c.text);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(error.has_value(), c.error);
    if (error) {
      // The message must quote the input, which keeps even an empty text visible as "".
      EXPECT_NE(error->message().find(std::string("\"") + c.text + "\""), std::string::npos);
    }
  }
}

TEST(NormalizeSiteAddress, AcceptedAndRejected) {
  // All trailing slashes go, so "//" after the port leaves nothing behind and a path beginning
  // with a slash can be appended. The rest is kept as written, including an upper-case scheme and
  // a sub-path.
  const std::pair<const char*, const char*> accepted[] = {
      {"https://bato.to", "https://bato.to"},
      {"https://bato.to/", "https://bato.to"},
      {"http://127.0.0.1:8123//", "http://127.0.0.1:8123"},
      {"HTTPS://mirror.example/sub", "HTTPS://mirror.example/sub"},
  };
  for (auto [in, want] : accepted) {
    SCOPED_TRACE(in);
    auto got = NormalizeSiteAddress(in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // The rejected inputs cover a missing scheme, schemes other than http and https, an empty host,
  // a query, a fragment, a space, and a user part before the host.
  for (const char* in : {"", "bato.to", "file:///etc/passwd", "ftp://bato.to", "https://",
                         "https:///x", "https://bato.to?x=1", "https://bato.to#f", "https://ba to",
                         "https://u@bato.to", "javascript:alert(1)"}) {
    SCOPED_TRACE(in);
    auto got = NormalizeSiteAddress(in);
    // If a bad address is accepted by mistake, the streamed value shows what it was turned into.
    ASSERT_FALSE(got) << *got;
    // Each rejection must mention INKLOOM_SITE, whatever the reason for it.
    EXPECT_NE(got.error().message().find("INKLOOM_SITE"), std::string::npos);
  }
}

}  // namespace
}  // namespace inkloom::provider
