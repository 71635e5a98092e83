/*
 * Escapes a value for a URL attribute in one pass: a table built at compile time classes each
 * byte, kept runs are copied whole, and the bytes between them are rewritten.
 */
#include "view/escape.h"

#include <array>
#include <cstdint>

namespace inkloom::view {
namespace {

// What a byte becomes inside a URL attribute.
enum class UrlClass : uint8_t { kEncode, kKeep, kPercent, kAmp, kPlus };

constexpr std::array<UrlClass, 256> MakeUrlTable() {
  // Zero is kEncode, so any byte not set below, such as a quote, "<" or one from 0x80 up, is
  // percent-encoded.
  std::array<UrlClass, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = UrlClass::kKeep;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = UrlClass::kKeep;
  for (int c = '0'; c <= '9'; ++c) t[c] = UrlClass::kKeep;
  for (char c : std::string_view("-._~!#$*,/:;=?@[]")) t[static_cast<uint8_t>(c)] = UrlClass::kKeep;
  t['%'] = UrlClass::kPercent;
  // Kept by the URL rules, then escaped as HTML.
  t['&'] = UrlClass::kAmp;
  t['+'] = UrlClass::kPlus;
  return t;
}
constexpr std::array<UrlClass, 256> kUrlTable = MakeUrlTable();

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void AppendUrlEscaped(std::string_view in, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the kept bytes not yet copied: in[run, i) is still owed to `out`.
  size_t run = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<uint8_t>(in[i]);
    const UrlClass cls = kUrlTable[b];
    if (cls == UrlClass::kKeep) continue;
    // The length test comes first, so a cut-off escape is never read past the end: "%4" becomes
    // "%254".
    if (cls == UrlClass::kPercent && i + 2 < in.size() && IsHex(in[i + 1]) && IsHex(in[i + 2])) {
      continue;  // an escape already in the value stays as it is
    }
    out.append(in.data() + run, i - run);
    run = i + 1;
    switch (cls) {
      case UrlClass::kAmp:
        out.append("&amp;");
        break;
      case UrlClass::kPlus:
        out.append("&#43;");
        break;
      default: {
        // High nibble first: a space, 0x20, gives "%20".
        const char esc[3] = {'%', kHex[b >> 4], kHex[b & 0xF]};
        out.append(esc, 3);
      }
    }
  }
  out.append(in.data() + run, in.size() - run);
}

}  // namespace inkloom::view
