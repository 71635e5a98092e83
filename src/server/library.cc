#include "server/library.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <numeric>

#include "provider/bato/bato.h"

namespace inkloom::server {
namespace {

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Text comparison as unsigned bytes, a prefix first (std::string's compare
// goes through memcmp, which compares unsigned).
bool Less(const std::string& a, const std::string& b) { return a.compare(b) < 0; }

}  // namespace

std::string ChapterNumber(std::string_view slug) { return provider::ChapterNumber(slug); }

std::string FormatLastTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "";
  const int64_t year = int64_t{tm.tm_year} + 1900;
  return fmt::format("{:02}:{:02} ({:02}-{:02}-{:02})", tm.tm_hour, tm.tm_min, tm.tm_mday,
                     tm.tm_mon + 1, ((year % 100) + 100) % 100);
}

std::optional<int64_t> ParseLastTime(std::string_view text) {
  static constexpr std::string_view kShape = "00:00 (00-00-00)";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto two = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  const int hour = two(0), minute = two(3), day = two(7), month = two(10), yy = two(13);
  const int64_t year = yy <= 68 ? 2000 + yy : 1900 + yy;
  if (hour > 23 || minute > 59 || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  return DaysFromCivil(year, month, day) * 1440 + hour * 60 + minute;
}

void SortRows(std::vector<view::MangaViewModel>& rows, std::optional<std::string_view> order) {
  const std::string_view by = order.value_or("title");
  std::vector<size_t> idx(rows.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  if (by == "title") {
    std::stable_sort(idx.begin(), idx.end(),
                     [&](size_t a, size_t b) { return Less(rows[a].Title, rows[b].Title); });
  } else if (by == "chapter") {
    std::stable_sort(idx.begin(), idx.end(),
                     [&](size_t a, size_t b) { return Less(rows[b].Number, rows[a].Number); });
  } else if (by == "last") {
    // Read each time once; the comparison is the same as reading both back
    // on every call.
    std::vector<std::optional<int64_t>> when(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) when[i] = ParseLastTime(rows[i].LastTime);
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      if (when[a] && when[b]) return *when[a] > *when[b];
      return Less(rows[a].Title, rows[b].Title);
    });
  } else {
    return;
  }
  std::vector<view::MangaViewModel> sorted;
  sorted.reserve(rows.size());
  for (size_t i : idx) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

void PrintLine(std::string_view text) {
  // One locked stdio call per line keeps concurrent lines whole.
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace inkloom::server
