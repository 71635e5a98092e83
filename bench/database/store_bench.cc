// The library menu's load (FindAll of a user's reading records with chapters
// and titles) and re-saving known titles, on a file in a temp directory.
//
//   build-db/bench/database/bench_database --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database/manager.h"
#include "database/store.h"

namespace inkloom::database {
namespace {

constexpr int kRecords = 1000;
constexpr int kChaptersPerRecord = 3;

// A library of kRecords titles read by user 1, each with its cover and a few
// chapters stored the way the reading flow stores them.
class Library {
 public:
  explicit Library(size_t thumbnail_bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "inkloom-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    StoreOptions opts;
    opts.log_sink = [](std::string_view) {};
    mgr_ = std::make_unique<Manager>((dir_ / "db.sqlite").string(), true, std::move(opts));
    Must(mgr_->Open());
    const std::string cover(thumbnail_bytes, '\x89');
    for (int i = 1; i <= kRecords; ++i) {
      Manga m{.MangaDefinitionId = 100000 + i,
              .Definition = MangaDefinition{100000 + i, fmt::format("title-{}", i), cover, "105"},
              .UserId = 1,
              .User = User{1, "Local", "local", {}, {}},
              .TimeStampUnix = 1700000000 + i};
      Must(SaveRecord(*mgr_, m));
      for (int c = 0; c < kChaptersPerRecord; ++c) {
        Chapter ch{0,
                   i * 10 + c,
                   fmt::format("/title/{}-t/{}-ch_{}", 100000 + i, i * 10 + c, c),
                   fmt::format("ch_{}", c),
                   std::to_string(c),
                   1700000000 + c,
                   100000 + i,
                   1};
        Must(SaveRecord(*mgr_, ch));
      }
    }
  }
  ~Library() {
    mgr_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Manager& mgr() { return *mgr_; }

  static void Must(const Status& st) {
    if (!st) {
      fmt::print(stderr, "setup failed: {}\n", st.error().message());
      std::abort();
    }
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Manager> mgr_;
};

void BM_FindAllLibrary(benchmark::State& state) {
  Library lib(static_cast<size_t>(state.range(0)));
  const auto assoc = static_cast<Association>(state.range(1));
  for (auto _ : state) {
    std::vector<Manga> all;
    Library::Must(
        FindAll(lib.mgr(), all, {{"user_id = ?", {int64_t{1}}}}, {assoc, Association::Definition}));
    if (all.size() != kRecords) std::abort();
    benchmark::DoNotOptimize(all.data());
  }
  state.SetLabel(fmt::format("{} records, {} B covers", kRecords, state.range(0)));
}
BENCHMARK(BM_FindAllLibrary)
    ->ArgNames({"cover", "assoc"})
    ->Args({1024, static_cast<int>(Association::ReadChapters)})
    ->Args({1024, static_cast<int>(Association::Chapters)})
    ->Args({20 * 1024, static_cast<int>(Association::ReadChapters)})
    ->Unit(benchmark::kMillisecond);

void BM_SaveKnownTitle(benchmark::State& state) {
  Library lib(1024);
  const std::string cover(1024, '\x42');
  int i = 0;
  for (auto _ : state) {
    MangaDefinition d{100000 + (i % kRecords) + 1, "title", cover, std::to_string(i)};
    Library::Must(SaveRecord(lib.mgr(), d));
    ++i;
  }
}
BENCHMARK(BM_SaveKnownTitle)->Iterations(kRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace inkloom::database

BENCHMARK_MAIN();
