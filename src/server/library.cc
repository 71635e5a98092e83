/*
 * Turns chapter numbers and times into menu text and sorts the menu rows by them. SortRows picks a
 * comparison from the order setting: titles compare as bytes, chapter numbers go through
 * ChapterNumberFirst, and times are read back from their text by ParseLastTime. FormatLastTime and
 * ParseLastTime must agree on one fixed shape, since the rows carry the time only as text. The
 * digit comparisons work on the text itself, so numbers of any length sort without overflow.
 */
#include "server/library.h"

#include <fmt/core.h>

#include <algorithm>
#include <ctime>
#include <numeric>

#include "common/log.h"
#include "common/log_text.h"
#include "provider/bato/bato.h"

namespace inkloom::server {
namespace {

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` counts from 1 and indexes the table unchecked, so callers must validate the month first.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: -1 gives era -1,
  // not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from March 1, which is 0; April 1 gives (153 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Text comparison as unsigned bytes, a prefix first (std::string's compare
// goes through memcmp, which compares unsigned).
bool Less(const std::string& a, const std::string& b) { return a.compare(b) < 0; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Compares two runs of decimal digits by value, whatever their length.
int CompareDigits(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Without leading zeros the longer run is the larger value, so nothing is converted to an
  // integer.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// A plain decimal number: digits, optionally a point and more digits (10, 10.5).
bool IsNumber(std::string_view s) {
  const size_t point = s.find('.');
  const std::string_view whole = s.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? "" : s.substr(point + 1);
  if (whole.empty() || (point != std::string_view::npos && fraction.empty())) return false;
  return std::all_of(whole.begin(), whole.end(), IsDigit) &&
         std::all_of(fraction.begin(), fraction.end(), IsDigit);
}

int CompareNumbers(std::string_view a, std::string_view b) {
  const size_t pa = std::min(a.find('.'), a.size());
  const size_t pb = std::min(b.find('.'), b.size());
  // The fraction decides only between equal whole parts. It compares as a decimal, so 10.5 comes
  // out above 10.45, and 10.50 equals 10.5.
  if (int c = CompareDigits(a.substr(0, pa), b.substr(0, pb)); c != 0) return c;
  std::string_view fa = pa < a.size() ? a.substr(pa + 1) : "";
  std::string_view fb = pb < b.size() ? b.substr(pb + 1) : "";
  while (!fa.empty() && fa.back() == '0') fa.remove_suffix(1);
  while (!fb.empty() && fb.back() == '0') fb.remove_suffix(1);
  const int c = fa.compare(fb);  // same-position digits: byte order is value order
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Natural order: runs of digits by value, everything else byte by byte
// (vol_2_15 before vol_10_3).
int CompareNatural(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      // Runs of equal value but different length, such as 01 and 1, count as equal and the scan
      // goes on behind both.
      if (int c = CompareDigits(a.substr(i, ei - i), b.substr(j, ej - j)); c != 0) return c;
      i = ei, j = ej;
      continue;
    }
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i, ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

bool ChapterNumberFirst(std::string_view a, std::string_view b) {
  // Empty last; numbers before other texts; each group highest first.
  if (a.empty() || b.empty()) return !a.empty() && b.empty();
  const bool na = IsNumber(a), nb = IsNumber(b);
  if (na != nb) return na;
  // Strictly greater, so equal numbers such as 10 and 10.0 come before neither and a stable sort
  // keeps their order.
  return (na ? CompareNumbers(a, b) : CompareNatural(a, b)) > 0;
}

std::string ChapterNumber(std::string_view slug) { return provider::ChapterNumber(slug); }

std::string FormatLastTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "";
  const int64_t year = int64_t{tm.tm_year} + 1900;
  // The remainder of a negative year is negative; adding 100 keeps the two digits in 00-99.
  return fmt::format("{:02}:{:02} ({:02}-{:02}-{:02})", tm.tm_hour, tm.tm_min, tm.tm_mday,
                     tm.tm_mon + 1, ((year % 100) + 100) % 100);
}

std::optional<int64_t> ParseLastTime(std::string_view text) {
  static constexpr std::string_view kShape = "00:00 (00-00-00)";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A '0' in the shape stands for any digit; every other character must match exactly. The fixed
    // offsets below rely on this.
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto two = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  const int hour = two(0), minute = two(3), day = two(7), month = two(10), yy = two(13);
  const int64_t year = yy <= 68 ? 2000 + yy : 1900 + yy;
  // The month is checked before DaysInMonth uses it as an index.
  if (hour > 23 || minute > 59 || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  // 14:05 (03-02-24) is day 19756, so 19756 * 1440 + 845 = 28449485.
  return DaysFromCivil(year, month, day) * 1440 + hour * 60 + minute;
}

void SortRows(std::vector<view::MangaViewModel>& rows, std::optional<std::string_view> order) {
  const std::string_view by = order.value_or("title");
  // Indices are sorted instead of rows, so the comparisons read rows that stay in place and each
  // row moves once at the end.
  std::vector<size_t> idx(rows.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  if (by == "title") {
    std::stable_sort(idx.begin(), idx.end(),
                     [&](size_t a, size_t b) { return Less(rows[a].Title, rows[b].Title); });
  } else if (by == "chapter") {
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      return ChapterNumberFirst(rows[a].Number, rows[b].Number);
    });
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
  // Outside text (sub-URLs, site messages) must not reach the terminal as
  // control sequences or break the line.
  std::string line = EscapeControls(text);
  // Added after the escaping, which would otherwise escape this line break too.
  line += '\n';
  log::Write(log::Stream::kOut, line);
}

}  // namespace inkloom::server
