#include "provider/local/thumbnail.h"

#include <fmt/core.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "provider/local/names.h"

namespace inkloom::provider::local {
namespace {

// What libjpeg may allocate for one image (a progressive JPEG keeps all its
// coefficients); past it libjpeg fails the image instead of asking for more.
constexpr long kMaxDecoderMemory = 256L << 20;
// The largest chunk libpng allocates for (a text or a colour profile, once
// inflated): past it the chunk fails the image.
constexpr size_t kMaxPngChunk = 8 << 20;

// The thumbnail's size for an image of `size`: the longer side at most
// kThumbnailSide, never enlarged, neither side below 1.
ImageSize Fit(ImageSize size) {
  const int longer = std::max(size.width, size.height);
  if (longer <= kThumbnailSide) return size;
  auto side = [&](int v) {
    return std::max(
        1, static_cast<int>((static_cast<int64_t>(v) * kThumbnailSide + longer / 2) / longer));
  };
  return {side(size.width), side(size.height)};
}

Status CheckBounds(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return Fail("the image has no pixels");
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels)
    return Fail(fmt::format("the image is too large ({}x{} pixels)", width, height));
  return {};
}

// Scales RGB rows fed top to bottom down to `to` by averaging each output
// pixel's box of source pixels (no source row is kept).
class BoxScaler {
 public:
  BoxScaler(ImageSize from, ImageSize to)
      : from_(from),
        to_(to),
        column_of_(static_cast<size_t>(from.width)),
        columns_(static_cast<size_t>(to.width)),
        sums_(static_cast<size_t>(to.width) * 3) {
    for (int x = 0; x < from.width; ++x) {
      const int out = static_cast<int>(static_cast<int64_t>(x) * to.width / from.width);
      column_of_[static_cast<size_t>(x)] = out;
      ++columns_[static_cast<size_t>(out)];
    }
    pixels_.reserve(static_cast<size_t>(to.width) * static_cast<size_t>(to.height) * 3);
  }

  void Feed(const uint8_t* rgb) {
    const int out = static_cast<int>(static_cast<int64_t>(row_) * to_.height / from_.height);
    if (out != band_) Emit();
    band_ = out;
    ++rows_;
    ++row_;
    for (size_t x = 0; x < column_of_.size(); ++x) {
      uint64_t* sum = &sums_[static_cast<size_t>(column_of_[x]) * 3];
      sum[0] += rgb[x * 3];
      sum[1] += rgb[x * 3 + 1];
      sum[2] += rgb[x * 3 + 2];
    }
  }

  // The scaled pixels, once every source row is fed.
  std::vector<uint8_t> Finish() {
    Emit();
    return std::move(pixels_);
  }

 private:
  void Emit() {
    if (rows_ == 0) return;
    for (size_t x = 0; x < columns_.size(); ++x) {
      const uint64_t n = columns_[x] * rows_;
      for (size_t c = 0; c < 3; ++c)
        pixels_.push_back(static_cast<uint8_t>((sums_[x * 3 + c] + n / 2) / n));
    }
    std::fill(sums_.begin(), sums_.end(), 0);
    rows_ = 0;
  }

  ImageSize from_, to_;
  std::vector<int> column_of_;
  std::vector<uint64_t> columns_;  // source columns per output column
  std::vector<uint64_t> sums_;
  std::vector<uint8_t> pixels_;
  int row_ = 0;
  int band_ = 0;
  uint64_t rows_ = 0;  // source rows in the current band
};

// Lays RGBA over white, into RGB.
void OverWhite(const uint8_t* rgba, uint8_t* rgb, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    const unsigned a = rgba[i * 4 + 3];
    for (size_t c = 0; c < 3; ++c)
      rgb[i * 3 + c] = static_cast<uint8_t>((rgba[i * 4 + c] * a + 255 * (255 - a) + 127) / 255);
  }
}

// Decoded pixels: the size the image states and its RGB pixels at `scaled`.
struct Decoded {
  ImageSize size;
  ImageSize scaled;
  std::vector<uint8_t> rgb;
};

