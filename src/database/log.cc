/*
 * Builds the store's console entries and the SQL text shown in them. Failed, Slow and InitFailed
 * each format a coloured body and hand it to Write, which puts the local date and time in front
 * and passes the finished entry to the sink, or to standard output when none is set. ExplainSql
 * stands apart: it renders a statement with its bound values, while Failed and Slow print the sql
 * they are given unchanged. These methods change no member, so calls need no order among
 * themselves.
 */
#include "database/log.h"

#include <fmt/core.h>

#include "common/log.h"
#include "common/log_text.h"

#include <ctime>

namespace inkloom::database {
namespace {

constexpr std::string_view kReset = "\33[0m";

std::string Location(const std::source_location& loc) {
  return fmt::format("{}:{}", loc.file_name(), loc.line());
}

std::string Rows(std::optional<int64_t> rows) { return rows ? std::to_string(*rows) : "-"; }

double Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Doubles inner quotes, so a"b becomes "a""b" and the end of the text stays clear.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Printable text: valid UTF-8 with no control characters (a blank is fine,
// tab and line feed are not).
bool Printable(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of s is
    // refused instead of read past.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point each length may encode, indexed by len. Bytes c0 af decode to 0x2f,
    // below the 0x80 that two bytes need, so this overlong form is refused.
    const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp >= 0x80 && cp <= 0x9f) return false;  // C1 controls
    i += len;
  }
  return true;
}

std::string Explain(const Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return "NULL";
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  // Bound texts come from outside (sub-URLs, titles): their control
  // characters must not reach the terminal.
  if (const auto* s = std::get_if<std::string>(&v)) return Quote(EscapeControls(*s));
  const auto& b = std::get<Blob>(v);
  if (!b.bytes) return "\"\"";
  return Printable(*b.bytes) ? Quote(*b.bytes) : "\"<binary>\"";
}

}  // namespace

Logger::Logger(const StoreOptions& opts)
    : sink_(opts.log_sink),
      wall_clock_(opts.wall_clock),
      timer_(opts.timer),
      slow_threshold_(opts.slow_threshold) {}

std::chrono::steady_clock::time_point Logger::Now() const {
  return timer_ ? timer_() : std::chrono::steady_clock::now();
}

void Logger::Write(std::string_view body) const {
  const auto now = wall_clock_ ? wall_clock_() : std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // Fills the local tm and not a shared static one, so threads may log at the same time.
  localtime_r(&t, &tm);
  std::string entry =
      fmt::format("\r\n{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, body);
  if (sink_) {
    sink_(entry);
    return;
  }
  log::Write(log::Stream::kOut, entry);
}

void Logger::Failed(const std::source_location& loc, std::string_view error,
                    std::chrono::nanoseconds took, std::optional<int64_t> rows,
                    std::string_view sql) const {
  Write(fmt::format("\33[31;1m{} \33[35;1m{}\n{}\33[33m[{:.3f}ms] \33[34;1m[rows:{}]{} {}",
                    Location(loc), error, kReset, Millis(took), Rows(rows), kReset, sql));
}

void Logger::Slow(const std::source_location& loc, std::chrono::nanoseconds took,
                  std::optional<int64_t> rows, std::string_view sql) const {
  Write(fmt::format(
      "\33[32m{} \33[33mSLOW SQL >= {}ms\n{}\33[31;1m[{:.3f}ms] \33[33m[rows:{}]\33[35m {}{}",
      Location(loc), Millis(slow_threshold_), kReset, Millis(took), Rows(rows), sql, kReset));
}

void Logger::InitFailed(const std::source_location& loc, std::string_view error) const {
  Write(fmt::format("\33[35m{}\n{}\33[31m[error] {}failed to initialize database, got error {}",
                    Location(loc), kReset, kReset, error));
}

std::string ExplainSql(std::string_view sql, std::span<const Value> values) {
  std::string out;
  out.reserve(sql.size() + 16 * values.size());
  size_t next = 0;
  char quote = 0;
  for (char c : sql) {
    // Inside quotes a ? is plain text. A doubled quote, as in 'it''s', closes and reopens at once,
    // so the state is right again after it.
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?' && next < values.size()) {
      // The value goes straight to out and is not scanned, so a ? or quote in it cannot disturb
      // later placeholders. Once the values run out, further ? stay as they are.
      out += Explain(values[next++]);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace inkloom::database
