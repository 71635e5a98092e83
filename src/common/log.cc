/*
 * Sends console entries to stdout or stderr, or to one process-wide sink when it is set. Capture
 * is such a sink, keeping the text in memory until its destructor puts the previous sink back.
 */
#include "common/log.h"

#include <cstdio>
#include <shared_mutex>
#include <utility>

namespace inkloom::log {
namespace {

struct Console {
  std::shared_mutex mu;  // guards sink; shared while an entry is written
  Sink sink;
};

Console& TheConsole() {
  static Console console;
  return console;
}

}  // namespace

void Write(Stream stream, std::string_view entry) {
  Console& console = TheConsole();
  // Writers share this lock, so a sink can run on several threads at once and needs its own
  // locking, as Capture has.
  std::shared_lock lock(console.mu);
  if (console.sink) return console.sink(stream, entry);
  std::FILE* file = stream == Stream::kOut ? stdout : stderr;
  std::fwrite(entry.data(), 1, entry.size(), file);
  std::fflush(file);
}

Sink SetSink(Sink sink) {
  Console& console = TheConsole();
  std::unique_lock lock(console.mu);
  std::swap(console.sink, sink);
  return sink;
}

Capture::Capture() {
  previous_ = SetSink([this](Stream stream, std::string_view entry) {
    std::lock_guard lock(mu_);
    (stream == Stream::kOut ? out_ : err_).append(entry);
  });
}

// SetSink waits for entries still being written, so none reaches this object afterwards. Nested
// captures must end in reverse order.
Capture::~Capture() { SetSink(std::move(previous_)); }

std::string Capture::Text(Stream stream) const {
  std::lock_guard lock(mu_);
  return stream == Stream::kOut ? out_ : err_;
}

std::vector<std::string> Capture::Lines(Stream stream) const {
  const std::string text = Text(stream);
  std::vector<std::string> lines;
  size_t at = 0;
  // "a\n\nb\n" gives "a", "" and "b".
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

}  // namespace inkloom::log
