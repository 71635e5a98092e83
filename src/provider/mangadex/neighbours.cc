/*
 * Puts the chapters of a title's feed in reading order and picks from them: the next or previous
 * one, the first, the newest, a list with one entry per number, and a count of the numbers still
 * ahead. ParseChapterNumber turns the number's text into a comparable value, KeyOf makes an
 * OrderKey of it, and the picks compare those keys, so the feed may come in any order. Chapters
 * whose number does not parse have no key; only FirstReadable and ChapterList return them. Where
 * several uploads share a key, Preferred decides. Nothing is kept between calls, and picked
 * chapters are returned as copies.
 */
#include "provider/mangadex/neighbours.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <tuple>

namespace inkloom::provider::mangadex {
namespace {

// Where a chapter stands in its title: by number, or by volume and then
// number where numbering restarts per volume.
struct OrderKey {
  int volume_rank = 0;  // 1: no volume (after every numbered volume)
  ChapterNumber volume;
  ChapterNumber number;
  // With restarting numbers, volume 1 chapter 5 comes before volume 2 chapter 1, and a chapter 1
  // without a volume comes after both. Otherwise KeyOf leaves the rank and volume at their
  // defaults in every key, so the number alone decides.
  std::strong_ordering operator<=>(const OrderKey& o) const {
    if (auto c = volume_rank <=> o.volume_rank; c != 0) return c;
    if (auto c = volume <=> o.volume; c != 0) return c;
    return number <=> o.number;
  }
  // A hand-written <=> does not bring == with it. This one compares the same three members, so the
  // two agree, which the merge in ChapterList relies on.
  bool operator==(const OrderKey& o) const = default;
};

// Keys can be compared only when they were built with the same reset_per_volume, since without it
// the volume is left out.
std::optional<OrderKey> KeyOf(const Chapter& c, bool reset_per_volume) {
  auto number = ParseChapterNumber(c.number);
  if (!number) return std::nullopt;
  OrderKey key;
  key.number = std::move(*number);
  if (reset_per_volume) {
    if (auto volume = ParseChapterNumber(c.volume)) {
      key.volume = std::move(*volume);
    } else {
      key.volume_rank = 1;
    }
  }
  return key;
}

int64_t ReadableAtOrLast(const Chapter& c) {
  // A time of zero or less counts as unknown and sorts last, so it does not pass for the earliest
  // upload.
  return c.readable_at > 0 ? c.readable_at : std::numeric_limits<int64_t>::max();
}

// With no groups given this is false for every chapter, and Preferred then goes by time alone.
bool FromGroup(const Chapter& c, std::span<const std::string> groups) {
  for (const Group& g : c.groups) {
    if (std::find(groups.begin(), groups.end(), g.id) != groups.end()) return true;
  }
  return false;
}

// Of two chapters with the same number, whether `a` is the one to keep.
bool Preferred(const Chapter& a, const Chapter& b, std::span<const std::string> groups) {
  const bool ga = FromGroup(a, groups), gb = FromGroup(b, groups);
  if (ga != gb) return ga;
  // The earlier upload wins, and the id settles equal times, so the choice does not depend on the
  // order of the feed.
  return std::tuple(ReadableAtOrLast(a), a.id) < std::tuple(ReadableAtOrLast(b), b.id);
}

std::vector<std::string> GroupIds(const Chapter& c) {
  std::vector<std::string> ids;
  for (const Group& g : c.groups) ids.push_back(g.id);
  return ids;
}

// The readable chapter whose key is the least (`least`) or greatest of those
// `wanted` accepts, preferring `groups` among duplicates.
template <class Wanted>
std::optional<Chapter> Extreme(std::span<const Chapter> feed, bool reset_per_volume, bool least,
                               std::span<const std::string> groups, Wanted wanted) {
  const Chapter* best = nullptr;
  OrderKey best_key;
  for (const Chapter& c : feed) {
    if (!IsReadable(c)) continue;
    auto key = KeyOf(c, reset_per_volume);
    if (!key || !wanted(*key)) continue;
    // The null test comes first because best_key and *best mean nothing until a chapter is held.
    // Looking for the least key among 6, 7 and another 6, the first 6 is taken, 7 is not less, and
    // the second 6 is equal, so Preferred chooses between the two.
    const bool better = best == nullptr || (least ? *key < best_key : *key > best_key) ||
                        (*key == best_key && Preferred(c, *best, groups));
    if (better) {
      best = &c;
      best_key = std::move(*key);
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace

// Compares whole, then fraction, then suffix, which gives 10 < 10.05 < 10.5 < 10.5a < 11.
std::strong_ordering ChapterNumber::operator<=>(const ChapterNumber& o) const {
  if (auto c = whole <=> o.whole; c != 0) return c;
  // Trailing zeros are dropped, so digit strings compare by value as text.
  if (auto c = fraction.compare(o.fraction); c != 0) return c <=> 0;
  return suffix.compare(o.suffix) <=> 0;
}

// Accepts digits, an optional fraction and at most one letter, with spaces around them: " 10.50B "
// gives whole 10, fraction "5" and suffix "b". Dropping trailing zeros makes "7.0" equal to "7".
std::optional<ChapterNumber> ParseChapterNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  ChapterNumber n;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  auto [after, ec] = std::from_chars(p, end, n.whole);
  if (ec != std::errc()) return std::nullopt;  // no leading digit, or too long
  p = after;
  if (p < end && *p == '.') {
    ++p;
    const char* digits = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    if (p == digits) return std::nullopt;  // "7."
    n.fraction.assign(digits, p);
    while (!n.fraction.empty() && n.fraction.back() == '0') n.fraction.pop_back();
  }
  if (p < end) {
    char c = *p;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') return std::nullopt;
    n.suffix = std::string(1, c);
    ++p;
  }
  // Anything left over refuses the whole text, so "7ab" gets no number instead of passing for 7a.
  if (p != end) return std::nullopt;
  return n;
}

std::optional<Chapter> Neighbour(std::span<const Chapter> feed, const Chapter& current, bool next,
                                 bool reset_per_volume) {
  const auto here = KeyOf(current, reset_per_volume);
  if (!here) return std::nullopt;
  // Among uploads of the neighbouring number, one that shares a group with the current chapter
  // wins. The number is settled first, so none is skipped to stay with a group.
  const std::vector<std::string> groups = GroupIds(current);
  // The strict comparison passes over other uploads of the current number. From 7, in a feed of 6,
  // 7, 7.5 and 8, next is the least key above, 7.5, and previous is the greatest below, 6.
  return Extreme(feed, reset_per_volume, /*least=*/next, groups,
                 [&](const OrderKey& k) { return next ? k > *here : k < *here; });
}

std::optional<Chapter> FirstReadable(std::span<const Chapter> feed, bool reset_per_volume) {
  if (auto first = Extreme(feed, reset_per_volume, true, {}, [](const OrderKey&) { return true; }))
    return first;
  // Reached only when no readable chapter has a key, so whatever the loop finds is unnumbered; the
  // earliest of these is taken.
  const Chapter* oneshot = nullptr;
  for (const Chapter& c : feed) {
    if (IsReadable(c) && (oneshot == nullptr || Preferred(c, *oneshot, {}))) oneshot = &c;
  }
  if (oneshot == nullptr) return std::nullopt;
  return *oneshot;
}

std::optional<Chapter> NewestReadable(std::span<const Chapter> feed, bool reset_per_volume) {
  // Newest means the greatest number and not the latest upload, so a late upload of chapter 3 does
  // not replace chapter 10.
  return Extreme(feed, reset_per_volume, false, {}, [](const OrderKey&) { return true; });
}

std::vector<Chapter> ChapterList(std::span<const Chapter> feed, bool reset_per_volume,
                                 std::span<const std::string> preferred_groups) {
  std::vector<const Chapter*> unnumbered;
  std::map<OrderKey, const Chapter*> readable;
  std::map<OrderKey, const Chapter*> external;
  for (const Chapter& c : feed) {
    // A chapter that cannot be read here is still listed when it has an address elsewhere and is
    // not marked unavailable; the rest are dropped.
    const bool is_external = !IsReadable(c) && !c.external_url.empty() && !c.unavailable;
    if (!IsReadable(c) && !is_external) continue;
    auto key = KeyOf(c, reset_per_volume);
    if (!key) {
      unnumbered.push_back(&c);
      continue;
    }
    // operator[] creates a null entry for a new key, which the next line takes as a free slot.
    // Separate maps keep an external upload from competing with a readable one through Preferred.
    auto& slot = is_external ? external[*key] : readable[*key];
    if (slot == nullptr || Preferred(c, *slot, preferred_groups)) slot = &c;
  }
  // Unnumbered chapters are not collapsed, as nothing shows that two of them are the same. They go
  // before the numbered ones, earliest first.
  std::stable_sort(unnumbered.begin(), unnumbered.end(), [](const Chapter* a, const Chapter* b) {
    return std::tuple(ReadableAtOrLast(*a), a->id) < std::tuple(ReadableAtOrLast(*b), b->id);
  });
  std::vector<Chapter> out;
  out.reserve(unnumbered.size() + readable.size() + external.size());
  for (const Chapter* c : unnumbered) out.push_back(*c);
  // Both maps are in key order; merge them, a readable chapter hiding an
  // external one of its number.
  auto r = readable.begin();
  auto e = external.begin();
  while (r != readable.end() || e != external.end()) {
    if (e == external.end() || (r != readable.end() && r->first <= e->first)) {
      // Must look at r before it advances. With readable 1 and 3 and external 2 and 3, the output
      // is 1, the external 2 and the readable 3.
      if (e != external.end() && e->first == r->first) ++e;
      out.push_back(*r->second);
      ++r;
    } else {
      out.push_back(*e->second);
      ++e;
    }
  }
  return out;
}

// Counts numbers and not uploads: after chapter 5, two uploads of 6 and one of 7 give 2. A current
// chapter without a parsable number gives 0.
int ReadableAfter(std::span<const Chapter> feed, const Chapter& current, bool reset_per_volume) {
  const auto here = KeyOf(current, reset_per_volume);
  if (!here) return 0;
  std::vector<OrderKey> after;
  for (const Chapter& c : feed) {
    if (!IsReadable(c)) continue;
    auto key = KeyOf(c, reset_per_volume);
    if (key && *key > *here) after.push_back(std::move(*key));
  }
  // std::unique removes only adjacent equals, so the keys have to be sorted first.
  std::sort(after.begin(), after.end());
  return static_cast<int>(std::unique(after.begin(), after.end()) - after.begin());
}

}  // namespace inkloom::provider::mangadex
