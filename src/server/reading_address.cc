#include "server/reading_address.h"

#include <fmt/core.h>

#include "provider/registry.h"
#include "web/http.h"

namespace inkloom::server {

namespace {

// Characters a path segment carries as they are (RFC 3986 pchar, and "/").
bool PathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ChapterAddress(const provider::Provider& site, std::string_view ref) {
  const std::string own = fmt::format("/{}/", site.ShortName());
  if (ref.starts_with(own)) ref.remove_prefix(own.size() - 1);
  std::string out = std::string(kReadPrefix) + std::string(site.ShortName());
  for (unsigned char c : ref) {
    if (PathSafe(c))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string ChapterAddress(const std::vector<std::shared_ptr<provider::Provider>>& sites,
                           std::string_view ref) {
  for (const auto& site : sites)
    if (site->Accepts(ref)) return ChapterAddress(*site, ref);
  return {};
}

std::optional<std::string> ChapterOfAddress(
    const std::vector<std::shared_ptr<provider::Provider>>& sites, std::string_view path) {
  if (!path.starts_with(kReadPrefix)) return std::nullopt;
  path.remove_prefix(kReadPrefix.size());
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash + 1 >= path.size()) return std::nullopt;
  const std::string_view name = path.substr(0, slash);
  auto rest = web::Unescape(path.substr(slash), /*plus_is_space=*/false);
  if (!rest) return std::nullopt;
  provider::Provider* site = provider::SourceNamed(sites, name);
  if (!site) return std::nullopt;
  // The site's name back in front where its references begin with it, else
  // the reference as it stands (Bato's "/title/...").
  for (std::string ref : {fmt::format("/{}{}", name, *rest), *rest}) {
    if (!site->Accepts(ref) || site->IsTitle(ref)) continue;
    // References of different sources never look alike, but the first that
    // accepts it is the one that reads it.
    for (const auto& s : sites) {
      if (!s->Accepts(ref)) continue;
      if (s.get() == site) return ref;
      break;
    }
  }
  return std::nullopt;
}

}  // namespace inkloom::server
