// The contract of operations on a manga site. The server holds one Provider
// (the Bato site in production) and reaches the site only through it.
// Implementations are stateless from the caller's view and thread-safe: the
// same instance is called at once from request handlers and prefetch tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace inkloom::provider {

struct TitleAndChapter {
  std::string title;    // title slug, e.g. some-title
  std::string chapter;  // chapter slug, e.g. ch_7
};

// Ids and an error together: a failed conversion still yields values.
struct TitleAndChapterIds {
  int64_t title_id = 0;
  int64_t chapter_id = 0;
  std::optional<Error> error;
};

// Other addresses that may serve the same image file, best first.
struct ImageAlternatives {
  std::vector<std::string> urls;
  // The domain that redirects of these addresses must stay within.
  std::string root_domain;
  // urls[0] is worth trying before the address itself: its server failed
  // lately and urls[0] served in its place.
  bool first = false;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // Sub-URLs of a title's chapters, in page order.
  [[nodiscard]] virtual Result<std::vector<std::string>> GetChapterList(
      std::string_view sub_url) = 0;
  // The page text at base address + sub-URL + "?load=2".
  [[nodiscard]] virtual Result<std::string> GetHtml(std::string_view sub_url) = 0;
  // Addresses of a chapter's page images, in page order.
  [[nodiscard]] virtual Result<std::vector<std::string>> GetImageList(std::string_view page) = 0;
  [[nodiscard]] virtual Result<std::string> GetNext(std::string_view page) = 0;
  [[nodiscard]] virtual Result<std::string> GetPrev(std::string_view page) = 0;
  // The address of a title's thumbnail image; title_id in decimal.
  [[nodiscard]] virtual Result<std::string> GetThumbnail(std::string_view title_id) = 0;
  [[nodiscard]] virtual Result<TitleAndChapter> GetTitleAndChapter(std::string_view sub_url) = 0;
  [[nodiscard]] virtual TitleAndChapterIds GetTitleIdAndChapterId(std::string_view sub_url) = 0;

  // Image hosting. A site without spare image servers keeps these defaults.
  // Where else the image at `address` may be fetched from when it fails.
  [[nodiscard]] virtual ImageAlternatives GetImageAlternatives(std::string_view address) {
    (void)address;
    return {};
  }
  // The image at `address` was served by `served_by`: one of its alternatives
  // (its own server failed; later lists may put that server first), or the
  // address itself after an alternative went first (its server is back).
  virtual void ImageServedBy(std::string_view address, std::string_view served_by) {
    (void)address;
    (void)served_by;
  }
  // The Referer that requests for the site's pages and images carry; empty: none.
  [[nodiscard]] virtual std::string Referer() const { return {}; }
};

}  // namespace inkloom::provider
