// Where the MangaDex client sends its requests: the API, the cover images,
// the image-host report endpoint and the sign-in server. Set from the
// INKLOOM_MANGADEX_API, INKLOOM_MANGADEX_UPLOADS, INKLOOM_MANGADEX_REPORT and
// INKLOOM_MANGADEX_AUTH settings (tests and mirrors point them elsewhere) and
// checked once at start-up:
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
inline constexpr std::string_view kDefaultAuth = "https://auth.mangadex.org";

struct Config {
  std::string api = std::string(kDefaultApi);          // no trailing slash
  std::string uploads = std::string(kDefaultUploads);  // no trailing slash
  std::string report = std::string(kDefaultReport);    // the whole endpoint address
  std::string auth = std::string(kDefaultAuth);        // no trailing slash
  // The file that keeps the account's refresh token and client secret
  // (account.h); "" keeps them in memory only, for as long as the process runs.
  std::string secrets_file = {};
};

// $XDG_CONFIG_HOME/Inkloom/mangadex-account.json, else
// $HOME/.config/Inkloom/mangadex-account.json; "" when neither is set.
[[nodiscard]] std::string DefaultSecretsFile();

// Checks an address given by the setting named `setting`: http or https, a
// host, no blanks or control characters, no query or fragment. Gives it back
// without trailing slashes, or an error text naming the setting for the
// start-up message.
[[nodiscard]] Result<std::string> NormalizeAddress(std::string_view setting,
                                                   std::string_view address);

// The four settings from the environment (unset or empty: the default),
// each checked by NormalizeAddress; the first bad one is the error. The
// secrets file is DefaultSecretsFile().
[[nodiscard]] Result<Config> ConfigFromEnvironment();

}  // namespace inkloom::provider::mangadex
