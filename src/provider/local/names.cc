/*
 * Turns the names, paths and small texts of a local library into values that can be sorted, shown,
 * used as keys or told apart by type. The functions in the unnamed namespace do the character work
 * by ASCII rules, and the public ones combine them. A chapter name is lower-cased, has its
 * bracketed parts blanked, is searched for volume and chapter markers, and has each number it
 * yields normalised by CleanNumber. Sorting, metadata reading, key building and image detection
 * are separate paths that meet only in the helpers. No state outlives a call.
 */
#include "provider/local/names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace inkloom::provider::local {
namespace {

// Plain range checks don't depend on the locale and are defined for negative char values, which
// UTF-8 bytes can be.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// -1, 0, 1 as one element (no "/") compares to another, digits as numbers.
int CompareElement(std::string_view a, std::string_view b) {
  // Two cursors advance together. Where both stand on a digit the whole runs are compared,
  // otherwise one character from each side.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      // One digit is always left, so "000" compares as "0" and not as an empty run.
      size_t si = i, sj = j;  // past the leading zeros
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      // Without leading zeros the longer run is the larger number, and runs of equal length order
      // as text. Nothing is converted to an integer, so a run of any length can't overflow: "2"
      // against "10" is decided by 1 < 2 digits.
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      if (int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj)); c != 0)
        return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const char ca = Lower(a[i]), cb = Lower(b[j]);
    // The unsigned comparison puts UTF-8 bytes after ASCII whether or not char is signed.
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -1 : 1;
    ++i;
    ++j;
  }
  // One element is used up here. The one with text left sorts later, so "a" comes before "a b".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool IsSeparator(char c) { return c == ' ' || c == '.' || c == '_' || c == '-' || c == '\t'; }

// The text with bracketed parts ("(2019)", "[Group]", "{tag}") blanked:
// years and group names are no chapter numbers.
std::string WithoutBrackets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Only the nesting depth is kept, so any closing bracket ends any opening one. A closing bracket
  // at depth 0 is ordinary text. Each byte yields one byte, which keeps the words on both sides of
  // a bracket apart.
  int depth = 0;
  for (char c : s) {
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
      out.push_back(' ');
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
      out.push_back(' ');
    } else {
      out.push_back(depth > 0 ? ' ' : c);
    }
  }
  return out;
}

// The decimal number starting at `at` ("12", "12.5"), its end in `end`.
std::string_view NumberAt(std::string_view s, size_t at, size_t& end) {
  size_t e = at;
  while (e < s.size() && IsDigit(s[e])) ++e;
  // A dot or comma belongs to the number only when a digit follows: "12.cbz" gives "12", and
  // "1.2.3" gives "1.2" with `end` at the second dot.
  if (e + 1 < s.size() && (s[e] == '.' || s[e] == ',') && IsDigit(s[e + 1])) {
    ++e;
    while (e < s.size() && IsDigit(s[e])) ++e;
  }
  end = e;
  return s.substr(at, e - at);
}

// The range from `start` up to but excluding `end` lets ParseChapterName recognise digits that
// already belong to the volume. A `start` of npos means no marker was found.
struct Marked {
  size_t start = std::string::npos;  // where the marker begins
  size_t end = 0;                    // past the number
  std::string number;
};

// The first number after one of `markers` that begins a word ("vol.2",
// "ch 15", "#7"); the marker must be followed by separators or the number,
// so "comic 3" is no "c 3".
Marked FindMarked(std::string_view s, std::span<const std::string_view> markers) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a letter before the marker rules it out. A digit may precede it, which is how the "c"
    // in "v02c015" is found.
    if (i > 0 && IsAlpha(s[i - 1])) continue;
    for (std::string_view m : markers) {
      if (s.substr(i, m.size()) != m) continue;
      size_t k = i + m.size();
      // A letter after the marker rejects it, so "v" can't match inside "vol", nor "vol" inside
      // "volume". The order of the list therefore doesn't matter.
      if (k < s.size() && IsAlpha(s[k])) continue;
      while (k < s.size() && IsSeparator(s[k])) ++k;
      if (k >= s.size() || !IsDigit(s[k])) continue;
      size_t end = 0;
      std::string number(NumberAt(s, k, end));
      // This test applies only when something other than a letter stands right before the number.
      // In "vol 2nd" that is the space, and the "n" rejects the match. In "v02c015" it is the "v",
      // so the number stands. The letters c, v and e are let through because another marker may
      // start there, as in "vol 2c15".
      if (end < s.size() && IsAlpha(s[end]) && !IsAlpha(s[k - 1]) && s[end] != 'c' &&
          s[end] != 'v' && s[end] != 'e')
        continue;  // "vol 2nd", but "v02c015" stays
      return {i, end, std::move(number)};
    }
  }
  return {};
}

