#include "database/site_ids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "harness.h"

namespace inkloom::database::testing {
namespace {

TEST(SiteIds, OneNegativeIdPerUuidKeptAcrossOpensAndCase) {
  TempDir dir;
  const std::string file = (dir.path() / "db.sqlite").string();
  const std::string title = "a96676e5-8ae2-425e-b549-7f15dd34a6d8";
  const std::string chapter = "2f6b4a1c-0d3e-4c5b-9a8f-7e6d5c4b3a21";
  int64_t title_id = 0;
  {
    Manager mgr(file, true);
    ASSERT_TRUE(mgr.Open());
    auto a = LocalId(mgr, SiteIdKind::kTitle, title);
    auto b = LocalId(mgr, SiteIdKind::kChapter, chapter);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, 0);
    EXPECT_LT(*b, 0);
    EXPECT_NE(*a, *b);
    title_id = *a;
    // The same UUID in capitals is the same title.
    auto upper = LocalId(mgr, SiteIdKind::kTitle, "A96676E5-8AE2-425E-B549-7F15DD34A6D8");
    ASSERT_TRUE(upper);
    EXPECT_EQ(*upper, *a);
    ASSERT_TRUE(mgr.Close());
  }
  Manager mgr(file, true);
  ASSERT_TRUE(mgr.Open());
  auto again = LocalId(mgr, SiteIdKind::kTitle, title);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, title_id) << "a restart keeps the mapping";
  auto key = FindSiteKey(mgr, title_id);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->uuid, title);
  EXPECT_EQ((*key)->kind, SiteIdKind::kTitle);
  // Bato ids and unknown local ids are no mapping.
  for (int64_t id : {int64_t{0}, int64_t{110100}, int64_t{-999}}) {
    auto none = FindSiteKey(mgr, id);
    ASSERT_TRUE(none) << id;
    EXPECT_FALSE(*none) << id;
  }
}

TEST(SiteIds, ConcurrentFirstUsesAgreeOnOneId) {
  TempDir dir;
  Manager mgr((dir.path() / "db.sqlite").string(), true);
  ASSERT_TRUE(mgr.Open());
  std::vector<int64_t> ids(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < ids.size(); ++i)
      threads.emplace_back([&, i] {
        auto id = LocalId(mgr, SiteIdKind::kTitle, "0b7d3c4e-1111-4222-8333-944455556666");
        ids[i] = id ? *id : 0;
      });
  }
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_LT(ids[0], 0);
}

}  // namespace
}  // namespace inkloom::database::testing
