// What the answers let the browser do, as plain calls: which bytes leave as
// an image, and the headers every answer gets.
#include <gtest/gtest.h>

#include <string>

#include "web/safe_headers.h"

namespace inkloom::web {
namespace {

// Checks how image bytes are named and which headers pages and images leave with. Type detection
// is run over a table of leading bytes, where no value means refusal. The header setters are each
// applied to a fresh Response and compared.
TEST(ImageTypeTest, LeadingBytesAloneNameTheType) {
  struct Case {
    std::string bytes;
    const char* type;  // nullptr: refused
  };
  // The AVIF and HEIF rows differ in their brands: avif is accepted even as a compatible brand
  // behind mif1. The box size 0x14 is the full 20 bytes. The literal is split after \x14 because
  // the f of ftyp would be read as another hex digit.
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
      {"\x89PNG\r\n\x1A\nrest", "image/png"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\0\x14"
                   "ftypmif1"
                   "\0\0\0\0"
                   "avif",
                   20),
       "image/avif"},
      {std::string("\0\0\0\x14"
                   "ftypheic"
                   "\0\0\0\0"
                   "mif1",
                   20),
       nullptr},  // HEIF
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", nullptr},
      {"<!DOCTYPE html><script>", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ImageType(c.bytes).value_or("refused"), c.type ? c.type : "refused") << c.bytes;
}

TEST(AnswerHeadersTest, PagesGetTheirPolicyImagesKeepTheirs) {
  Response page;
  SetAnswerHeaders(page, "default-src 'self'");
  Response image;
  SetImageHeaders(image, "image/png");
  for (const Response* w : {&page, &image}) {
    EXPECT_EQ(w->Header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w->Header.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(w->Header.Get("X-Frame-Options"), "DENY");
  }
  EXPECT_EQ(page.Header.Get("Content-Security-Policy"), "default-src 'self'");
  EXPECT_EQ(image.Header.Get("Content-Security-Policy"), kImagePolicy);
  // Browsers enforce each policy they receive, so a second one would change the result.
  EXPECT_EQ(image.Header.Values("Content-Security-Policy").size(), 1u);
  EXPECT_EQ(image.Header.Get("Content-Type"), "image/png");
}

}  // namespace
}  // namespace inkloom::web
