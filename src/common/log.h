// The program's console: every line it writes to standard output or standard
// error goes through Write, one call per entry, so that entries of different
// threads never interleave and a test can take them instead of the streams.
//
//   log::Write(log::Stream::kErr, "could not save: " + EscapeControls(why) + "\n");
//
//   log::Capture capture;                 // in a test: entries come here now
//   ... code that logs ...
//   EXPECT_THAT(capture.Lines(log::Stream::kOut), Contains("Sorting took 0 ms"));
//
// Write sends the text as it stands: the callers escape outside text first
// (log_text.h), since only they know where one line ends.
//
// Thread-safe: Write and Capture may be used from any thread at once. While
// a Capture lives, entries of every thread go to it, so captures of tests
// running side by side in one process would mix (gtest runs them in turn).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace inkloom::log {

enum class Stream { kOut, kErr };

// Receives each entry whole. Runs on the writing thread and must not Write.
using Sink = std::function<void(Stream, std::string_view)>;

// Writes `entry` to the stream in one locked stdio call and flushes it, or
// hands it to the installed sink.
void Write(Stream stream, std::string_view entry);

// Installs `sink` (empty: the streams again) and returns the one it replaces.
Sink SetSink(Sink sink);

// Takes every entry written while it lives (the previous sink is back after).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // What was written to `stream` so far, entries joined.
  [[nodiscard]] std::string Text(Stream stream) const;
  // The same, split at line feeds (no empty last line).
  [[nodiscard]] std::vector<std::string> Lines(Stream stream) const;

 private:
  mutable std::mutex mu_;  // guards out_, err_
  std::string out_;
  std::string err_;
  Sink previous_;
};

}  // namespace inkloom::log
