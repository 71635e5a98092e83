// The router's patterns: which it refuses, and a table without a catch-all.
#include <gtest/gtest.h>

#include <string>

#include "web/router.h"

namespace inkloom::web {
namespace {

TEST(RouterTest, RejectsConflictsAndMalformedPatterns) {
  Router r;
  ASSERT_TRUE(r.Handle("/a/{x}", 0));
  EXPECT_FALSE(r.Handle("/a/{y}", 1));  // same shape, another name
  EXPECT_FALSE(r.Handle("a/b", 2));
  EXPECT_FALSE(r.Handle("/a//b", 3));
  EXPECT_FALSE(r.Handle("/a/{}", 4));
  EXPECT_TRUE(r.Handle("GET /a/{x}", 5));  // another method group
}

TEST(RouterTest, WithoutCatchAllNothingMatches) {
  Router r;
  ASSERT_TRUE(r.Handle("/only", 0));
  Match m = r.Dispatch("GET", "/other", "");
  EXPECT_EQ(m.route, -1);
  EXPECT_TRUE(m.redirect.empty());
}

}  // namespace
}  // namespace inkloom::web
