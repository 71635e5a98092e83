/*
 * Keeps the latest readable chapters per title and counts how many wait after the one read last.
 * Store filters a listing and replaces the title's list as a whole, so a list obtained from Find
 * stays valid and unchanged while newer ones arrive. NewChapters works on such a list without a
 * lock and relies on its newest-first order.
 */
#include "server/chapter_lists.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace inkloom::server {

std::optional<double> ChapterNumberValue(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr == text.data()) return std::nullopt;
  const size_t rest = static_cast<size_t>(text.data() + text.size() - ptr);
  // At most one lower-case letter may follow the number: "7a" gives 7, while "7ab" and "7A" give
  // nullopt.
  if (rest > 1 || (rest == 1 && !(*ptr >= 'a' && *ptr <= 'z'))) return std::nullopt;
  return value;
}

ChapterList ReadableChapters(const std::vector<provider::ChapterEntry>& chapters) {
  ChapterList list;
  list.reserve(chapters.size());
  for (const auto& c : chapters)
    if (c.readable && !c.ref.empty())
      list.push_back({c.ref, c.chapter_id, c.number, c.aliases, c.volume, c.date});
  return list;
}

void ChapterLists::Store(int64_t title_id, const std::vector<provider::ChapterEntry>& chapters) {
  auto list = std::make_shared<ChapterList>(ReadableChapters(chapters));
  {
    std::lock_guard lock(mu_);
    lists_.insert_or_assign(title_id, std::move(list));
  }
  // Called after the lock is released, so the callback may use Find. It receives the full listing,
  // unreadable chapters included.
  if (stored_) stored_(title_id, chapters);
}

void ChapterLists::OnStore(StoredFn stored) { stored_ = std::move(stored); }

std::shared_ptr<const ChapterList> ChapterLists::Find(int64_t title_id) const {
  std::lock_guard lock(mu_);
  auto it = lists_.find(title_id);
  return it == lists_.end() ? nullptr : it->second;
}

std::optional<size_t> NewChapters(const ChapterList& list, const database::Chapter& last) {
  auto position = [&](auto same) -> std::optional<size_t> {
    for (size_t i = 0; i < list.size(); ++i)
      if (same(list[i])) return i;
    return std::nullopt;
  };
  // Without this test an id of 0 would match the first entry that has no numeric id.
  if (last.ChapterId > 0) {
    if (auto at = position([&](const ListedChapter& c) { return c.chapter_id == last.ChapterId; }))
      return at;
  }
  if (auto at = position([&](const ListedChapter& c) {
        return c.ref == last.Url ||
               std::find(c.aliases.begin(), c.aliases.end(), last.Url) != c.aliases.end();
      }))
    return at;
  // Another group's chapter of the same number, or one no longer listed.
  if (!last.Number.empty()) {
    if (auto at = position([&](const ListedChapter& c) { return c.number == last.Number; }))
      return at;
  }
  const auto read = ChapterNumberValue(last.Number);
  if (!read) return std::nullopt;
  // Entries without a numeric value are skipped: last read "10.5" against "12", "11", "extra",
  // "10" gives 2.
  size_t newer = 0;
  for (const auto& c : list)
    if (auto v = ChapterNumberValue(c.number); v && *v > *read) ++newer;
  return newer;
}

}  // namespace inkloom::server
