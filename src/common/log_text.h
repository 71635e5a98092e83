// Outside text made safe for the console: every line the program writes to
// standard output or standard error that carries text from outside (sub-URLs,
// site messages, header values) passes through EscapeControls, so that the
// line stays one line of plain text and no escape sequence reaches the user's
// terminal.
//
//   PrintLine(fmt::format("could not load {}", EscapeControls(sub_url)));
//   EscapeControls("a\x1b]0;x\x07")   // "a\x1b]0;x\x07" as the 4-char escapes
//
// Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace inkloom {

// The code points that change the direction of the text around them.
inline constexpr bool IsBidiControl(uint32_t cp) {
  return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// `text` with C0 controls (line feed and tab included), DEL, the C1 controls
// (U+0080 to U+009F) and bytes that are not well-formed UTF-8 written as
// \xNN (lower-case hex, one per byte), and the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which would
// turn the rest of the line around, as \uNNNN. Printable UTF-8 passes
// unchanged.
inline std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f)
        escape(c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    uint32_t cp = len == 2 ? (c & 0x1fu) : len == 3 ? (c & 0x0fu) : (c & 0x07u);
    bool ok = len != 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3fu);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff) &&
         !(cp >= 0x80 && cp <= 0x9f);
    if (!ok) {
      escape(c);  // this byte alone; the next one starts afresh
      ++i;
      continue;
    }
    if (IsBidiControl(cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace inkloom
