// Small thumbnails of the local library's covers: a JPEG, PNG or WebP image
// scaled down to at most kThumbnailSide pixels on its longer side and
// written as a JPEG, the size of the site thumbnails the menu shows (10 to
// 30 KB), so that a large library keeps no full pages as thumbnails.
//
//   auto thumb = MakeThumbnail(bytes);   // JPEG bytes
//   if (!thumb && thumb.error().Is(kNotScalable)) { GIF, AVIF, ... }
//
// The decoding is Debian's: libjpeg-turbo (scaled to the nearest 1/8 as it
// decodes), libpng (read row by row) and libwebp (scaled as it decodes).
// The images are the user's files, so every read is bounded: a header that
// states more than kMaxImageSide pixels a side or kMaxImagePixels in all is
// refused before anything is allocated for it, and a decoder's error on a
// corrupt file comes back as an error, never as an abort.
//
// Thread contract: free functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace inkloom::provider::local {

inline constexpr int kThumbnailSide = 256;
inline constexpr int kThumbnailQuality = 80;
inline constexpr int64_t kMaxImageSide = 20000;
inline constexpr int64_t kMaxImagePixels = 100'000'000;
// An interlaced PNG cannot be read row by row into the scaler: it is
// decoded whole, which this many pixels bounds (4 bytes each).
inline constexpr int64_t kMaxInterlacedPixels = 25'000'000;

// The bytes are an image of a type this unit does not decode (GIF, AVIF).
inline constexpr ErrorId kNotScalable{"the image is of a type that is not made into thumbnails"};

struct ImageSize {
  int width = 0;
  int height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The thumbnail of JPEG, PNG or WebP bytes: a JPEG whose longer side is at
// most kThumbnailSide (never enlarged), the aspect kept, transparency laid
// over white. kNotScalable for other image types; an error naming the fault
// for a corrupt or oversized image.
[[nodiscard]] Result<std::string> MakeThumbnail(std::string_view bytes);

// The size a JPEG, PNG or WebP image states in its header.
[[nodiscard]] Result<ImageSize> ReadImageSize(std::string_view bytes);

// RGB pixels (3 bytes each, rows top to bottom) as a JPEG.
[[nodiscard]] Result<std::string> EncodeJpeg(std::span<const uint8_t> rgb, ImageSize size,
                                             int quality);

}  // namespace inkloom::provider::local
