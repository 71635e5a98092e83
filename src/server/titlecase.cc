// English title casing on ICU's character properties and case mappings.
//
// ICU's own titlecasing finds words with a break iterator, whose rules are
// not the ones the menu promises (digits, a lone apostrophe, "a..b"), so
// the words are found here from the Word_Break classes and ICU is asked only
// for the case mapping of one code point at a time.
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <string_view>

#include "server/library.h"

namespace inkloom::server {
namespace {

constexpr UChar32 kCapitalSigma = 0x03A3;
constexpr std::string_view kFinalSigma = "\xCF\x82";  // U+03C2

enum class Role {
  kInside,  // leaves the word as it is
  kMid,     // leaves it, unless it follows another kMid
  kBreak,   // ends the word
};

Role WordRole(UChar32 c) {
  switch (u_getIntPropertyValue(c, UCHAR_WORD_BREAK)) {
    case U_WB_ALETTER:
    case U_WB_HEBREW_LETTER:
    case U_WB_NUMERIC:
    case U_WB_EXTENDNUMLET:
    case U_WB_EXTEND:
    case U_WB_FORMAT:
    case U_WB_ZWJ:
      return Role::kInside;
    case U_WB_MIDLETTER:
    case U_WB_MIDNUMLET:
    case U_WB_SINGLE_QUOTE:
      return Role::kMid;
    default:
      return Role::kBreak;
  }
}

bool IsCased(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASED); }
bool IsCaseIgnorable(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE); }

// Unicode's Final_Sigma condition for the sigma at text[begin, end): a cased
// character before it and none after it, skipping case-ignorable characters
// both ways. Ill-formed bytes count as neither.
bool IsFinalSigma(std::string_view text, int32_t begin, int32_t end) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  bool cased_before = false;
  for (int32_t i = begin; i > 0;) {
    UChar32 c;
    U8_PREV(s, 0, i, c);
    if (c >= 0 && IsCaseIgnorable(c)) continue;
    cased_before = c >= 0 && IsCased(c);
    break;
  }
  if (!cased_before) return false;
  for (int32_t i = end; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && IsCaseIgnorable(c)) continue;
    return !(c >= 0 && IsCased(c));
  }
  return true;
}

// The full titlecase or lowercase mapping of the one code point in `cp`.
void AppendMapped(std::string_view cp, bool title, std::string& out) {
  char buf[64];
  UErrorCode status = U_ZERO_ERROR;
  const auto n = static_cast<int32_t>(cp.size());
  // Whole string, no adjustment, no lowercasing: exactly the code point's
  // own titlecase mapping, without a break iterator.
  const int32_t len =
      title ? icu::CaseMap::utf8ToTitle("en",
                                        U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT |
                                            U_TITLECASE_NO_LOWERCASE,
                                        nullptr, cp.data(), n, buf, sizeof buf, nullptr, status)
            : icu::CaseMap::utf8ToLower("en", 0, cp.data(), n, buf, sizeof buf, nullptr, status);
  if (U_FAILURE(status) || len < 0 || len > static_cast<int32_t>(sizeof buf)) {
    out += cp;  // cannot happen for one code point; keep the text intact
    return;
  }
  out.append(buf, static_cast<size_t>(len));
}

}  // namespace

std::string TitleCase(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  bool in_word = false;
  bool after_mid = false;  // the previous character was a kMid one
  for (int32_t i = 0; i < length;) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    const std::string_view bytes = text.substr(begin, i - begin);
    if (c < 0) {
      out += bytes;
      in_word = after_mid = false;
      continue;
    }
    if (c < 0x80 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
      // ASCII letters: their mappings are the plain ones.
      out += static_cast<char>(in_word ? (c | 0x20) : (c & ~0x20));
      in_word = true;
      after_mid = false;
      continue;
    }
    if (IsCased(c)) {
      if (!in_word) {
        AppendMapped(bytes, true, out);
        in_word = true;
      } else if (c == kCapitalSigma && IsFinalSigma(text, begin, i)) {
        out += kFinalSigma;
      } else {
        AppendMapped(bytes, false, out);
      }
      after_mid = false;
      continue;
    }
    out += bytes;
    switch (WordRole(c)) {
      case Role::kInside:
        after_mid = false;
        break;
      case Role::kMid:
        if (after_mid) in_word = false;
        after_mid = true;
        break;
      case Role::kBreak:
        in_word = after_mid = false;
        break;
    }
  }
  return out;
}

std::string DisplayTitle(std::string_view slug) {
  std::string spaced(slug);
  for (char& ch : spaced) {
    if (ch == '-') ch = ' ';
  }
  return TitleCase(spaced);
}

}  // namespace inkloom::server
