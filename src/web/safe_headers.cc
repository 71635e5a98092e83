/*
 * Tells an image's type from its signature bytes and sets the headers an answer leaves with.
 * SetImageHeaders stores the image policy before it calls SetAnswerHeaders, and SetAnswerHeaders
 * fills in a policy just where none is set. A second call after the handler, with the page's
 * policy, therefore leaves an image's own policy standing.
 */
#include "web/safe_headers.h"

#include <cstdint>

namespace inkloom::web {
namespace {

uint32_t BigEndian32(std::string_view b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} << 24 |
         uint32_t{static_cast<uint8_t>(b[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(b[at + 2])} << 8 | uint32_t{static_cast<uint8_t>(b[at + 3])};
}

// An ISO-BMFF file whose leading "ftyp" box names an AVIF brand, as major or
// as compatible brand (HEIF and MP4 files have the same box, other brands).
bool IsAvif(std::string_view b) {
  if (b.size() < 16 || b.substr(4, 4) != "ftyp") return false;
  const size_t box = BigEndian32(b, 0);
  // The box must hold at least size, type, major brand and minor version, 16 bytes, and end within
  // `b`, which keeps the loop below in bounds.
  if (box < 16 || box > b.size()) return false;
  auto avif = [](std::string_view brand) { return brand == "avif" || brand == "avis"; };
  if (avif(b.substr(8, 4))) return true;
  // A box of 24 bytes has compatible brands at 16 and 20.
  for (size_t at = 16; at + 4 <= box; at += 4)  // after the minor version
    if (avif(b.substr(at, 4))) return true;
  return false;
}

}  // namespace

std::optional<std::string_view> ImageType(std::string_view b) {
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length and are skipped.
  if (b.size() >= 15 && b.starts_with("RIFF") && b.substr(8, 7) == "WEBPVP8") return "image/webp";
  if (IsAvif(b)) return "image/avif";
  return std::nullopt;
}

void SetImageHeaders(Response& w, std::string_view type) {
  w.Header.Set("Content-Type", type);
  w.Header.Set("Content-Security-Policy", kImagePolicy);
  SetAnswerHeaders(w, kImagePolicy);
}

void SetAnswerHeaders(Response& w, std::string_view page_policy) {
  w.Header.Set("X-Content-Type-Options", "nosniff");
  w.Header.Set("Referrer-Policy", "no-referrer");
  w.Header.Set("X-Frame-Options", "DENY");
  if (!w.Header.Has("Content-Security-Policy"))
    w.Header.Set("Content-Security-Policy", page_policy);
}

}  // namespace inkloom::web
