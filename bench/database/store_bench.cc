// The library menu's load (FindAll of a user's reading records with chapters
// and titles) and re-saving known titles, on a file in a temp directory.
//
//   build-db/bench/database/bench_database --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database/manager.h"
#include "database/store.h"

namespace inkloom::database {
namespace {

// Times two store operations with Google Benchmark: loading one user's whole library and saving
// definitions that are already stored. Each benchmark function builds its own Library before its
// timed loop, so the set-up stays out of the figures. The constructor opens the store first, then
// fills the same file through raw SQLite, and the loops reach the rows through mgr(). A failed
// set-up step, store call or row count aborts the process, so no figure comes from a broken run.
constexpr int kRecords = 1000;
constexpr int kChaptersPerRecord = 3;

// A library of kRecords titles read by user 1, each with its cover and a few
// chapters stored the way the reading flow stores them.
class Library {
 public:
  explicit Library(size_t thumbnail_bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "inkloom-bench-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl itself, so dir_ can be set only after it.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    StoreOptions opts;
    opts.log_sink = [](std::string_view) {};
    mgr_ = std::make_unique<Manager>((dir_ / "db.sqlite").string(), true, std::move(opts));
    Must(mgr_->Open());
    // Fill creates no tables, so it must come after Open.
    Fill(thumbnail_bytes);
  }
  ~Library() {
    // The manager goes first, so that the store is gone before its folder is deleted. The
    // error_code overload keeps remove_all from throwing out of the destructor.
    mgr_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Manager& mgr() { return *mgr_; }

  // Writes the library in one transaction on a connection of its own: the
  // store would commit (and sync) every record, which only slows the set-up.
  void Fill(size_t thumbnail_bytes) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir_ / "db.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
    auto exec = [&](const std::string& sql) {
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    };
    exec("BEGIN");
    exec("INSERT INTO users VALUES (1, 'Local', 'local', NULL, NULL)");
    sqlite3_stmt* def = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO manga_definitions VALUES (?, ?, ?, '105')", -1, &def,
                       nullptr);
    const std::string cover(thumbnail_bytes, '\x89');
    for (int i = 1; i <= kRecords; ++i) {
      const int64_t title = 100000 + i;
      const std::string slug = fmt::format("title-{}", i);
      sqlite3_bind_int64(def, 1, title);
      sqlite3_bind_text(def, 2, slug.c_str(), -1, SQLITE_TRANSIENT);
      // The cover outlives the statement, so SQLite may read it in place; slug dies with each pass
      // and has to be copied.
      sqlite3_bind_blob(def, 3, cover.data(), static_cast<int>(cover.size()), SQLITE_STATIC);
      if (sqlite3_step(def) != SQLITE_DONE) std::abort();
      sqlite3_reset(def);
      exec(
          fmt::format("INSERT INTO mangas (manga_definition_id, user_id, time_stamp_unix) "
                      "VALUES ({}, 1, {})",
                      title, 1700000000 + i));
      for (int c = 0; c < kChaptersPerRecord; ++c) {
        // Ids stay unique while there are at most ten chapters per record: title 100001 gets 10 to
        // 12, title 100002 gets 20 to 22.
        exec(fmt::format(
            "INSERT INTO chapters (chapter_id, url, name, number, time_stamp_unix, manga_id, "
            "user_id) VALUES ({0}, '/title/{1}-t/{0}-ch_{2}', 'ch_{2}', '{2}', {3}, {1}, 1)",
            i * 10 + c, title, c, 1700000000 + c));
      }
    }
    // sqlite3_close refuses with SQLITE_BUSY while a statement is still open.
    sqlite3_finalize(def);
    exec("COMMIT");
    sqlite3_close(db);
  }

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
    // A short result would look like a fast one.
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
    // The ids stay within those Fill wrote: i = 0 gives 100001, i = 999 gives 101000. The cover
    // bytes differ from the stored ones, so each save brings changed data.
    MangaDefinition d{100000 + (i % kRecords) + 1, "title", cover, std::to_string(i)};
    Library::Must(SaveRecord(lib.mgr(), d));
    ++i;
  }
}
// With kRecords iterations, a run saves each title exactly once.
BENCHMARK(BM_SaveKnownTitle)->Iterations(kRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace inkloom::database

BENCHMARK_MAIN();
