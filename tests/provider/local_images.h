// Real images made in a test, decodable by any viewer: JPEG through the
// thumbnail unit's encoder (CMYK through libjpeg's own), PNG through
// libpng's writers, WebP through libwebp's encoder. The pixels are a
// gradient with noise in them, so that a JPEG of them is of a photograph's
// size, not a flat colour's.
#pragma once

#include <png.h>
#include <webp/encode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "provider/local/thumbnail.h"

namespace inkloom::provider::local {
inline std::ostream& operator<<(std::ostream& os, const ImageSize& s) {
  return os << s.width << "x" << s.height;
}
}  // namespace inkloom::provider::local

namespace inkloom::testing {

// The size an image's header states; 0x0 when it is unreadable.
inline provider::local::ImageSize SizeOf(std::string_view bytes) {
  return provider::local::ReadImageSize(bytes).value_or(provider::local::ImageSize{});
}

// width x height pixels of `channels` (3 RGB, 4 RGBA); with 4, the left
// half is fully transparent and the right half opaque.
inline std::vector<uint8_t> Pixels(int width, int height, int channels, uint32_t seed) {
  std::vector<uint8_t> p(static_cast<size_t>(width) * static_cast<size_t>(height) *
                         static_cast<size_t>(channels));
  uint32_t noise = seed * 2654435761u + 1;
  size_t i = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const uint8_t n = static_cast<uint8_t>(noise >> 27);
      p[i++] = static_cast<uint8_t>(x * 200 / width + n);
      p[i++] = static_cast<uint8_t>(y * 200 / height + n);
      p[i++] = static_cast<uint8_t>((seed * 37) % 200 + n);
      if (channels == 4) p[i++] = x < width / 2 ? 0 : 255;
    }
  return p;
}

inline std::string RealJpeg(int width, int height, uint32_t seed = 1) {
  auto jpeg = provider::local::EncodeJpeg(Pixels(width, height, 3, seed), {width, height}, 90);
  if (!jpeg) throw std::runtime_error(jpeg.error().message());
  return *jpeg;
}

// A CMYK JPEG as Adobe's programs write it (each byte 255 minus the ink),
// its left half white paper, its right half full black ink.
inline std::string CmykJpeg(int width, int height) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
  for (int x = 0; x < width; ++x)
    std::fill_n(row.begin() + x * 4, 4, static_cast<uint8_t>(x < width / 2 ? 255 : 0));
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// A PNG of RGBA (`alpha`), else 16-bit grey.
inline std::string RealPng(int width, int height, bool alpha, uint32_t seed = 1) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  std::vector<uint8_t> pixels;
  if (alpha) {
    image.format = PNG_FORMAT_RGBA;
    pixels = Pixels(width, height, 4, seed);
  } else {
    image.format = PNG_FORMAT_LINEAR_Y;  // 16 bits a pixel
    pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 2);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + seed);
  }
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
    throw std::runtime_error(image.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
    throw std::runtime_error(image.message);
  out.resize(size);
  return out;
}

// An interlaced (Adam7) RGB PNG, through libpng's own writer: the
// simplified one writes no interlaced files.
inline std::string InterlacedPng(int width, int height, uint32_t seed = 1) {
  struct Written {
    static void Write(png_structp png, png_bytep data, size_t length) {
      static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
    }
    static void Flush(png_structp) {}
  };
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  auto pixels = Pixels(width, height, 3, seed);
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (size_t y = 0; y < rows.size(); ++y)
    rows[y] = pixels.data() + y * static_cast<size_t>(width) * 3;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("PNG writing failed");
  }
  png_set_write_fn(png, &out, Written::Write, Written::Flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline std::string RealWebp(int width, int height, uint32_t seed = 1) {
  uint8_t* data = nullptr;
  const auto pixels = Pixels(width, height, 3, seed);
  const size_t size = WebPEncodeRGB(pixels.data(), width, height, width * 3, 80, &data);
  if (size == 0) throw std::runtime_error("WebP encoding failed");
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

}  // namespace inkloom::testing
