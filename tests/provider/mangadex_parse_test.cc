// Reading API answers: the documented shapes, and fields that are missing,
// null, of another type or [] where a map belongs.
#include "provider/mangadex/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "provider/mangadex/api.h"

namespace inkloom::provider::mangadex {
namespace {

// The answer holds an id in capitals, a description given as [] and a null among the languages.
// None of these fails the parse: each is normalised or dropped by itself, and the other fields
// still read.
TEST(MangaDexParse, MangaWithCoverAndOrderedTitles) {
  const char* body = R"({"result":"ok","response":"entity","data":{
    "id":"F9C33607-9180-4BA6-B85C-E4B5FAEE7192","type":"manga",
    "attributes":{"title":{"ja-ro":"Ryuu no Chaya","fr":"Le salon"},"description":[],
      "status":"completed","year":2019,"contentRating":"suggestive",
      "availableTranslatedLanguages":["en",null,"fr"],"chapterNumbersResetOnNewVolume":true},
    "relationships":[{"id":"4f3bcae4-2d96-4c9d-932c-90181d9c873e","type":"author"},
      {"id":"1ac6b1e2-2b7a-4a1f-9a3c-3b5d0c6c1f00","type":"cover_art",
       "attributes":{"fileName":"26dd2770-d383-42e9-a42b-32765a4d99c8.png"}}]}})";
  auto m = ParseMangaAnswer(body);
  ASSERT_TRUE(m);
  // The body gives this id in capitals and it comes out in lower case, so ids from different
  // answers compare as plain text.
  EXPECT_EQ(m->id, "f9c33607-9180-4ba6-b85c-e4b5faee7192");
  EXPECT_EQ(m->Name("en"), "Ryuu no Chaya");  // no en: the first given, not the alphabetical first
  EXPECT_EQ(m->Name("fr"), "Le salon");
  EXPECT_TRUE(m->description.empty());
  EXPECT_EQ(m->status, "completed");
  EXPECT_EQ(m->year, 2019);
  EXPECT_EQ(m->content_rating, "suggestive");
  // The null between the two codes is dropped, not kept as an empty string, and the order of the
  // rest stays.
  EXPECT_EQ(m->available_languages, (std::vector<std::string>{"en", "fr"}));
  // The author relationship comes first and has no attributes, so the cover has to be found by its
  // type and not by its position.
  EXPECT_EQ(m->cover_file, "26dd2770-d383-42e9-a42b-32765a4d99c8.png");
  EXPECT_TRUE(m->numbers_reset_per_volume);
}

TEST(MangaDexParse, ChapterFieldsAndRelationships) {
  const char* body = R"({"result":"ok","response":"entity","data":{
    "id":"a54c491c-8e4c-4e97-8873-5b79e59da210","type":"chapter",
    "attributes":{"volume":null,"chapter":"5.5","title":null,"translatedLanguage":"en",
      "externalUrl":null,"pages":6,"readableAt":"2021-05-24T05:39:25+00:00"},
    "relationships":[
      {"id":"145f9110-0a6c-4b71-8737-6acb1a3c5da4","type":"scanlation_group","attributes":{"name":"Some Group"}},
      {"id":"245f9110-0a6c-4b71-8737-6acb1a3c5da4","type":"scanlation_group"},
      {"id":"f9c33607-9180-4ba6-b85c-e4b5faee7192","type":"manga",
       "attributes":{"title":{"en":"Official Test"},"chapterNumbersResetOnNewVolume":false}},
      {"id":"d2ae45e0-b5e2-4e7f-a688-17925c2d7d6b","type":"user"}]}})";
  auto c = ParseChapterAnswer(body);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->number, "5.5");
  // The body has null for volume and title. Both read as empty text, so a caller cannot tell null
  // from an empty string.
  EXPECT_EQ(c->volume, "");
  EXPECT_EQ(c->title, "");
  EXPECT_EQ(c->pages, 6);
  EXPECT_FALSE(c->unavailable);  // missing counts as false
  // 2021-05-24 is day 18,771 since 1970, which gives 1,621,814,400 seconds; 05:39:25 adds 20,365.
  EXPECT_EQ(c->readable_at, 1621834765);
  EXPECT_EQ(c->manga_id, "f9c33607-9180-4ba6-b85c-e4b5faee7192");
  // The manga relationship carries attributes, so the chapter brings its manga's title along
  // without a second answer.
  ASSERT_TRUE(c->manga);
  EXPECT_EQ(c->manga->Name("en"), "Official Test");
  // A group without attributes still counts and keeps its place, with an empty name. The user
  // relationship is not taken for a group.
  ASSERT_EQ(c->groups.size(), 2u);
  EXPECT_EQ(c->groups[0].name, "Some Group");
  EXPECT_EQ(c->groups[1].name, "");
}

