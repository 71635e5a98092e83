// What the local library reads itself: chapter numbers out of file names,
// the fields of a ComicInfo.xml, natural order, library keys and their
// escaping, image types by their first bytes.
// Checks: numbers are plain decimals; natural order is irreflexive and
// asymmetric; a key survives its escaping; a key is its own key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "provider/local/names.h"

namespace local = inkloom::provider::local;

namespace {

void CheckNumber(const std::string& n) {
  if (n.empty()) return;
  if (!local::CleanNumber(n) || *local::CleanNumber(n) != n) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const local::ChapterName name = local::ParseChapterName(in);
  CheckNumber(name.number);
  CheckNumber(name.volume);

  const local::ComicInfo info = local::ParseComicInfo(in);
  if (!info.web.empty() && !info.web.starts_with("http://") && !info.web.starts_with("https://"))
    std::abort();

  const size_t half = size / 2;
  const std::string_view a = in.substr(0, half), b = in.substr(half);
  if (local::NaturalLess(a, a)) std::abort();
  if (local::NaturalLess(a, b) && local::NaturalLess(b, a)) std::abort();

  const std::string key = local::LibraryKey(in);
  if (local::UnescapeKey(local::EscapeKey(key)) != key) std::abort();
  if (local::LibraryKey(key) != key) std::abort();
  (void)local::ImageKind(in);
  (void)local::UnescapeKey(in);
  return 0;
}