// The caller must have ruled out surrogates and values above 0x10FFFF, as nothing is checked here.
// For example 0xE9 takes two bytes: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// XML text with its entities decoded; an unknown or broken entity stays as
// it stands, a character reference to no character is dropped.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const size_t semi = s.find(';', i);
    // A name may have at most 11 characters. With a semicolon further off, or none, the ampersand
    // is plain text.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back('&');
      continue;
    }
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed = {
        {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
    bool done = false;
    for (const auto& [n, c] : kNamed) {
      if (name == n) {
        out.push_back(c);
        done = true;
      }
    }
    if (!done && name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int v = IsDigit(c)                                  ? c - '0'
                : hex && Lower(c) >= 'a' && Lower(c) <= 'f' ? Lower(c) - 'a' + 10
                                                            : -1;
        // The range is tested before each multiplication, so `cp` is at most 0x10FFFF going in and
        // 0x10FFFFF coming out, which fits 32 bits.
        if (v < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      if (ok) {
        if (cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) AppendUtf8(out, cp);
        done = true;
      }
    }
    if (!done) {
      out.push_back('&');
      continue;
    }
    // The loop's increment then steps past the semicolon. Decoded output is never scanned again,
    // so "&amp;lt;" becomes "&lt;" and not "<".
    i = semi;
  }
  return out;
}

std::string Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The text of the first element <tag> (attributes allowed), CDATA kept as
// it stands and everything else entity-decoded; "" none or empty.
std::string Field(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag);
  size_t at = 0;
  while ((at = xml.find(open, at)) != std::string_view::npos) {
    const size_t after = at + open.size();
    if (after >= xml.size()) return {};
    const char next = xml[after];
    // `open` has no closing bracket so that attributes can follow. This check keeps a search for
    // "Number" from stopping at a longer tag that merely begins with it.
    if (next != '>' && next != ' ' && next != '\t' && next != '\r' && next != '\n' && next != '/') {
      at = after;
      continue;
    }
    const size_t gt = xml.find('>', after);
    if (gt == std::string_view::npos) return {};
    if (xml[gt - 1] == '/') return {};  // <Tag/>
    const size_t end = xml.find(close, gt + 1);
    if (end == std::string_view::npos) return {};
    std::string_view body = xml.substr(gt + 1, end - gt - 1);
    std::string out;
    // Each turn decodes the text before a CDATA section and then copies the section unchanged: "A
    // &amp; <![CDATA[B &amp; C]]>" gives "A & B &amp; C". A section that is never closed runs to
    // the end of the body.
    while (!body.empty()) {
      const size_t cdata = body.find("<![CDATA[");
      out += DecodeEntities(body.substr(0, cdata));
      if (cdata == std::string_view::npos) break;
      body.remove_prefix(cdata + 9);
      const size_t stop = body.find("]]>");
      out += body.substr(0, stop);
      if (stop == std::string_view::npos) break;
      body.remove_prefix(stop + 3);
    }
    // Trimming comes after decoding, so spaces written as character references at either end go
    // too.
    return Trim(out);
  }
  return {};
}

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
  std::string_view ra = a, rb = b;
  for (;;) {
    // Splitting at slashes first is what keeps a folder together. As plain bytes "a b/1" would
    // sort before "a/2", since a space is below a slash, but as elements "a" is a prefix of "a b"
    // and wins.
    const size_t sa = ra.find('/'), sb = rb.find('/');
    const std::string_view ea = ra.substr(0, sa), eb = rb.substr(0, sb);
    if (int c = CompareElement(ea, eb); c != 0) return c < 0;
    if (sa == std::string_view::npos || sb == std::string_view::npos) {
      if ((sa == std::string_view::npos) != (sb == std::string_view::npos))
        return sa == std::string_view::npos;  // a file before a folder of the same name
      break;
    }
    ra.remove_prefix(sa + 1);
    rb.remove_prefix(sb + 1);
  }
  // "a01" and "a1" tie up to here. The byte comparison leaves only identical strings equivalent,
  // so a sorted result doesn't depend on the input order.
  return a < b;  // equal but for case or zeros: a fixed order still
}

