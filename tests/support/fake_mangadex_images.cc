/*
 * Builds complete PNG and JPEG files in memory without an image library. The PNG path draws pixel
 * rows, wraps them in an uncompressed zlib stream and frames the parts as checksummed chunks; the
 * JPEG path puts filler between a fixed header and a fixed tiny image. The output depends only on
 * seed and size, so a test can compute the expected bytes again and compare them with a download.
 */
#include "fake_mangadex_images.h"

#include <algorithm>
#include <array>

namespace inkloom::fakemangadex {
namespace {

// The CRC that PNG prescribes, over s from offset `from` to the end. The table is built once, on
// the first call.
uint32_t Crc32(const std::string& s, size_t from) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (size_t i = from; i < s.size(); ++i)
    c = table[(c ^ static_cast<uint8_t>(s[i])) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

void PutBe32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The length counts the data alone while the CRC covers type and data, so `start` is taken after
// the length is written. The type must be four characters.
void Chunk(std::string& out, const char* type, const std::string& data) {
  PutBe32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out += type;
  out += data;
  PutBe32(out, Crc32(out, start));
}

// Spreads neighbouring seeds far apart. Zero maps to zero, which is why seed 0 would give black
// without the + 1 in MakePng.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

std::string MakePng(uint64_t seed, size_t bytes) {
  const uint32_t width = bytes >= 64 * 1024 ? 256 : 64;
  const uint32_t row = 1 + width * 3;  // filter byte, then RGB
  // For 20000 bytes a row is 193 bytes and the height 103, so 19879 raw bytes and a file of 19947.
  const uint32_t height = std::max<uint32_t>(8, static_cast<uint32_t>(bytes / row));
  const uint64_t h = Mix(seed + 1);
  const uint8_t r = h & 0xff, g = (h >> 8) & 0xff, b = (h >> 16) & 0xff;
  const uint32_t stripes = 2 + seed % 7;
  std::string raw;
  raw.reserve(static_cast<size_t>(row) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    // The integer division gives the band number: with 2 stripes and 103 rows, rows 0 to 51 are
    // dark.
    const bool dark = (y * stripes / height) % 2 == 0;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t shade = static_cast<uint8_t>(x * 255 / width);
      raw.push_back(static_cast<char>(dark ? r / 2 : r ^ shade));
      raw.push_back(static_cast<char>(dark ? g / 2 : g));
      raw.push_back(static_cast<char>(dark ? b / 2 : b ^ (shade / 2)));
    }
  }
  // zlib stream of stored (uncompressed) deflate blocks.
  std::string z = "\x78\x01";
  // A stored block has a 16-bit length, so 70000 raw bytes become blocks of 65535 and 4465. The
  // length is followed by its complement, both low byte first, and a leading 1 marks the last
  // block.
  for (size_t at = 0;;) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xff));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xff));
    z.push_back(static_cast<char>((~n >> 8) & 0xff));
    z.append(raw, at, n);
    at += n;
    if (last) break;
  }
  // Adler-32 of the uncompressed bytes, which ends a zlib stream.
  uint32_t a = 1, s2 = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    s2 = (s2 + a) % 65521;
  }
  PutBe32(z, (s2 << 16) | a);

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  PutBe32(ihdr, width);
  PutBe32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  Chunk(out, "IHDR", ihdr);
  Chunk(out, "IDAT", z);
  Chunk(out, "IEND", "");
  return out;
}

std::string MakeJpeg(uint64_t seed, size_t bytes) {
  // SOI and a JFIF header.
  std::string s("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  // One 8x8 grey block: a flat quantisation table, one-code Huffman tables
  // for "DC difference 0" and "end of block", then the two code bits.
  const std::string tail = std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01') +
                           std::string("\xFF\xC0\x00\x0B\x08\x00\x08\x00\x08\x01\x01\x11\x00", 13) +
                           std::string("\xFF\xC4\x00\x14\x00\x01", 6) + std::string(16, '\0') +
                           std::string("\xFF\xC4\x00\x14\x10\x01", 6) + std::string(16, '\0') +
                           std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\x3F\xFF\xD9", 13);
  // Comment segments carrying bytes from the seed fill up to the size.
  uint64_t x = Mix(seed + 7);
  // Runs at least once, so a small request still gets a segment of 8 filler bytes.
  do {
    const size_t want = s.size() + tail.size() + 4;
    // The segment's length field counts its own two bytes, hence 65533 at most. For 1000 bytes,
    // 163 are fixed and n is 837.
    const size_t n = std::min<size_t>(65533, bytes > want ? bytes - want : 8);
    s += "\xFF\xFE";
    s.push_back(static_cast<char>((n + 2) >> 8));
    s.push_back(static_cast<char>((n + 2) & 0xff));
    for (size_t i = 0; i < n; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top four bits give letters a to p, so the filler holds no 0xFF marker byte.
      s.push_back(static_cast<char>('a' + (x >> 60)));
    }
  } while (s.size() + tail.size() + 4 < bytes);
  return s + tail;
}

}  // namespace inkloom::fakemangadex
