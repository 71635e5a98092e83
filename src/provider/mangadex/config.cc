/*
 * Builds the client's Config from four environment settings and the user's configuration
 * directory. ConfigFromEnvironment starts from the built-in defaults, passes each non-empty
 * setting through NormalizeAddress and stops at the first error, so a caller gets either a fully
 * checked Config or none. The secrets path is only put together here; the file is neither opened
 * nor created.
 */
#include "provider/mangadex/config.h"

#include <cstdlib>

#include <fmt/core.h>

#include "provider/mangadex/address.h"

namespace inkloom::provider::mangadex {

Result<std::string> NormalizeAddress(std::string_view setting, std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("{} \"{}\" is not usable: {}", setting, address, why));
  };
  for (char c : address) {
    // The cast keeps UTF-8 bytes above 0x7f from turning negative where char is signed and being
    // taken for control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return bad("it holds a space or control character");
  }
  std::string_view rest;
  const std::string lower = Lower(address.substr(0, 8));
  for (std::string_view scheme : {"https://", "http://"}) {
    if (std::string_view(lower).starts_with(scheme)) {
      rest = address.substr(scheme.size());
      break;
    }
  }
  if (rest.data() == nullptr) return bad("only http and https addresses are allowed");
  if (rest.find_first_of("?#") != std::string_view::npos)
    return bad("it must not hold a query or fragment");
  const std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty() || host.starts_with(':') || host.find('@') != std::string_view::npos)
    return bad("it needs a host name");
  std::string out(address);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

Result<Config> ConfigFromEnvironment() {
  Config config;
  struct Setting {
    const char* name;
    std::string* value;
  };
  for (const Setting& s : {Setting{"INKLOOM_MANGADEX_API", &config.api},
                           Setting{"INKLOOM_MANGADEX_UPLOADS", &config.uploads},
                           Setting{"INKLOOM_MANGADEX_REPORT", &config.report},
                           Setting{"INKLOOM_MANGADEX_AUTH", &config.auth}}) {
    const char* given = std::getenv(s.name);
    if (given == nullptr || *given == '\0') continue;
    auto normalized = NormalizeAddress(s.name, given);
    if (!normalized) return std::unexpected(normalized.error());
    *s.value = std::move(*normalized);
  }
  config.secrets_file = DefaultSecretsFile();
  return config;
}

std::string DefaultSecretsFile() {
  constexpr std::string_view kName = "Inkloom/mangadex-account.json";
  // A relative path is passed over like an unset one, so the file does not depend on the working
  // directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
    return fmt::format("{}/{}", xdg, kName);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return fmt::format("{}/.config/{}", home, kName);
  return {};
}

}  // namespace inkloom::provider::mangadex