std::optional<std::string> CleanNumber(std::string_view text) {
  size_t end = 0;
  if (text.empty() || !IsDigit(text[0])) return std::nullopt;
  std::string_view n = NumberAt(text, 0, end);
  // The number has to fill the whole text, so "12a" and "1.2.3" are refused.
  if (end != text.size()) return std::nullopt;
  const size_t dot = n.find_first_of(".,");
  std::string_view whole = n.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : n.substr(dot + 1);
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  // The limits apply after the zeros are dropped, so padding doesn't count, and the fraction has
  // the same limit of nine digits. A comma comes out as a dot: "012,50" becomes "12.5", and "5,00"
  // becomes "5".
  if (whole.size() > 9 || frac.size() > 9) return std::nullopt;
  std::string out(whole);
  if (!frac.empty()) out += "." + std::string(frac);
  return out;
}

ChapterName ParseChapterName(std::string_view name) {
  // The markers below are in lower case and FindMarked compares exactly, so lower-casing has to
  // come first.
  const std::string s = WithoutBrackets(LowerCopy(name));
  static constexpr std::array<std::string_view, 4> kVolume = {"volume", "vol", "tome", "v"};
  static constexpr std::array<std::string_view, 8> kChapter = {"chapter", "chap", "ch", "episode",
                                                               "ep",      "c",    "#",  "no"};
  ChapterName out;
  const Marked volume = FindMarked(s, kVolume);
  // A number CleanNumber refuses leaves the volume empty, but the marker's range still keeps its
  // digits out of the fallback below.
  if (volume.start != std::string::npos) out.volume = CleanNumber(volume.number).value_or("");
  const Marked chapter = FindMarked(s, kChapter);
  if (chapter.start != std::string::npos) {
    // A chapter marker settles the matter even if its number is refused; the fallback isn't tried.
    out.number = CleanNumber(chapter.number).value_or("");
    return out;
  }
  // No marker: the last number standing alone ("Title - 012", "012"),
  // unless it is the volume's.
  std::string_view last;
  for (size_t i = 0; i < s.size();) {
    // A run counts only from its first digit and only if no letter precedes it, so "x264" yields
    // neither "264" nor "64".
    if (!IsDigit(s[i]) || (i > 0 && (IsAlpha(s[i - 1]) || IsDigit(s[i - 1])))) {
      ++i;
      continue;
    }
    size_t end = 0;
    std::string_view n = NumberAt(s, i, end);
    // In "vol. 3" the marker covers positions 0 to 5 and the digit is at 5, so it stays the
    // volume's and the chapter number is empty.
    const bool in_volume = volume.start != std::string::npos && i >= volume.start && i < volume.end;
    // Later numbers overwrite earlier ones: "Title 2 - 012" ends with "012". A number running into
    // a letter, as in "2nd", is passed over.
    if (!in_volume && (end == s.size() || !IsAlpha(s[end]))) last = n;
    i = end;
  }
  if (!last.empty()) out.number = CleanNumber(last).value_or("");
  return out;
}

ComicInfo ParseComicInfo(std::string_view xml) {
  ComicInfo info;
  // Each call searches from the start of the text, so the elements may come in any order. Tag
  // names match case-sensitively.
  info.series = Field(xml, "Series");
  info.number = Field(xml, "Number");
  info.volume = Field(xml, "Volume");
  info.title = Field(xml, "Title");
  info.language = Field(xml, "LanguageISO");
  info.summary = Field(xml, "Summary");
  std::string web = Field(xml, "Web");
  // Several addresses are separated by spaces or commas; the first is kept.
  web.resize(std::min(web.size(), web.find_first_of(" ,\t\r\n")));
  if (web.starts_with("http://") || web.starts_with("https://")) info.web = std::move(web);
  return info;
}