// A valid id is enough for a chapter to be read: an attribute of the wrong type costs that one
// field, not the answer. Relationships given as an object count as none, which leaves manga_id
// empty.
TEST(MangaDexParse, WrongTypesKeepDefaults) {
  // Every attribute of the wrong type, relationships not an array.
  const char* body = R"({"result":"ok","data":{"id":"a54c491c-8e4c-4e97-8873-5b79e59da210",
    "attributes":{"volume":3,"chapter":{"x":1},"title":7,"pages":"6","externalUrl":false,
      "isUnavailable":"yes","readableAt":12},"relationships":{"type":"manga"}}})";
  auto c = ParseChapterAnswer(body);
  ASSERT_TRUE(c);
  // A number where text belongs is kept as its text, while the object given for chapter below has
  // no such reading and leaves the field empty.
  EXPECT_EQ(c->volume, "3");
  EXPECT_EQ(c->number, "");
  // The reverse does not hold: the text "6" is not converted to a number, so pages stays at 0.
  EXPECT_EQ(c->pages, 0);
  EXPECT_EQ(c->external_url, "");
  EXPECT_FALSE(c->unavailable);
  EXPECT_EQ(c->readable_at, 0);
  EXPECT_EQ(c->manga_id, "");

  // Not answers at all.
  for (const char* bad :
       {"", "null", "[]", "<html>busy</html>", R"({"result":"error"})", R"({"result":"ok"})",
        R"({"result":"ok","data":[]})", R"({"result":"ok","data":{"id":"not-a-uuid"}})",
        R"({"result":"ok","data":{)"}) {
    // Both parsers must refuse each body. Even with result "ok", data has to be an object whose id
    // is a UUID, and JSON that breaks off halfway yields nothing instead of a partial record.
    EXPECT_FALSE(ParseChapterAnswer(bad)) << bad;
    EXPECT_FALSE(ParseMangaAnswer(bad)) << bad;
  }
}

TEST(MangaDexParse, CollectionsAndAtHome) {
  auto list = ParseChapterList(R"({"result":"ok","response":"collection","limit":500,"offset":0,
    "total":2,"data":[{"id":"a54c491c-8e4c-4e97-8873-5b79e59da210","attributes":{"chapter":"1","pages":3}},
    "junk",{"id":"bad"}]})");
  ASSERT_TRUE(list);
  // The text "junk" and the object with a malformed id are skipped one by one, so a bad entry does
  // not cost the good ones.
  EXPECT_EQ(list->items.size(), 1u);
  // This is the total the answer states, not a count of the items read: here it is 2 while one
  // item is left.
  EXPECT_EQ(list->total, 2);
  EXPECT_EQ(list->limit, 500);

  auto at_home =
      ParseAtHomeAnswer(R"({"result":"ok","baseUrl":"https://node.example:5678/tok/","chapter":
    {"hash":"3303dd","data":["1-a.png","2-b.png"],"dataSaver":["1-a.jpg"]}})");
  ASSERT_TRUE(at_home);
  // The slash at the end of baseUrl is removed, so a path can be joined to it with a single slash.
  EXPECT_EQ(at_home->base_url, "https://node.example:5678/tok");
  EXPECT_EQ(at_home->data.size(), 2u);

  // A base that is not http(s), or file names that leave the chapter's path.
  for (
      const char* bad : {
          R"({"result":"ok","baseUrl":"file:///etc","chapter":{"hash":"h","data":["1.png"]}})",
          R"({"result":"ok","baseUrl":"https://n.example","chapter":{"hash":"..","data":["1.png"]}})",
          R"({"result":"ok","baseUrl":"https://n.example","chapter":{"hash":"h","data":["../x"]}})",
          R"({"result":"ok","baseUrl":"https://n.example","chapter":{"hash":"h","data":["a?b"]}})",
      }) {
    // The hash and the file names become parts of an address, so "..", a slash or a question mark
    // in them could change which address is asked for. The whole answer is refused, not just the
    // name.
    EXPECT_FALSE(ParseAtHomeAnswer(bad)) << bad;
  }
}

