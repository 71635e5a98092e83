// The lexical clean that places the database file.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "app/release.h"
#include "app/startup.h"

namespace inkloom::app {
namespace {

// Works on the text alone, since none of these paths need exist. A ".." removes the segment before
// it, vanishes at the root, and stays where a relative path has nothing left to remove:
// "a/../../b" becomes "../b".
TEST(ReleaseTest, CleanFilePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/b/../..", "."},
      {"a/../../b", "../b"},
      {"../../x/./Inkloom", "../../x/Inkloom"},
      {"rel/./cache/Inkloom/db.sqlite", "rel/cache/Inkloom/db.sqlite"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanFilePath(in), want) << in;
}

TEST(ReleaseTest, ParsePort) {
  const std::pair<std::string, int> accepted[] = {
      {"", 8000}, {"1", 1}, {"8080", 8080}, {"65535", 65535}};
  for (const auto& [in, want] : accepted) {
    auto got = ParsePort(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // Signs, spaces and trailing letters are refused, though strtol-style parsing would let several
  // through; the last value does not fit in 32 bits.
  for (const char* bad : {"0", "65536", "-1", "+80", " 80", "80 ", "8o", "99999999999"}) {
    auto got = ParsePort(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error().message().find("INKLOOM_PORT"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace inkloom::app
