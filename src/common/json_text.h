// A text as a JSON string, quotes included, for the few small answers
// written by hand (the viewer's status and chapter list): quotes,
// backslashes and control bytes escaped, every other byte as it is.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace inkloom {

[[nodiscard]] inline std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace inkloom