// The outer object is the first level, so only depth - 1 brackets are added: a depth of 3 gives
// data as [[]]. Depth must be at least 2, since with 1 data would have no value, and with 0 the
// cast would wrap to a huge length.
std::string Nested(int depth) {
  return R"({"result":"ok","data":)" + std::string(static_cast<size_t>(depth - 1), '[') +
         std::string(static_cast<size_t>(depth - 1), ']') + "}";
}

// Puts n copies of one into the data array, with commas between them: Values(3, "0") ends in
// [0,0,0]. With n at 0 the array is empty.
std::string Values(size_t n, std::string_view one) {
  std::string body = R"({"result":"ok","data":[)";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) body += ',';
    body += one;
  }
  return body + "]}";
}

TEST(MangaDexParse, AnswersBeyondTheBoundsAreRefusedUnread) {
  struct Case {
    const char* name;
    std::string body;
    JsonBounds want;
  };
  // The envelope is one object and one value beside the data's values.
  const Case cases[] = {
      {"nested 100,000 deep", Nested(100'000), JsonBounds::kTooDeep},
      {"nested to the bound", Nested(kMaxJsonDepth), JsonBounds::kWithin},
      {"one past it", Nested(kMaxJsonDepth + 1), JsonBounds::kTooDeep},
      {"8 million values under 16 MiB", Values(8'000'000, "0"), JsonBounds::kTooMany},
      {"empty objects", Values(kMaxJsonValues, "{}"), JsonBounds::kTooMany},
      {"values to the bound", Values(kMaxJsonValues - 3, "0"), JsonBounds::kWithin},
      {"one past it", Values(kMaxJsonValues - 2, "0"), JsonBounds::kTooMany},
      // Brackets and commas inside strings, escaped quotes among them, are text.
      {"text", R"({"result":"ok","data":[],"x":")" + std::string(1000, '[') + R"("[,,"})",
       JsonBounds::kWithin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckJsonBounds(c.body), c.want);
    // Being within the bounds says nothing about the contents, so the refusals below are asked
    // only of the bodies past a bound.
    if (c.want == JsonBounds::kWithin) continue;
    EXPECT_FALSE(ParseMangaList(c.body));
    EXPECT_FALSE(ParseChapterList(c.body));
    EXPECT_FALSE(ParseAtHomeAnswer(c.body));
    EXPECT_FALSE(ParseErrorAnswer(c.body));
  }
  // Within the bounds, the same shapes still read.
  auto list = ParseChapterList(Values(1000, R"({"id":"a54c491c-8e4c-4e97-8873-5b79e59da210"})"));
  ASSERT_TRUE(list);
  // All the entries have the same id, and each is kept: the list does not merge duplicates.
  EXPECT_EQ(list->items.size(), 1000u);
}