// libjpeg and libpng report a fatal error by calling back, and the callback
// must not return. It longjmps to the setjmp of the decoding function. That
// jump crosses only the libraries' C frames: the decoding functions keep
// every object that has a destructor in the state they are handed, which the
// caller owns, so nothing is skipped.

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegFailed(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}
// Warnings (a corrupt stretch of data, decoded as grey) are not printed.
void JpegQuiet(j_common_ptr) {}

void InitJpegErrors(JpegErrors& errors) {
  jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = JpegFailed;
  errors.mgr.output_message = JpegQuiet;
  errors.message[0] = '\0';
}

struct JpegRead {
  std::string_view bytes;
  bool header_only = false;
  JpegErrors errors;
  jpeg_decompress_struct info;
  bool created = false;
  std::string fault;  // set before a refusal that is not libjpeg's
  Decoded out;
  std::vector<uint8_t> row;
  std::vector<uint8_t> rgb_row;
  std::optional<BoxScaler> scaler;

  ~JpegRead() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// False on a failure, with `fault` or the library's message set.
bool RunJpeg(JpegRead* r) {
  InitJpegErrors(r->errors);
  r->info.err = &r->errors.mgr;
  if (setjmp(r->errors.jump)) return false;
  jpeg_create_decompress(&r->info);
  r->created = true;
  r->info.mem->max_memory_to_use = kMaxDecoderMemory;
  jpeg_mem_src(&r->info, reinterpret_cast<const unsigned char*>(r->bytes.data()),
               static_cast<unsigned long>(r->bytes.size()));
  jpeg_read_header(&r->info, TRUE);
  r->out.size = {static_cast<int>(r->info.image_width), static_cast<int>(r->info.image_height)};
  if (r->header_only) return true;
  if (auto ok = CheckBounds(r->info.image_width, r->info.image_height); !ok) {
    r->fault = ok.error().message();
    return false;
  }
  // The coarsest of libjpeg's scales (1/2, 1/4, 1/8) that still leaves the
  // longer side at least the thumbnail's: the decoder then skips most work.
  const unsigned longer = std::max(r->info.image_width, r->info.image_height);
  unsigned denom = 1;
  while (denom < 8 && longer / (denom * 2) >= static_cast<unsigned>(kThumbnailSide)) denom *= 2;
  r->info.scale_num = 1;
  r->info.scale_denom = denom;
  const bool cmyk = r->info.jpeg_color_space == JCS_CMYK || r->info.jpeg_color_space == JCS_YCCK;
  r->info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&r->info);
  const ImageSize from{static_cast<int>(r->info.output_width),
                       static_cast<int>(r->info.output_height)};
  const ImageSize fit = Fit(r->out.size);
  r->out.scaled = {std::min(fit.width, from.width), std::min(fit.height, from.height)};
  const size_t width = static_cast<size_t>(from.width);
  r->row.resize(width * static_cast<size_t>(r->info.output_components));
  r->rgb_row.resize(width * 3);
  r->scaler.emplace(from, r->out.scaled);
  while (r->info.output_scanline < r->info.output_height) {
    JSAMPROW rows[] = {r->row.data()};
    if (jpeg_read_scanlines(&r->info, rows, 1) != 1) {
      r->fault = "the JPEG data ends early";
      return false;
    }
    if (cmyk) {
      // Adobe writes CMYK inverted: each byte is 255 minus the ink.
      for (size_t x = 0; x < width; ++x) {
        const unsigned k = r->row[x * 4 + 3];
        for (size_t c = 0; c < 3; ++c)
          r->rgb_row[x * 3 + c] = static_cast<uint8_t>((r->row[x * 4 + c] * k + 127) / 255);
      }
      r->scaler->Feed(r->rgb_row.data());
    } else {
      r->scaler->Feed(r->row.data());
    }
  }
  jpeg_finish_decompress(&r->info);
  r->out.rgb = r->scaler->Finish();
  return true;
}

Result<Decoded> DecodeJpeg(std::string_view bytes, bool header_only) {
  JpegRead r;
  r.bytes = bytes;
  r.header_only = header_only;
  if (!RunJpeg(&r))
    return Fail(r.fault.empty() ? fmt::format("corrupt JPEG: {}", r.errors.message) : r.fault);
  return std::move(r.out);
}

