// Reading API answers: the documented shapes, and fields that are missing,
// null, of another type or [] where a map belongs.
#include "provider/mangadex/parse.h"

#include <gtest/gtest.h>

namespace inkloom::provider::mangadex {
namespace {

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
  EXPECT_EQ(m->id, "f9c33607-9180-4ba6-b85c-e4b5faee7192");
  EXPECT_EQ(m->Name("en"), "Ryuu no Chaya");  // no en: the first given, not the alphabetical first
  EXPECT_EQ(m->Name("fr"), "Le salon");
  EXPECT_TRUE(m->description.empty());
  EXPECT_EQ(m->status, "completed");
  EXPECT_EQ(m->year, 2019);
  EXPECT_EQ(m->content_rating, "suggestive");
  EXPECT_EQ(m->available_languages, (std::vector<std::string>{"en", "fr"}));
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
  EXPECT_EQ(c->volume, "");
  EXPECT_EQ(c->title, "");
  EXPECT_EQ(c->pages, 6);
  EXPECT_FALSE(c->unavailable);  // missing counts as false
  EXPECT_EQ(c->readable_at, 1621834765);
  EXPECT_EQ(c->manga_id, "f9c33607-9180-4ba6-b85c-e4b5faee7192");
  ASSERT_TRUE(c->manga);
  EXPECT_EQ(c->manga->Name("en"), "Official Test");
  ASSERT_EQ(c->groups.size(), 2u);
  EXPECT_EQ(c->groups[0].name, "Some Group");
  EXPECT_EQ(c->groups[1].name, "");
}

TEST(MangaDexParse, WrongTypesKeepDefaults) {
  // Every attribute of the wrong type, relationships not an array.
  const char* body = R"({"result":"ok","data":{"id":"a54c491c-8e4c-4e97-8873-5b79e59da210",
    "attributes":{"volume":3,"chapter":{"x":1},"title":7,"pages":"6","externalUrl":false,
      "isUnavailable":"yes","readableAt":12},"relationships":{"type":"manga"}}})";
  auto c = ParseChapterAnswer(body);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->volume, "3");
  EXPECT_EQ(c->number, "");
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
    EXPECT_FALSE(ParseChapterAnswer(bad)) << bad;
    EXPECT_FALSE(ParseMangaAnswer(bad)) << bad;
  }
}

TEST(MangaDexParse, CollectionsAndAtHome) {
  auto list = ParseChapterList(R"({"result":"ok","response":"collection","limit":500,"offset":0,
    "total":2,"data":[{"id":"a54c491c-8e4c-4e97-8873-5b79e59da210","attributes":{"chapter":"1","pages":3}},
    "junk",{"id":"bad"}]})");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->total, 2);
  EXPECT_EQ(list->limit, 500);

  auto at_home =
      ParseAtHomeAnswer(R"({"result":"ok","baseUrl":"https://node.example:5678/tok/","chapter":
    {"hash":"3303dd","data":["1-a.png","2-b.png"],"dataSaver":["1-a.jpg"]}})");
  ASSERT_TRUE(at_home);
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
    EXPECT_FALSE(ParseAtHomeAnswer(bad)) << bad;
  }
}

TEST(MangaDexParse, ErrorsAndTimes) {
  auto e = ParseErrorAnswer(R"({"result":"error","errors":[{"id":"x","status":404,
    "title":"not_found_http_exception","detail":null,"context":null}]})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 404);
  EXPECT_EQ(e->title, "not_found_http_exception");
  EXPECT_EQ(e->detail, "");
  EXPECT_FALSE(ParseErrorAnswer("Your browser sent an invalid request."));

  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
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
