// Where the MangaDex client sends its requests: the API, the cover images
// and the image-host report endpoint. Set from the INKLOOM_MANGADEX_API,
// INKLOOM_MANGADEX_UPLOADS and INKLOOM_MANGADEX_REPORT settings (tests and
// mirrors point them elsewhere) and checked once at start-up:
//
//   auto config = ConfigFromEnvironment();
//   if (!config) { fmt::print(stderr, "{}\n", config.error().message()); return 2; }
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace inkloom::provider::mangadex {

inline constexpr std::string_view kDefaultApi = "https://api.mangadex.org";
inline constexpr std::string_view kDefaultUploads = "https://uploads.mangadex.org";
inline constexpr std::string_view kDefaultReport = "https://api.mangadex.network/report";

struct Config {
  std::string api = std::string(kDefaultApi);          // no trailing slash
  std::string uploads = std::string(kDefaultUploads);  // no trailing slash
  std::string report = std::string(kDefaultReport);    // the whole endpoint address
};

// Checks an address given by the setting named `setting`: http or https, a
// host, no blanks or control characters, no query or fragment. Gives it back
// without trailing slashes, or an error text naming the setting for the
// start-up message.
[[nodiscard]] Result<std::string> NormalizeAddress(std::string_view setting,
                                                   std::string_view address);

// The three settings from the environment (unset or empty: the default),
// each checked by NormalizeAddress; the first bad one is the error.
[[nodiscard]] Result<Config> ConfigFromEnvironment();

}  // namespace inkloom::provider::mangadex
