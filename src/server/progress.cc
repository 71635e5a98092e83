/*
 * Picks the furthest chapter by trying three measures in turn: place in the list, number by value,
 * then time read. A later measure is used only if the earlier ones placed no chapter at all.
 */
#include "server/progress.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>

#include "database/repository.h"

namespace inkloom::server {
namespace {

// Stamps are compared first; for equal ones the higher row id wins.
bool ReadLater(const database::Chapter& a, const database::Chapter& b) {
  return a.TimeStampUnix > b.TimeStampUnix || (a.TimeStampUnix == b.TimeStampUnix && a.Id > b.Id);
}

// The listed entry that stands for the chapter: by id, reference or alias.
const ListedChapter* Listed(const ChapterList& list, const database::Chapter& c) {
  // An id of 0 or less never matches by id, leaving the reference and aliases to decide.
  for (const auto& e : list) {
    if ((c.ChapterId > 0 && e.chapter_id == c.ChapterId) || e.ref == c.Url) return &e;
    if (std::find(e.aliases.begin(), e.aliases.end(), c.Url) != e.aliases.end()) return &e;
  }
  return nullptr;
}

}  // namespace

// The result points into `read`, so it is valid only as long as those rows are.
const database::Chapter* FurthestRead(std::span<const database::Chapter> read,
                                      const ChapterList* list) {
  const database::Chapter* best = nullptr;
  if (list) {
    std::optional<size_t> best_after;
    for (const auto& c : read) {
      // Once one chapter is placed, those the list cannot place are out of the running, even with
      // a higher number.
      const std::optional<size_t> after = NewChapters(*list, c);
      if (!after) continue;
      if (!best || *after < *best_after || (*after == *best_after && ReadLater(c, *best))) {
        best = &c;
        best_after = after;
      }
    }
    if (best) return best;
  }
  // Compared as values, "10" beats "9", which text order would reverse. `best` is still null here,
  // so the first number found is taken before `best_number` is read.
  std::optional<double> best_number;
  for (const auto& c : read) {
    const std::optional<double> n = ChapterNumberValue(c.Number);
    if (!n) continue;
    if (!best || *n > *best_number || (*n == *best_number && ReadLater(c, *best))) {
      best = &c;
      best_number = n;
    }
  }
  if (best) return best;
  for (const auto& c : read)
    if (!best || ReadLater(c, *best)) best = &c;
  return best;
}

// The volume prefix is kept in every case: volume "2" with no number gives "Vol. 2 Oneshot".
std::string ChapterLabel(std::string_view number, std::string_view volume) {
  std::string label = volume.empty() ? std::string() : fmt::format("Vol. {} ", volume);
  if (number.empty() || number == "Oneshot") return label + "Oneshot";
  // The cast matters because isdigit is undefined for negative char values.
  if (std::isdigit(static_cast<unsigned char>(number.front())))
    return label + fmt::format("Ch. {}", number);
  return label + std::string(number);
}

std::string VolumeOf(const database::Chapter& chapter, const ChapterList* list) {
  if (!list) return {};
  const ListedChapter* e = Listed(*list, chapter);
  return e ? e->volume : std::string();
}

}  // namespace inkloom::server
