// The pieces of the library menu that need no server: display titles, the
// "Last Accessed" time text, the chapter number of a slug, and the row sort.
//
//   DisplayTitle("the-100th-regression")   // "The 100Th Regression"
//   FormatLastTime(1706969100)             // "14:05 (03-02-24)" in local time
//   SortRows(rows, "chapter");             // Number by value, highest first, stable
//
// Pure functions, safe from any thread (FormatLastTime reads the process's
// time zone through localtime_r).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "view/viewmodels.h"

namespace inkloom::server {

// English title casing of UTF-8 text: the first cased character of each word
// in its full titlecase form, the other cased characters in their full
// lowercase form (a capital sigma ending a word as the final sigma); word
// boundaries follow the characters' Word_Break classes. Bytes that are not
// well-formed UTF-8 are copied unchanged and end the word.
std::string TitleCase(std::string_view text);

// A title slug as the menu shows it: hyphens to spaces, then TitleCase.
std::string DisplayTitle(std::string_view slug);

// The chapter number in a chapter slug: the slug without its first "ch_"
// (ch_105 -> 105, vol_2_ch_15 -> vol_2_15, ch_ch_3 -> ch_3, extra -> extra).
std::string ChapterNumber(std::string_view slug);

// The order "chapter" of the menu: whether chapter number `a` comes before
// `b`. Numbers (10, 10.5) by value, highest first, then other texts in
// descending natural order (digit runs by value), the empty text last.
bool ChapterNumberFirst(std::string_view a, std::string_view b);

// "HH:MM (DD-MM-YY)" of a Unix time, in the local time zone.
std::string FormatLastTime(int64_t unix_seconds);

// Reads FormatLastTime's text back: minutes since 1970-01-01 00:00 of the
// wall-clock time it names (years 00-68 are 2000-2068, 69-99 are 1969-1999).
// nullopt for text not of exactly that form or naming no valid date.
std::optional<int64_t> ParseLastTime(std::string_view text);

// Sorts the menu rows by the value of the setting "order" (nullopt: no such
// setting). "title": Title ascending; "chapter": ChapterNumberFirst; "last":
// LastTime newest first, a pair of which either time cannot be read by Title
// ascending; any other value leaves the order unchanged. Titles compare byte
// by byte as unsigned; the sort is stable.
void SortRows(std::vector<view::MangaViewModel>& rows, std::optional<std::string_view> order);

// Writes one line to standard output at once and flushes it (through the
// console seam, common/log.h), so that lines of concurrent requests do not
// mix. Control characters in `text` are escaped
// (EscapeControls), so the line is always one line of plain text.
void PrintLine(std::string_view text);

}  // namespace inkloom::server