TEST(MangaDexParse, RetryWaitsWithinASecondAndAnHour) {
  using std::chrono::seconds;
  // A fixed "now": 2024-01-01T00:00:00Z.
  const auto now = std::chrono::system_clock::time_point(seconds(1704067200));
  struct Case {
    const char* header;
    const char* value;
    seconds want;
  };
  // Retry-After is a count of seconds or a date in one of the three HTTP forms, while
  // X-RateLimit-Retry-After is a moment in Unix time: 1704067215 less now is 15. That is why the
  // lowest 64-bit number means the longest wait in the first, where its size counts, and the
  // shortest in the second, where it is long past. Numbers too large for 64 bits give the longest
  // wait, and text that is not wholly a number or a date gives one second.
  const Case cases[] = {
      {"Retry-After", "3", seconds(3)},
      {"Retry-After", " 7 ", seconds(7)},
      {"Retry-After", "-4", seconds(4)},  // seen from the site: its size counts
      {"Retry-After", "0", seconds(1)},
      {"Retry-After", "-9223372036854775808", kMaxSiteWait},
      {"Retry-After", "9223372036854775807", kMaxSiteWait},
      {"Retry-After", "184467440737095516160000", kMaxSiteWait},
      {"Retry-After", "Mon, 01 Jan 2024 00:00:30 GMT", seconds(30)},
      {"Retry-After", "Monday, 01-Jan-24 00:02:00 GMT", seconds(120)},
      {"Retry-After", "Mon Jan  1 00:00:10 2024", seconds(10)},
      {"Retry-After", "Sun, 31 Dec 2023 23:00:00 GMT", seconds(1)},    // past
      {"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT", kMaxSiteWait},  // far
      {"Retry-After", "soon", seconds(1)},
      {"Retry-After", "12abc", seconds(1)},
      {"Retry-After", "", seconds(1)},
      {"X-RateLimit-Retry-After", "1704067215", seconds(15)},
      {"X-RateLimit-Retry-After", "1704067100", seconds(1)},
      {"X-RateLimit-Retry-After", "-9223372036854775808", seconds(1)},
      {"X-RateLimit-Retry-After", "9223372036854775807", kMaxSiteWait},
      {"X-RateLimit-Retry-After", "99999999999999999999999999", kMaxSiteWait},
      {"X-Other", "5", seconds(1)},
  };
  for (const Case& c : cases) {
    HttpResponse r{.status = 429, .body = "", .headers = {{c.header, c.value}}};
    EXPECT_EQ(RetryWait(r, now), c.want) << c.header << ": " << c.value;
  }
  // X-RateLimit-Retry-After (the site's own) goes before Retry-After.
  HttpResponse both{.status = 429,
                    .body = "",
                    .headers = {{"Retry-After", "60"}, {"X-RateLimit-Retry-After", "1704067202"}}};
  // 1704067202 is two seconds after now. The 60 is ignored, though it asks for the longer wait.
  EXPECT_EQ(RetryWait(both, now), seconds(2));
}

TEST(MangaDexParse, ErrorsAndTimes) {
  auto e = ParseErrorAnswer(R"({"result":"error","errors":[{"id":"x","status":404,
    "title":"not_found_http_exception","detail":null,"context":null}]})");
  ASSERT_TRUE(e);
  // The status comes from the entry in errors, since the body's top level has none.
  EXPECT_EQ(e->status, 404);
  EXPECT_EQ(e->title, "not_found_http_exception");
  EXPECT_EQ(e->detail, "");
  EXPECT_FALSE(ParseErrorAnswer("Your browser sent an invalid request."));

  struct Case {
    const char* text;
    // Optional, because 0 is a valid result: it is the epoch itself, as the first case shows.
    std::optional<int64_t> want;
  };
  // The offset is taken off to reach UTC: 07:39:25 at +02:00 and 00:39:25 at -05:00 are both
  // 05:39:25. Fractions of a second are dropped. A day that does not exist is refused, not rolled
  // into March, and an offset needs its colon.
  const Case cases[] = {
      {"1970-01-01T00:00:00+00:00", 0},
      {"2021-05-24T05:39:25+00:00", 1621834765},
      {"2021-05-24T05:39:25Z", 1621834765},
      {"2021-05-24T07:39:25.123+02:00", 1621834765},
      {"2021-05-24T00:39:25-05:00", 1621834765},
      {"2021-02-30T00:00:00Z", std::nullopt},
      {"2021-05-24", std::nullopt},
      {"2021-05-24T05:39:25+0000", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTimestamp(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace inkloom::provider::mangadex
