// Title casing and the other menu text helpers on arbitrary bytes.
// Checks: text that is pure ASCII stays the same length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server/library.h"

namespace srv = inkloom::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string cased = srv::TitleCase(in);
  bool ascii = true;
  for (unsigned char c : in) ascii = ascii && c < 0x80;
  if (ascii && cased.size() != in.size()) std::abort();

  (void)srv::DisplayTitle(in);
  (void)srv::ChapterNumber(in);
  (void)srv::ParseLastTime(in);
  if (size >= 8) {
    int64_t t;
    std::memcpy(&t, data, sizeof t);
    (void)srv::FormatLastTime(t);
  }
  return 0;
}
