// MangaDex answers and pasted addresses: every reader of the client's
// outside input on the same bytes, then the chapter order over what a
// chapter list gave. Nothing may crash, hang or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "provider/mangadex/address.h"
#include "provider/mangadex/neighbours.h"
#include "provider/mangadex/parse.h"

using namespace inkloom::provider::mangadex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseAddress(text);
  (void)ParseChapterNumber(text.substr(0, 64));
  (void)ParseTimestamp(text.substr(0, 64));
  (void)CheckJsonBounds(text);
  (void)ParseMangaAnswer(text);
  (void)ParseChapterAnswer(text);
  (void)ParseAtHomeAnswer(text);
  (void)ParseErrorAnswer(text);
  (void)ParseMangaList(text);
  if (auto list = ParseChapterList(text); list && !list->items.empty()) {
    for (bool reset : {false, true}) {
      (void)ChapterList(list->items, reset);
      (void)FirstReadable(list->items, reset);
      (void)NewestReadable(list->items, reset);
      (void)NextChapter(list->items, list->items.front(), reset);
      (void)PrevChapter(list->items, list->items.back(), reset);
      (void)ReadableAfter(list->items, list->items.front(), reset);
    }
  }
  return 0;
}