struct PngRead {
  std::string_view bytes;
  size_t at = 0;
  bool header_only = false;
  png_structp png = nullptr;
  png_infop info = nullptr;
  // libpng's message, copied into a fixed buffer: nothing may allocate (and
  // throw) inside libpng's C frames.
  char message[200] = "";
  bool refused = false;  // `message` is ours: the image is readable but refused
  Decoded out;
  std::vector<uint8_t> image;  // RGBA: one row, or the whole image when interlaced
  std::vector<png_bytep> rows;
  std::vector<uint8_t> rgb_row;
  std::optional<BoxScaler> scaler;

  ~PngRead() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

[[noreturn]] void PngFailed(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof(r->message), "%s", message);
  png_longjmp(png, 1);
}
void PngQuiet(png_structp, png_const_charp) {}

void PngData(png_structp png, png_bytep data, size_t length) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  if (r->bytes.size() - r->at < length) png_error(png, "the PNG data ends early");
  std::copy_n(r->bytes.data() + r->at, length, data);
  r->at += length;
}

void PngRowOverWhite(PngRead* r, const uint8_t* rgba) {
  OverWhite(rgba, r->rgb_row.data(), static_cast<size_t>(r->out.size.width));
  r->scaler->Feed(r->rgb_row.data());
}

// False on a failure, with `message` set.
bool RunPng(PngRead* r) {
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r, PngFailed, PngQuiet);
  if (!r->png) {
    std::snprintf(r->message, sizeof(r->message), "out of memory");
    return false;
  }
  r->info = png_create_info_struct(r->png);
  if (!r->info) {
    std::snprintf(r->message, sizeof(r->message), "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_set_user_limits(r->png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(r->png, kMaxPngChunk);
  png_set_read_fn(r->png, r, PngData);
  png_read_info(r->png, r->info);
  const auto width = png_get_image_width(r->png, r->info);
  const auto height = png_get_image_height(r->png, r->info);
  r->out.size = {static_cast<int>(width), static_cast<int>(height)};
  if (r->header_only) return true;
  if (auto ok = CheckBounds(width, height); !ok) {
    std::snprintf(r->message, sizeof(r->message), "%s", ok.error().message().c_str());
    r->refused = true;
    return false;
  }
  // Every kind of PNG (palette, grey, 16 bits, with or without alpha) read
  // as 8-bit RGBA.
  png_set_expand(r->png);
  png_set_strip_16(r->png);
  png_set_gray_to_rgb(r->png);
  png_set_filler(r->png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  const size_t w = width;
  if (png_get_rowbytes(r->png, r->info) != w * 4) {
    std::snprintf(r->message, sizeof(r->message), "unexpected PNG row layout");
    return false;
  }
  r->out.scaled = Fit(r->out.size);
  r->scaler.emplace(r->out.size, r->out.scaled);
  r->rgb_row.resize(w * 3);
  if (passes == 1) {
    r->image.resize(w * 4);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(r->png, r->image.data(), nullptr);
      PngRowOverWhite(r, r->image.data());
    }
  } else {
    if (static_cast<int64_t>(width) * height > kMaxInterlacedPixels) {
      std::snprintf(r->message, sizeof(r->message), "the interlaced image is too large (%ux%u)",
                    width, height);
      r->refused = true;
      return false;
    }
    r->image.resize(w * 4 * height);
    r->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) r->rows[y] = r->image.data() + w * 4 * y;
    png_read_image(r->png, r->rows.data());
    for (png_uint_32 y = 0; y < height; ++y) PngRowOverWhite(r, r->rows[y]);
  }
  r->out.rgb = r->scaler->Finish();
  return true;
}

Result<Decoded> DecodePng(std::string_view bytes, bool header_only) {
  PngRead r;
  r.bytes = bytes;
  r.header_only = header_only;
  if (!RunPng(&r)) return Fail(r.refused ? r.message : fmt::format("corrupt PNG: {}", r.message));
  return std::move(r.out);
}

