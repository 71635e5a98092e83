// The local library against libarchive alone, in one process (a plain
// program printing its figures):
//   - opening a 60-page CBZ of ~200 KB pages: the source's OpenChapter and
//     reading every page through its reader, against reading the same
//     entries with libarchive alone (the floor). Cold: a new source (the
//     page list is built, one extra pass of headers and first bytes); warm:
//     the page list kept, as for a chapter opened again or prefetched.
//   - scanning a library of 1,000 titles x 50 chapters on the first visit
//     and on a visit with nothing changed.
//
//   build-test/bench/local/bench_local [titles] [chapters]
#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "local_archives.h"
#include "provider/local/local.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using inkloom::testing::ArchiveFile;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Every entry of the archive read with libarchive alone.
size_t ReadAll(const fs::path& path) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  archive_read_open_filename(a, path.c_str(), 1 << 16);
  archive_entry* e = nullptr;
  size_t total = 0;
  char buf[1 << 16];
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string bytes;
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;)
      bytes.append(buf, static_cast<size_t>(n));
    total += bytes.size();
  }
  archive_read_free(a);
  return total;
}

size_t ReadThroughSource(inkloom::provider::local::LocalSource& source, const std::string& ref) {
  auto opened = source.OpenChapter(ref, {});
  if (!opened || !opened->images) std::abort();
  size_t total = 0;
  source.Reader()(*opened->images, inkloom::provider::kMaxImageBytes,
                  [&](size_t, inkloom::Result<std::string> b) {
                    if (!b) std::abort();
                    total += b->size();
                    return true;
                  });
  return total;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int titles = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int chapters = argc > 2 ? std::atoi(argv[2]) : 50;
  std::string tmpl = (fs::temp_directory_path() / "inkloom-bench-local-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;

  // 60 pages of ~200 KB of noise behind a JPEG's first bytes (deflate
  // cannot shrink them, as with real JPEGs).
  std::mt19937 rng(7);
  std::vector<ArchiveFile> pages;
  for (int p = 1; p <= 60; ++p) {
    std::string bytes = "\xFF\xD8\xFF\xE0";
    bytes.resize(200 * 1024);
    for (size_t i = 4; i < bytes.size(); ++i) bytes[i] = static_cast<char>(rng());
    pages.push_back({fmt::format("{:03}.jpg", p), std::move(bytes)});
  }
  const fs::path cbz = dir / "one/Title/Chapter 1.cbz";
  inkloom::testing::WriteArchive(cbz, "zip", pages);
  const std::string ref = inkloom::provider::local::LocalSource::ChapterRef("title/chapter 1");

  constexpr int kRuns = 15;
  std::vector<double> floor, cold, warm;
  inkloom::provider::local::LocalSource kept(dir / "one");
  (void)ReadThroughSource(kept, ref);
  for (int r = 0; r < kRuns; ++r) {
    auto t0 = Clock::now();
    const size_t a = ReadAll(cbz);
    auto t1 = Clock::now();
    inkloom::provider::local::LocalSource fresh(dir / "one");
    const size_t b = ReadThroughSource(fresh, ref);
    auto t2 = Clock::now();
    const size_t c = ReadThroughSource(kept, ref);
    auto t3 = Clock::now();
    if (a != b || b != c) std::abort();
    floor.push_back(Ms(t1 - t0));
    cold.push_back(Ms(t2 - t1));
    warm.push_back(Ms(t3 - t2));
  }
  const double f = Median(floor);
  fmt::print("open a 60-page CBZ (200 KB pages, median of {}):\n", kRuns);
  fmt::print("  libarchive alone          {:7.2f} ms\n", f);
  fmt::print("  source, page list cold    {:7.2f} ms  ratio {:.2f}\n", Median(cold),
             Median(cold) / f);
  fmt::print("  source, page list kept    {:7.2f} ms  ratio {:.2f}\n", Median(warm),
             Median(warm) / f);

  // The library: titles x chapters of one small page each.
  const std::string page = inkloom::testing::FakeImage("jpg", "p", 1000);
  auto t0 = Clock::now();
  for (int t = 0; t < titles; ++t)
    for (int c = 1; c <= chapters; ++c)
      inkloom::testing::WriteArchive(dir / fmt::format("lib/Title {:04}/Chapter {:03}.cbz", t, c),
                                     "zip", {{"001.jpg", page}});
  fmt::print("library of {} titles x {} chapters written in {:.0f} ms\n", titles, chapters,
             Ms(Clock::now() - t0));
  inkloom::provider::local::LocalSource source(dir / "lib");
  auto s0 = Clock::now();
  auto first = source.Scan();
  auto s1 = Clock::now();
  std::vector<double> same;
  for (int r = 0; r < kRuns; ++r) {
    auto a = Clock::now();
    auto again = source.Scan();
    same.push_back(Ms(Clock::now() - a));
    if (again != first) std::abort();
  }
  inkloom::testing::WriteArchive(dir / "lib/Title 0000/Chapter 999.cbz", "zip",
                                 {{"001.jpg", page}});
  auto c0 = Clock::now();
  auto changed = source.Scan();
  auto c1 = Clock::now();
  if (changed->titles.front().chapters.size() != static_cast<size_t>(chapters) + 1) std::abort();
  fmt::print("scan, first visit           {:9.1f} ms ({} titles)\n", Ms(s1 - s0),
             first->titles.size());
  fmt::print("scan, nothing changed       {:9.2f} ms (median of {})\n", Median(same), kRuns);
  fmt::print("scan, one chapter added     {:9.2f} ms\n", Ms(c1 - c0));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
