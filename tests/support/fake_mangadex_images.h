// Small real image files for the fakes (the fake MangaDex's and the fake
// Bato site's page images and covers): PNG pages (stored deflate, so
// the size follows the pixel count) and JPEG thumbnails (an 8x8 baseline
// image padded with comment segments). Both decode in a browser; the seed
// changes the bytes (and the PNG's colours).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace inkloom::fakemangadex {

// A PNG of about `bytes` bytes (at least an 8-row image).
std::string MakePng(uint64_t seed, size_t bytes);
// A JPEG of `bytes` bytes when `bytes` is at least ~200.
std::string MakeJpeg(uint64_t seed, size_t bytes);

}  // namespace inkloom::fakemangadex
