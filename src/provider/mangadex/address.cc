/*
 * Turns pasted text into a chapter or title id by narrowing one string_view step by step: blanks,
 * scheme, query and fragment, host, then path segments. Nothing is copied until a piece has to be
 * put in lower case, and the first step that does not fit ends the parse with nullopt.
 */
#include "provider/mangadex/address.h"

#include <array>
#include <charconv>

namespace inkloom::provider::mangadex {
namespace {

// ASCII arithmetic rather than tolower, so the locale plays no part and bytes above 0x7F pass
// through unchanged.
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsHex(char c) {
  c = LowerChar(c);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Only `text` is folded, so `prefix` must already be in lower case.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerChar(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool IsUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4 and 4 digits put the dashes at 8, 8+1+4 = 13, 18 and 23.
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !IsHex(text[i])) return false;
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::optional<Address> ParseAddress(std::string_view typed) {
  while (!typed.empty() && IsBlank(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && IsBlank(typed.back())) typed.remove_suffix(1);

  std::string_view rest = typed;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (StartsWithIgnoringCase(rest, scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  // The query and fragment say nothing about which chapter or title it is.
  rest = rest.substr(0, rest.find_first_of("?#"));

  // A bare host with no slash is refused here, as it names no chapter or title.
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host = Lower(rest.substr(0, slash));
  static constexpr std::array<std::string_view, 3> kHosts = {"mangadex.org", "www.mangadex.org",
                                                             "canary.mangadex.dev"};
  bool known = false;
  // The whole host must match, so "mangadex.org:443" is not accepted.
  for (std::string_view h : kHosts) known = known || host == h;
  if (!known) return std::nullopt;

  // Path segments after the host; one trailing slash is allowed.
  std::string_view path = rest.substr(slash + 1);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::array<std::string_view, 4> parts;
  size_t count = 0;
  while (!path.empty()) {
    // Stops a fifth segment from being written past the end of `parts`.
    if (count == parts.size()) return std::nullopt;
    const size_t end = path.find('/');
    parts[count++] = path.substr(0, end);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  if (count < 2 || count > 3 || !IsUuid(parts[1])) return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].empty()) return std::nullopt;  // "//" inside the path
  }

  Address out;
  out.id = Lower(parts[1]);
  const std::string kind = Lower(parts[0]);
  if (kind == "chapter") {
    out.kind = AddressKind::kChapter;
    if (count == 3) {
      int page = 0;
      const auto [end, ec] =
          std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), page);
      // from_chars stops at the first character that is no digit, so "3x" gives 3 with `end`
      // before the x and is refused. "0" fails the range check, and a number too big for int sets
      // `ec`.
      if (ec != std::errc() || end != parts[2].data() + parts[2].size() || page < 1)
        return std::nullopt;
      out.page = page;
    }
    return out;
  }
  if (kind == "title" || kind == "manga") {
    // The slug is cosmetic: any text.
    out.kind = AddressKind::kTitle;
    return out;
  }
  return std::nullopt;
}

}  // namespace inkloom::provider::mangadex
