// The order of a title's chapters, built from its feed: MangaDex has no next
// or previous link. Pure functions over feed chapters; no requests.
//
//   auto next = NextChapter(feed.chapters, current, manga.numbers_reset_per_volume);
//   if (next) open(next->id);   // nullopt: the last chapter, or a oneshot
//
// The rules:
// - Only readable chapters count (pages above 0, not unavailable): external
//   chapters (published elsewhere, no pages) are stepped over.
// - Chapter numbers are compared by value: a decimal with an optional
//   letter ("9" < "10" < "10a" < "10.5" < "11"). Where the title restarts
//   numbering with each volume, the volume goes first; chapters without a
//   volume then come after every volume (the ongoing one).
// - One chapter per number: the one from a scanlation group of the current
//   chapter when that group has the number, else the earliest readable_at
//   (then the smallest id, so that the choice is stable).
// - A chapter without a number (a oneshot) has no neighbours.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider/mangadex/types.h"

namespace inkloom::provider::mangadex {

// A chapter or volume number by value: "10.5b" is {10, "5", "b"}.
struct ChapterNumber {
  uint64_t whole = 0;
  std::string fraction;  // the digits after the point, trailing zeros dropped
  std::string suffix;    // the letter after the digits, lower case; "" none
  std::strong_ordering operator<=>(const ChapterNumber& o) const;
  bool operator==(const ChapterNumber& o) const = default;
};

// The number `text` holds ("7", "10.5", "10a", " 3 "), or nullopt for an
// empty or unreadable one ("", "Extra", "1-2").
[[nodiscard]] std::optional<ChapterNumber> ParseChapterNumber(std::string_view text);

// The readable chapter after (`next`) or before `current` in `feed`; nullopt
// at either end, for a oneshot, or when `current` has no number. `current`
// need not be in the feed (another language, say).
[[nodiscard]] std::optional<Chapter> Neighbour(std::span<const Chapter> feed,
                                               const Chapter& current, bool next,
                                               bool reset_per_volume);
[[nodiscard]] inline std::optional<Chapter> NextChapter(std::span<const Chapter> feed,
                                                        const Chapter& current,
                                                        bool reset_per_volume) {
  return Neighbour(feed, current, true, reset_per_volume);
}
[[nodiscard]] inline std::optional<Chapter> PrevChapter(std::span<const Chapter> feed,
                                                        const Chapter& current,
                                                        bool reset_per_volume) {
  return Neighbour(feed, current, false, reset_per_volume);
}

// The chapter a new reader starts with: the readable one with the smallest
// number (earliest readable_at among duplicates); when no readable chapter
// has a number, the earliest readable oneshot; nullopt when none is readable.
[[nodiscard]] std::optional<Chapter> FirstReadable(std::span<const Chapter> feed,
                                                   bool reset_per_volume);

// The readable chapter with the greatest number (for the menu's newest
// chapter); nullopt when no readable chapter has a number.
[[nodiscard]] std::optional<Chapter> NewestReadable(std::span<const Chapter> feed,
                                                    bool reset_per_volume);

// The title's chapter list, oldest first: one readable chapter per number
// as Neighbour picks it (preferring `preferred_groups`, then the earliest),
// an external chapter for a number no readable chapter has (shown as a link
// out), and before them the chapters without a number (readable or external)
// in readable_at order. Unavailable chapters and empty ones that are not
// external are left out.
[[nodiscard]] std::vector<Chapter> ChapterList(std::span<const Chapter> feed, bool reset_per_volume,
                                               std::span<const std::string> preferred_groups = {});

// How many numbers of readable chapters come after `current` ("3 new" on the
// menu); 0 for a chapter without a number.
[[nodiscard]] int ReadableAfter(std::span<const Chapter> feed, const Chapter& current,
                                bool reset_per_volume);

}  // namespace inkloom::provider::mangadex
