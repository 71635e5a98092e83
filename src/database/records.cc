/*
 * Finds the chapter read last in one pass over the loaded Chapters, so the vector may be in any
 * order.
 */
#include "database/records.h"

namespace inkloom::database {

const Chapter* Manga::GetLatestChapter() const {
  const Chapter* latest = nullptr;
  for (const Chapter& c : Chapters) {
    if (latest == nullptr || c.TimeStampUnix > latest->TimeStampUnix ||
        (c.TimeStampUnix == latest->TimeStampUnix && c.Id > latest->Id)) {
      latest = &c;
    }
  }
  return latest;
}

}  // namespace inkloom::database
