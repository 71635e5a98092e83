// Pasted MangaDex addresses and the address settings.
#include "provider/mangadex/address.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "provider/mangadex/config.h"

namespace inkloom::provider::mangadex {
namespace {

// In lower case, because the tests compare parsed ids with it, including those typed in upper
// case.
constexpr const char* kId = "a54c491c-8e4c-4e97-8873-5b79e59da210";

TEST(MangaDexAddress, AcceptedForms) {
  struct Case {
    std::string typed;
    AddressKind kind;
    // Empty when the path names no page. A page in the query doesn't count: "?page=2" leaves this
    // empty, while "/12?x=1#top" gives 12.
    std::optional<int> page;
  };
  const std::string id = kId;
  const std::string upper = "A54C491C-8E4C-4E97-8873-5B79E59DA210";
  const Case cases[] = {
      {"https://mangadex.org/chapter/" + id, AddressKind::kChapter, {}},
      {"http://mangadex.org/chapter/" + id + "/", AddressKind::kChapter, {}},
      {"mangadex.org/chapter/" + id, AddressKind::kChapter, {}},
      {"  HTTPS://MangaDex.org/chapter/" + upper + "  ", AddressKind::kChapter, {}},
      {"https://mangadex.org/chapter/" + id + "/3", AddressKind::kChapter, 3},
      {"https://mangadex.org/chapter/" + id + "/12?x=1#top", AddressKind::kChapter, 12},
      {"https://mangadex.org/chapter/" + id + "?page=2", AddressKind::kChapter, {}},
      {"https://canary.mangadex.dev/chapter/" + id, AddressKind::kChapter, {}},
      {"https://www.mangadex.org/chapter/" + id, AddressKind::kChapter, {}},
      {"https://mangadex.org/title/" + id, AddressKind::kTitle, {}},
      {"https://mangadex.org/title/" + upper + "/some-slug", AddressKind::kTitle, {}},
      {"https://mangadex.org/title/" + id + "/some-slug/?tab=art", AddressKind::kTitle, {}},
      {"mangadex.org/manga/" + id, AddressKind::kTitle, {}},
      {"https://canary.mangadex.dev/title/" + id + "/x", AddressKind::kTitle, {}},
  };
  // The same lower-case id is expected from each form, whatever scheme, host, slug, case or
  // surrounding spaces it was typed with.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto a = ParseAddress(c.typed);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, c.kind);
    EXPECT_EQ(a->id, id);
    EXPECT_EQ(a->page, c.page);
  }
}

TEST(MangaDexAddress, RejectedForms) {
  const std::string id = kId;
  // Mostly near misses of an accepted form, wrong in one place: an id one digit short or one too
  // long, an underscore for a hyphen, a g among the hex digits, page 0, a path part too many, or a
  // host that merely begins with the right name. The bare id is refused as well.
  const std::string rejected[] = {
      "",
      id,
      "https://mangadex.org/",
      "https://mangadex.org/chapter/",
      "https://mangadex.org/chapter/" + id.substr(1),
      "https://mangadex.org/chapter/" + id + "x",
      "https://mangadex.org/chapter/a54c491c_8e4c-4e97-8873-5b79e59da210",
      "https://mangadex.org/chapter/g54c491c-8e4c-4e97-8873-5b79e59da210",
      "https://mangadex.org/chapter/" + id + "/0",
      "https://mangadex.org/chapter/" + id + "/two",
      "https://mangadex.org/chapter/" + id + "/2/3",
      "https://mangadex.org/title/" + id + "/slug/more",
      "https://mangadex.org/group/" + id,
      "https://mangadex.org//chapter/" + id,
      "https://evil.example/chapter/" + id,
      "https://mangadex.org.evil.example/chapter/" + id,
      "https://user@mangadex.org/chapter/" + id,
      "ftp://mangadex.org/chapter/" + id,
      "https://bato.to/title/110100-moonlit-harbor/2000002-ch_2",
  };
  for (const std::string& typed : rejected) {
    EXPECT_FALSE(ParseAddress(typed)) << typed;
  }
}

TEST(MangaDexConfig, NormalizeAddress) {
  struct Case {
    const char* given;
    const char* want;  // nullptr: refused
  };
  // One slash at the end is dropped, and a scheme in capitals is accepted and kept as typed.
  // Unlike a pasted address, a setting must state its scheme, and it can't have a user, a space, a
  // query or a fragment.
  const Case cases[] = {
      {"https://api.mangadex.org", "https://api.mangadex.org"},
      {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api"},
      {"HTTPS://api.mangadex.network/report", "HTTPS://api.mangadex.network/report"},
      {"ftp://api.mangadex.org", nullptr},
      {"api.mangadex.org", nullptr},
      {"https://", nullptr},
      {"https://:80/", nullptr},
      {"https://u@host", nullptr},
      {"https://host/a b", nullptr},
      {"https://host/?q=1", nullptr},
      {"https://host/#x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto got = NormalizeAddress("INKLOOM_MANGADEX_API", c.given);
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      // The error must name the setting, so that whoever reads it knows which variable to mend.
      EXPECT_NE(got.error().message().find("INKLOOM_MANGADEX_API"), std::string::npos);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Covers the three states a variable can be in: not set, set to nothing, and set to an address.
// The first two give the default, and the third is normalized, so "/report/" loses its last slash.
TEST(MangaDexConfig, FromEnvironment) {
  unsetenv("INKLOOM_MANGADEX_API");
  setenv("INKLOOM_MANGADEX_UPLOADS", "", 1);
  setenv("INKLOOM_MANGADEX_REPORT", "http://127.0.0.1:9/report/", 1);
  auto config = ConfigFromEnvironment();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->api, kDefaultApi);
  EXPECT_EQ(config->uploads, kDefaultUploads);
  EXPECT_EQ(config->report, "http://127.0.0.1:9/report");

  // The report address is still good here, yet one refused setting fails the whole configuration,
  // and no default takes its place.
  setenv("INKLOOM_MANGADEX_UPLOADS", "file:///etc", 1);
  auto bad = ConfigFromEnvironment();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("INKLOOM_MANGADEX_UPLOADS"), std::string::npos);
  // The environment belongs to the whole process, so values left here would reach tests that run
  // later. The API variable was already unset at the start.
  unsetenv("INKLOOM_MANGADEX_UPLOADS");
  unsetenv("INKLOOM_MANGADEX_REPORT");
}

}  // namespace
}  // namespace inkloom::provider::mangadex
