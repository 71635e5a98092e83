// Reading progress that means one thing: the chapter read furthest in a
// title, whatever was opened last. Re-reading an old chapter moves the time
// the title was last read, never how far the user has got; the menu's
// number, its "N new" and Continue all follow the furthest chapter.
//
//   auto list = lists.Find(title_id);                 // may be null
//   const Chapter* at = FurthestRead(read, list.get());
//   std::string volume = VolumeOf(*at, list.get());   // "2", or ""
//
// Pure functions over the stored chapter rows (views and read marks).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/manager.h"
#include "database/records.h"
#include "server/chapter_lists.h"

namespace inkloom::server {

// The chapter of `read` that lies furthest in the title. With the title's
// list: the one with the fewest listed chapters after it (NewChapters).
// Without one, or where the list tells nothing of any of them: the highest
// chapter number by value; failing that the one read last. Ties go to the
// one read last. nullptr when `read` is empty.
[[nodiscard]] const database::Chapter* FurthestRead(std::span<const database::Chapter> read,
                                                    const ChapterList* list);

// The volume the list gives the chapter ("" when none or not listed).
[[nodiscard]] std::string VolumeOf(const database::Chapter& chapter, const ChapterList* list);

// "Vol. 2 Ch. 7", "Ch. 7" for a number, the number itself when it is no
// number ("vol_2_15"), "Oneshot" without one.
[[nodiscard]] std::string ChapterLabel(std::string_view number, std::string_view volume = {});

}  // namespace inkloom::server
