// What the newest-chapter check (and a title page) last learned of each
// title's chapter list, so that the menu can say how many chapters wait
// after the one read last without asking the site on every view. Refreshed
// on the newest-number schedule (RefreshSchedule); kept in memory only.
//
//   lists.Store(title_id, listing.chapters);
//   if (auto list = lists.Find(title_id)) n = NewChapters(*list, *latest);
//
// One lives in the Server for the whole process. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/records.h"
#include "provider/provider.h"

namespace inkloom::server {

// A readable chapter of a title as the unread count needs it.
struct ListedChapter {
  std::string ref;
  int64_t chapter_id = 0;  // 0: the site's ids are texts
  std::string number;
  std::vector<std::string> aliases;  // other uploads of its number
  std::string volume = {};           // "2" where the site gives volumes; "" none
  std::string date = {};             // when it became readable ("2024-05-01"); "" unknown
};
using ChapterList = std::vector<ListedChapter>;  // readable chapters, newest first

// A chapter number as a value: "10", "10.5", "7a" (the letter ignored);
// nullopt for other texts ("vol_2_15", "").
[[nodiscard]] std::optional<double> ChapterNumberValue(std::string_view text);

// The readable chapters of a title's listing (newest first), as kept.
[[nodiscard]] ChapterList ReadableChapters(const std::vector<provider::ChapterEntry>& chapters);

class ChapterLists {
 public:
  // Keeps the readable chapters of `chapters` (newest first) for the title.
  void Store(int64_t title_id, const std::vector<provider::ChapterEntry>& chapters);
  // The title's list, or nullptr when none was learned since the start.
  [[nodiscard]] std::shared_ptr<const ChapterList> Find(int64_t title_id) const;
  // Told of every list stored, after it is (downloads keep titles up to
  // date from it); set once, before the lists are used.
  using StoredFn =
      std::function<void(int64_t title_id, const std::vector<provider::ChapterEntry>&)>;
  void OnStore(StoredFn stored);

 private:
  StoredFn stored_;        // constant once set
  mutable std::mutex mu_;  // guards lists_
  std::unordered_map<int64_t, std::shared_ptr<const ChapterList>> lists_;
};

// How many chapters of `list` come after `last` (the chapter read last):
// the entries before it. It is found by its chapter id, else its reference
// (or another upload of its number), else its number; a chapter not in the list counts the entries
// whose number is greater by value. nullopt when nothing tells.
[[nodiscard]] std::optional<size_t> NewChapters(const ChapterList& list,
                                                const database::Chapter& last);

}  // namespace inkloom::server