Result<Decoded> DecodeWebp(std::string_view bytes, bool header_only) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK)
    return Fail("corrupt WebP: no readable header");
  Decoded out;
  out.size = {features.width, features.height};
  if (header_only) return out;
  if (features.has_animation) return Fail(kNotScalable);
  if (auto ok = CheckBounds(features.width, features.height); !ok)
    return std::unexpected(ok.error());
  out.scaled = Fit(out.size);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Fail("the WebP decoder is of another version");
  config.options.use_scaling = 1;
  config.options.scaled_width = out.scaled.width;
  config.options.scaled_height = out.scaled.height;
  config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
  // The decoder's buffer is freed on every path out.
  struct Freed {
    WebPDecBuffer* buffer;
    ~Freed() { WebPFreeDecBuffer(buffer); }
  } freed{&config.output};
  if (const VP8StatusCode status = WebPDecode(data, bytes.size(), &config); status != VP8_STATUS_OK)
    return Fail(fmt::format("corrupt WebP: decoder status {}", static_cast<int>(status)));
  const size_t pixels = static_cast<size_t>(out.scaled.width) * out.scaled.height;
  out.rgb.resize(pixels * 3);
  const WebPRGBABuffer& rgba = config.output.u.RGBA;
  const size_t channels = features.has_alpha ? 4 : 3;
  const size_t w = static_cast<size_t>(out.scaled.width);
  for (size_t y = 0; y < static_cast<size_t>(out.scaled.height); ++y) {
    const uint8_t* row = rgba.rgba + y * static_cast<size_t>(rgba.stride);
    if (channels == 4)
      OverWhite(row, out.rgb.data() + y * w * 3, w);
    else
      std::copy_n(row, w * 3, out.rgb.data() + y * w * 3);
  }
  return out;
}

Result<Decoded> Decode(std::string_view bytes, bool header_only) {
  const auto kind = ImageKind(bytes);
  if (kind == "jpg") return DecodeJpeg(bytes, header_only);
  if (kind == "png") return DecodePng(bytes, header_only);
  if (kind == "webp") return DecodeWebp(bytes, header_only);
  return Fail(kNotScalable);
}

struct JpegWrite {
  JpegErrors errors;
  jpeg_compress_struct info;
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;

  ~JpegWrite() {
    if (created) jpeg_destroy_compress(&info);
    std::free(buffer);
  }
};

bool RunJpegWrite(JpegWrite* w, const uint8_t* rgb, ImageSize size, int quality) {
  InitJpegErrors(w->errors);
  w->info.err = &w->errors.mgr;
  if (setjmp(w->errors.jump)) return false;
  jpeg_create_compress(&w->info);
  w->created = true;
  jpeg_mem_dest(&w->info, &w->buffer, &w->size);
  w->info.image_width = static_cast<JDIMENSION>(size.width);
  w->info.image_height = static_cast<JDIMENSION>(size.height);
  w->info.input_components = 3;
  w->info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&w->info);
  jpeg_set_quality(&w->info, quality, TRUE);
  jpeg_start_compress(&w->info, TRUE);
  const size_t stride = static_cast<size_t>(size.width) * 3;
  while (w->info.next_scanline < w->info.image_height) {
    // libjpeg's row type is not const; it only reads the rows it is given.
    JSAMPROW row[] = {const_cast<uint8_t*>(rgb) + w->info.next_scanline * stride};
    jpeg_write_scanlines(&w->info, row, 1);
  }
  jpeg_finish_compress(&w->info);
  return true;
}

}  // namespace

Result<std::string> EncodeJpeg(std::span<const uint8_t> rgb, ImageSize size, int quality) {
  if (size.width <= 0 || size.height <= 0 ||
      rgb.size() != static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 3)
    return Fail(
        fmt::format("{} bytes are no RGB image of {}x{}", rgb.size(), size.width, size.height));
  JpegWrite w;
  if (!RunJpegWrite(&w, rgb.data(), size, quality))
    return Fail(fmt::format("JPEG encoding failed: {}", w.errors.message));
  return std::string(reinterpret_cast<const char*>(w.buffer), w.size);
}

Result<ImageSize> ReadImageSize(std::string_view bytes) {
  auto decoded = Decode(bytes, /*header_only=*/true);
  if (!decoded) return std::unexpected(decoded.error());
  return decoded->size;
}

Result<std::string> MakeThumbnail(std::string_view bytes) {
  auto decoded = Decode(bytes, /*header_only=*/false);
  if (!decoded) return std::unexpected(decoded.error());
  return EncodeJpeg(decoded->rgb, decoded->scaled, kThumbnailQuality);
}

}  // namespace inkloom::provider::local
