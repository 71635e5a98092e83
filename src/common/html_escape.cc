/*
 * Escapes text for HTML by looking up each byte in a table built at compile time and copying the
 * stretches between special bytes in one piece.
 */
#include "common/html_escape.h"

#include <array>
#include <cstdint>

namespace inkloom {
namespace {

constexpr std::array<bool, 256> MakeHtmlSpecial() {
  std::array<bool, 256> t{};
  for (char c : std::string_view("\"&'+<>")) t[static_cast<uint8_t>(c)] = true;
  // Set by hand, since the string_view made from the literal ends before its NUL.
  t[0] = true;
  return t;
}
constexpr std::array<bool, 256> kHtmlSpecial = MakeHtmlSpecial();

}  // namespace

void AppendHtmlEscaped(std::string_view in, std::string& out) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<uint8_t>(in[i]);
    if (!kHtmlSpecial[b]) continue;
    // For "a<b" this copies "a" at i = 1 and moves run to 2; the append after the loop adds "b".
    out.append(in.data() + run, i - run);
    run = i + 1;
    switch (b) {
      case 0:
        out.append("\xEF\xBF\xBD");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '&':
        out.append("&amp;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '+':
        out.append("&#43;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
    }
  }
  out.append(in.data() + run, in.size() - run);
}

std::string HtmlEscaped(std::string_view in) {
  std::string out;
  // A lower bound: no replacement is shorter than the byte it stands for.
  out.reserve(in.size());
  AppendHtmlEscaped(in, out);
  return out;
}

}  // namespace inkloom
