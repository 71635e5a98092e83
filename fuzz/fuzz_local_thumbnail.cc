// The local library's cover thumbnails from hostile image files: whatever
// the bytes, an error or a JPEG whose sides are 1 to 256 pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "provider/local/names.h"
#include "provider/local/thumbnail.h"

namespace local = inkloom::provider::local;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)local::ReadImageSize(in);
  auto thumb = local::MakeThumbnail(in);
  if (!thumb) return 0;
  if (local::ImageKind(*thumb) != "jpg") std::abort();
  auto side = local::ReadImageSize(*thumb);
  if (!side || side->width < 1 || side->height < 1 || side->width > local::kThumbnailSide ||
      side->height > local::kThumbnailSide)
    std::abort();
  return 0;
}
