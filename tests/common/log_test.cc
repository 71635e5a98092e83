// The console seam: entries of many threads arrive whole, a capture takes
// them from every path that writes to the console, and the streams are back
// once it ends.
#include "common/log.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "database/log.h"
#include "server/library.h"

namespace inkloom::log {
namespace {

TEST(LogCapture, EntriesOfManyThreadsArriveWholeOnTheirStream) {
  Capture capture;
  constexpr int kThreads = 8, kEntries = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        // Two lines in one entry: they must stay together.
        Write(t % 2 ? Stream::kErr : Stream::kOut,
              fmt::format("t{} e{} a\nt{} e{} b\n", t, i, t, i));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (Stream s : {Stream::kOut, Stream::kErr}) {
    const std::vector<std::string> lines = capture.Lines(s);
    ASSERT_EQ(lines.size(), size_t{kThreads / 2 * kEntries * 2});
    for (size_t i = 0; i < lines.size(); i += 2) {
      ASSERT_TRUE(lines[i].ends_with(" a")) << lines[i];
      EXPECT_EQ(lines[i + 1], lines[i].substr(0, lines[i].size() - 1) + "b");
      EXPECT_EQ(lines[i][1] % 2 == 1, s == Stream::kErr) << lines[i];
    }
  }
}

// PrintLine, the store's log and whatever else writes to the console all
// reach the capture, outside text still escaped; nested captures give the
// entries back to the outer one when they end.
TEST(LogCapture, TakesTheProgramsLinesAndGivesThemBack) {
  Capture outer;
  {
    Capture inner;
    server::PrintLine("could not load /title/1\x1b]0;owned\x07\nsecond");
    database::Logger store_log(database::StoreOptions{});
    store_log.InitFailed(std::source_location::current(), "disk I/O error");
    const std::vector<std::string> out = inner.Lines(Stream::kOut);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], "could not load /title/1\\x1b]0;owned\\x07\\x0asecond");
    EXPECT_NE(
        inner.Text(Stream::kOut).find("failed to initialize database, got error disk I/O error"),
        std::string::npos);
    EXPECT_TRUE(inner.Text(Stream::kErr).empty());
  }
  EXPECT_TRUE(outer.Text(Stream::kOut).empty());
  Write(Stream::kErr, "after\n");
  EXPECT_EQ(outer.Lines(Stream::kErr), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace inkloom::log
