// Cover thumbnails from real images made here: every decodable type gives a
// JPEG at most 256 px a side with the aspect kept; GIF is left to the
// caller; corrupt and oversized images are errors, never a crash.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "local_archives.h"
#include "local_images.h"
#include "provider/local/names.h"
#include "provider/local/thumbnail.h"

namespace inkloom::provider::local {
namespace {

using inkloom::testing::CmykJpeg;
using inkloom::testing::FakeImage;
using inkloom::testing::InterlacedPng;
using inkloom::testing::RealJpeg;
using inkloom::testing::RealPng;
using inkloom::testing::RealWebp;
using inkloom::testing::SizeOf;

// The RGB pixel at (x, y) of a JPEG (a test's own decoding, by libjpeg
// with its default error handling: the JPEGs here are the unit's own).
std::vector<uint8_t> PixelAt(const std::string& jpeg, int x, int y) {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  // The error manager has to be in place before jpeg_create_decompress, which can already report
  // errors through it.
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&info, TRUE);
  // Set between reading the header, which fills in the default, and starting to decompress, which
  // fixes the output format. Thus a row is 3 bytes a pixel.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  std::vector<uint8_t> row(info.output_width * 3);
  std::vector<uint8_t> pixel;
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
    // output_scanline counts the rows read so far, so row y is in the buffer when it reaches y +
    // 1. The loop goes on to the last row because jpeg_finish_decompress fails while rows are
    // left. A y outside the image leaves the result empty, and x must lie within the row.
    if (static_cast<int>(info.output_scanline) == y + 1)
      pixel.assign(row.begin() + x * 3, row.begin() + x * 3 + 3);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return pixel;
}

// A JPEG whose frame header states `width` x `height`.
std::string JpegStating(int width, int height) {
  std::string b = RealJpeg(16, 16);
  // The marker of a baseline frame header. After its 2 bytes come 2 of length and 1 of precision,
  // so the height is at 5 and the width at 7, high byte first: 30000 is 0x7530, stored as 75 30.
  // The image data behind it stays that of 16 x 16.
  const size_t sof = b.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  b[sof + 5] = static_cast<char>(height >> 8);
  b[sof + 6] = static_cast<char>(height & 0xFF);
  b[sof + 7] = static_cast<char>(width >> 8);
  b[sof + 8] = static_cast<char>(width & 0xFF);
  return b;
}

// A PNG whose IHDR states `width` x `height` (and interlacing), its
// checksum made right.
std::string PngStating(uint32_t width, uint32_t height, bool interlaced = false) {
  std::string b = RealPng(16, 16, true);
  // The IHDR data starts at byte 16, after the 8-byte signature, 4 bytes of length and 4 of type.
  // Width is at 16, height at 20, and the interlace method is its last byte, at 28.
  b[28] = interlaced ? 1 : 0;
  auto put = [&](size_t at, uint32_t v) {
    // PNG numbers are stored high byte first: i = 0 takes the top 8 bits, i = 3 the lowest.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  // Has to come after the other changes, since it covers the 4 bytes of type and 13 of data they
  // alter. With a stale checksum the image could be refused for that and not for the size it
  // states.
  put(29, static_cast<uint32_t>(
              crc32(0, reinterpret_cast<const Bytef*>(b.data() + 12), 17)));  // type and data
  return b;
}

TEST(ThumbnailTest, EveryDecodableCoverBecomesASmallJpegWithItsAspect) {
  struct Case {
    std::string name;
    std::string bytes;
    // The longer side becomes 256 and the other is rounded: 1001 x 3003 gives 85.3, so 85. A row
    // of 20000 x 1 would round to a height of 0 and is held at 1, and 120 x 60 already fits.
    ImageSize size;
  } cases[] = {
      {"large JPEG", RealJpeg(3000, 2000), {256, 171}},
      {"tall JPEG, not a multiple of 8", RealJpeg(1001, 3003), {85, 256}},
      {"small JPEG, not enlarged", RealJpeg(120, 60), {120, 60}},
      {"PNG with alpha", RealPng(800, 600, true), {256, 192}},
      {"16-bit grey PNG", RealPng(300, 1200, false), {64, 256}},
      {"a PNG of one row", RealPng(20000, 1, true), {256, 1}},
      {"interlaced PNG", InterlacedPng(1000, 500), {256, 128}},
      {"WebP", RealWebp(1200, 900), {256, 192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto thumb = MakeThumbnail(c.bytes);
    ASSERT_TRUE(thumb) << thumb.error().message();
    EXPECT_EQ(ImageKind(*thumb), "jpg");
    EXPECT_EQ(SizeOf(*thumb), c.size);
    EXPECT_LT(thumb->size(), 40'000u);
  }
}

TEST(ThumbnailTest, CmykJpegsAreReadAsAdobeWritesThem) {
  auto thumb = MakeThumbnail(CmykJpeg(1024, 512));
  ASSERT_TRUE(thumb) << thumb.error().message();
  EXPECT_EQ(SizeOf(*thumb), (ImageSize{256, 128}));
  // The thumbnail is a quarter of the source's size, so x = 20 is source column 80 and x = 230 is
  // column 920. Adobe stores CMYK inverted, and a reader that missed this would swap paper and
  // ink. The margins of 10 allow for JPEG losses.
  for (uint8_t v : PixelAt(*thumb, 20, 64)) EXPECT_GE(v, 245) << "paper";
  for (uint8_t v : PixelAt(*thumb, 230, 64)) EXPECT_LE(v, 10) << "ink";
}

TEST(ThumbnailTest, TransparencyIsLaidOverWhite) {
  // The left half of the PNG is transparent, the right half opaque colour.
  auto thumb = MakeThumbnail(RealPng(512, 512, true));
  ASSERT_TRUE(thumb) << thumb.error().message();
  for (uint8_t v : PixelAt(*thumb, 10, 128)) EXPECT_GE(v, 245);
  const auto right = PixelAt(*thumb, 250, 250);
  // PixelAt gives an empty vector for a row it doesn't find, so the size is checked before the
  // blue value is read.
  ASSERT_EQ(right.size(), 3u);
  EXPECT_LT(right[2], 200) << "the opaque half keeps its colour";
}

TEST(ThumbnailTest, OtherTypesAreLeftToTheCaller) {
  for (const std::string& bytes : {FakeImage("gif", "sky"), FakeImage("avif", "sky")}) {
    auto thumb = MakeThumbnail(bytes);
    ASSERT_FALSE(thumb);
    // A kind of its own, so the caller can tell a type it should handle itself from an image that
    // is broken.
    EXPECT_TRUE(thumb.error().Is(kNotScalable)) << thumb.error().message();
  }
}

TEST(ThumbnailTest, CorruptAndOversizedImagesAreErrors) {
  const std::string jpeg = RealJpeg(640, 480);
  const std::string png = RealPng(640, 480, true);
  std::string garbled_png = png;
  // Starts well behind the signature and IHDR, which end at byte 33, so the header still reads
  // well and the damage is met in what follows it.
  for (size_t i = 100; i < 200; ++i) garbled_png[i] = static_cast<char>(i);
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"JPEG of its signature and junk", "\xFF\xD8\xFF" + std::string(500, 'x')},
      {"JPEG cut inside its header", jpeg.substr(0, 120)},
      {"JPEG stating 30000 px wide", JpegStating(30000, 100)},
      {"JPEG stating 15000 x 15000 (225 Mpixel)", JpegStating(15000, 15000)},
      {"JPEG stating no height", JpegStating(100, 0)},
      {"PNG with garbled data", garbled_png},
      {"PNG cut short", png.substr(0, png.size() / 2)},
      {"PNG stating 30000 px high", PngStating(100, 30000)},
      {"PNG stating 12000 x 12000 (144 Mpixel)", PngStating(12000, 12000)},
      {"interlaced PNG stating 6000 x 5000", PngStating(6000, 5000, true)},
      {"WebP of its signature and junk", FakeImage("webp", "junk", 400)},
      {"WebP cut short", RealWebp(400, 300).substr(0, 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto thumb = MakeThumbnail(c.bytes);
    ASSERT_FALSE(thumb);
    // A broken image of a type that can be scaled must not look like one left to the caller, who
    // might then use its bytes as they are.
    EXPECT_FALSE(thumb.error().Is(kNotScalable));
    EXPECT_FALSE(thumb.error().message().empty());
  }
}

}  // namespace
}  // namespace inkloom::provider::local