std::string LibraryKey(std::string_view relative_path) {
  std::vector<std::string_view> elements;
  // `at` ends at size + 1, because the last element is treated as if a slash followed it. An empty
  // path takes one turn and adds nothing.
  for (size_t at = 0; at <= relative_path.size();) {
    size_t slash = relative_path.find('/', at);
    if (slash == std::string_view::npos) slash = relative_path.size();
    std::string_view e = relative_path.substr(at, slash - at);
    // Dropping empty and "." elements gives "a//b" and "./a/b" the same key as "a/b".
    if (!e.empty() && e != ".") elements.push_back(e);
    at = slash + 1;
  }
  std::string key;
  for (size_t i = 0; i < elements.size(); ++i) {
    std::string_view e = elements[i];
    // IsArchiveName is true only for a name with a dot, so rfind can't fail here. A folder called
    // "One.zip" keeps its ending and becomes "one zip".
    if (i + 1 == elements.size() && IsArchiveName(e)) e = e.substr(0, e.rfind('.'));
    std::string part;
    bool gap = false;
    for (char c : e) {
      if (IsSeparator(c)) {
        // A separator is only remembered, and its space is written when another character follows.
        // "Vol. 1" thus gets one space for the dot and the blank, and separators at either end
        // leave none.
        gap = !part.empty();
        continue;
      }
      if (gap) part.push_back(' ');
      gap = false;
      part.push_back(Lower(c));
    }
    // An element made only of separators, such as "..", disappears without leaving an empty place
    // between slashes.
    if (part.empty()) continue;
    if (!key.empty()) key.push_back('/');
    key += part;
  }
  return key;
}

std::string EscapeKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : key) {
    // A slash isn't in this set, so a key of several elements still fits into one: "one piece/vol
    // 1" becomes "one%20piece%2Fvol%201".
    if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // A negative char would give a negative index into kHex.
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Accepts more than EscapeKey writes: hex digits in either case, and unescaped bytes, which pass
// through unchanged. A plus sign stays a plus sign.
std::optional<std::string> UnescapeKey(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int v = 0;
    for (size_t k = i + 1; k <= i + 2; ++k) {
      // An escape cut off by the end of the text, such as "%4", fails the whole text.
      if (k >= text.size()) return std::nullopt;
      const char c = Lower(text[k]);
      const int d = IsDigit(c) ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  return out;
}

// The views returned point to string literals, so they stay valid after `b` is gone.
std::optional<std::string_view> ImageKind(std::string_view b) {
  if (b.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (b.starts_with("\x89PNG\r\n\x1A\n")) return "png";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "gif";
  // Bytes 4 to 7 hold the RIFF size and are skipped. Stopping at "VP8" covers the chunk names "VP8
  // ", "VP8L" and "VP8X".
  if (b.size() >= 15 && b.starts_with("RIFF") && b.substr(8, 7) == "WEBPVP8") return "webp";
  // An ISO media file whose brands name AVIF: the ftyp box first, its major
  // brand, then its compatible brands within the box.
  if (b.size() >= 16 && b.substr(4, 4) == "ftyp") {
    // The box size is big-endian. Going through unsigned char keeps bytes from 0x80 up from being
    // sign-extended into the higher bits.
    const uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
                         (static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
                         (static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
                         static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
    // The stated size may exceed the bytes at hand, so the scan stops at whichever ends first.
    const size_t end = std::min<size_t>(b.size(), box);
    // The first step is 8 because the minor version at offset 12 is no brand: the offsets read are
    // 8, 16, 20 and so on.
    for (size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {
      const std::string_view brand = b.substr(at, 4);
      if (brand == "avif" || brand == "avis") return "avif";
    }
  }
  return std::nullopt;
}

bool IsArchiveName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Only the part after the last dot counts, so "a.cbz.part" is no archive. A name ending in a dot
  // gives an empty extension, which matches nothing.
  const std::string ext = LowerCopy(name.substr(dot + 1));
  for (std::string_view e : {"cbz", "zip", "cbr", "rar", "cb7", "7z", "cbt", "tar"})
    if (ext == e) return true;
  return false;
}

bool IsJunkName(std::string_view element) {
  // The emptiness test must come first, since front() on an empty view is undefined. The argument
  // is a single element: in a whole path only the leading dot would be noticed.
  if (element.empty() || element.front() == '.') return true;
  const std::string e = LowerCopy(element);
  return e == "__macosx" || e == "thumbs.db" || e == "desktop.ini";
}

}  // namespace inkloom::provider::local
