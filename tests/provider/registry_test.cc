/*
 * Checks how the list of sources is put together, searched and refused. MakeSources builds the
 * list from the built-in sources and from the makers that TestSource objects register for as long
 * as they live, so scope decides what a list contains. The lookups SourceNamed and OwnIdsSource
 * are then tried on the result. The naming rules are tested apart from that, by giving hand-made
 * lists of Named sources straight to CheckSources.
 */
#include "provider/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace inkloom::provider {
namespace {

// A source that is a name and nothing more.
class Named final : public Provider {
 public:
  // The flag is off by default because a list may have no more than one source that keeps its own
  // ids.
  explicit Named(std::string name, bool own_ids = false)
      : name_(std::move(name)), own_ids_(own_ids) {}
  std::string_view Name() const override { return name_; }
  std::string_view ShortName() const override { return name_; }
  bool OwnIds() const override { return own_ids_; }
  bool Accepts(std::string_view) const override { return false; }
  Result<OpenedChapter> OpenChapter(std::string_view, const ReadingChoices&) override {
    return Fail("none");
  }
  Result<std::string> Neighbour(std::string_view, bool, const ReadingChoices&) override {
    return Fail("none");
  }
  Result<ChapterRecord> Record(std::string_view, const ReadingChoices&) override {
    return Fail("none");
  }
  Result<std::string> ThumbnailAddress(std::string_view) override { return Fail("none"); }
  Result<std::optional<std::string>> NewestNumber(std::string_view,
                                                  const ReadingChoices&) override {
    return Fail("none");
  }

 private:
  std::string name_;
  bool own_ids_;
};

// Keeps the order of the list, which the tests compare. The names are copied, as ShortName returns
// a view into the source and the list may go first.
std::vector<std::string> NamesOf(const Sources& sources) {
  std::vector<std::string> names;
  for (const auto& s : sources) names.emplace_back(s->ShortName());
  return names;
}

TEST(Registry, TheBuiltInSourcesWithTestSourcesFirstWhileTheyAreRegistered) {
  auto built_in = MakeSources();
  ASSERT_TRUE(built_in) << built_in.error().message();
  EXPECT_EQ(NamesOf(*built_in), (std::vector<std::string>{"mangadex", "bato", "local"}));
  ASSERT_NE(OwnIdsSource(*built_in), nullptr);
  EXPECT_EQ(OwnIdsSource(*built_in)->ShortName(), "bato");
  // The lookup gives the very object in the list, not a copy, so the pointer is good only while
  // something still owns that source.
  EXPECT_EQ(SourceNamed(*built_in, "mangadex"), built_in->front().get());
  EXPECT_EQ(SourceNamed(*built_in, "title"), nullptr);
  {
    // Registration ends with this block, so a and b must be gone from the list made after it.
    TestSource a(
        []() -> Result<std::shared_ptr<Provider>> { return std::make_shared<Named>("a"); });
    TestSource b(
        []() -> Result<std::shared_ptr<Provider>> { return std::make_shared<Named>("b"); });
    auto with = MakeSources();
    ASSERT_TRUE(with) << with.error().message();
    // The source registered last comes first: b was added after a and stands before it.
    EXPECT_EQ(NamesOf(*with), (std::vector<std::string>{"b", "a", "mangadex", "bato", "local"}));
  }
  auto after = MakeSources();
  ASSERT_TRUE(after);
  EXPECT_EQ(NamesOf(*after), (std::vector<std::string>{"mangadex", "bato", "local"}));
}

// One maker that fails is enough to fail the whole list, even though the built-in sources could be
// made. The maker's message comes through unchanged, so the cause can be shown as it is.
TEST(Registry, ASourceThatCannotBeMadeStopsTheListWithItsWords) {
  TestSource broken(
      []() -> Result<std::shared_ptr<Provider>> { return Fail("SHELF_HOME is not usable"); });
  auto sources = MakeSources();
  ASSERT_FALSE(sources);
  EXPECT_EQ(sources.error().message(), "SHELF_HOME is not usable");
}

TEST(Registry, ListsThatBreakTheRulesAreRefused) {
  // The parameter type lets a braced list of Named pointers become a vector of Provider pointers.
  auto list = [](std::vector<std::shared_ptr<Provider>> sources) { return sources; };
  auto named = [](std::string name, bool own = false) {
    return std::make_shared<Named>(std::move(name), own);
  };
  struct Case {
    const char* what;
    Sources sources;
    bool ok;
  };
  // The pairs mark the edges: twenty letters pass and twenty-one do not, and one source may keep
  // its ids but not two.
  const Case cases[] = {
      {"distinct names, one keeps its ids", list({named("shelf"), named("bato", true)}), true},
      {"a name used twice", list({named("shelf"), named("shelf")}), false},
      {"the name of Bato's route", list({named("title")}), false},
      {"capitals", list({named("Shelf")}), false},
      {"a hyphen", list({named("my-shelf")}), false},
      {"empty", list({named("")}), false},
      {"too long", list({named(std::string(21, 'a'))}), false},
      {"twenty letters", list({named(std::string(20, 'a'))}), true},
      {"two keep their ids", list({named("bato", true), named("shelf", true)}), false},
  };
  for (const Case& c : cases) {
    auto st = CheckSources(c.sources);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.what << (st ? "" : ": " + st.error().message());
  }
}

}  // namespace
}  // namespace inkloom::provider
