// What the local library reads out of names and small texts itself: the
// natural order of file names, chapter numbers and volumes as people write
// them in file names, the fields of a ComicInfo.xml, the keys that name
// titles and chapters in the id table, the references' escaping and the
// image types known by their first bytes. Pure functions, safe from any
// thread; none of them trusts its input.
//
//   NaturalLess("2.png", "10.png")              // true
//   ParseChapterName("Vol.2 Ch.15")             // {.number = "15", .volume = "2"}
//   ParseComicInfo("<ComicInfo><Number>7</Number></ComicInfo>").number  // "7"
//   LibraryKey("One_Piece/Vol. 1.cbz")          // "one piece/vol 1"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace inkloom::provider::local {

// Whether `a` comes before `b` when runs of digits compare as numbers
// ("2" < "10", "007" == "7" then by length) and letters ignore ASCII case.
// Paths compare element by element ("a/2" < "a b/1"), so a folder's pages
// stay together.
[[nodiscard]] bool NaturalLess(std::string_view a, std::string_view b);

struct ChapterName {
  std::string number;  // "12.5", "7" (leading zeros dropped); "" none
  std::string volume;  // "2"; "" none
};

// The chapter number and volume of a chapter's file or folder name without
// its extension: "Chapter 12.5", "c012", "Vol.2 Ch.15", "v02 c015", "#7",
// "Ep 3", "012", "Title - 012". A name with a volume and no chapter marker
// is a volume alone ("Vol. 3"). Numbers longer than nine digits are none.
[[nodiscard]] ChapterName ParseChapterName(std::string_view name);

// The fields of a ComicInfo.xml the library shows, entities decoded and
// spaces trimmed; "" where the file has none. Text that is no XML gives
// empty fields.
struct ComicInfo {
  std::string series;
  std::string number;
  std::string volume;
  std::string title;
  std::string language;  // LanguageISO
  std::string summary;
  std::string web;  // only an http or https address
};
[[nodiscard]] ComicInfo ParseComicInfo(std::string_view xml);

// A number as the menu shows it: leading zeros and trailing fractional
// zeros dropped ("012" -> "12", "12.50" -> "12.5"); nullopt when `text` is
// no plain decimal number of at most nine integer digits.
[[nodiscard]] std::optional<std::string> CleanNumber(std::string_view text);

// The key of a path relative to the library folder ("Title/Chapter 3.cbz"),
// the same for the names people rename to: each element in lower case, its
// archive extension dropped (of the last element), runs of spaces,
// underscores, dots and dashes one space, spaces at either end trimmed.
// "" for a path with no element left.
[[nodiscard]] std::string LibraryKey(std::string_view relative_path);

// A key as one element of a route and back: bytes other than letters,
// digits and "-._~" percent-encoded. nullopt: `text` is no such encoding.
[[nodiscard]] std::string EscapeKey(std::string_view key);
[[nodiscard]] std::optional<std::string> UnescapeKey(std::string_view text);

// The image type of bytes by their start: "jpg", "png", "webp", "gif" or
// "avif"; nullopt for anything else.
[[nodiscard]] std::optional<std::string_view> ImageKind(std::string_view bytes);

// Whether a file name ends in one of the comic archive extensions (.cbz
// .zip .cbr .rar .cb7 .7z .cbt .tar), in any case.
[[nodiscard]] bool IsArchiveName(std::string_view name);

// Whether an element of a path inside an archive or a chapter folder is
// never a page: resource forks and the files systems leave (__MACOSX,
// names starting with ".", Thumbs.db, desktop.ini).
[[nodiscard]] bool IsJunkName(std::string_view element);

}  // namespace inkloom::provider::local
