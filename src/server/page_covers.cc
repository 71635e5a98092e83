/*
 * Registers a page's cover addresses with the store, starts a fetch for the covers the store hands
 * back as needing one, and turns the store's keys into paths.
 */
#include "server/page_covers.h"

#include <fmt/core.h>

#include "provider/image_download.h"

namespace inkloom::server {

std::vector<std::string> PageCovers::Show(const void* owner, const provider::Provider& site,
                                          const std::vector<std::string>& addresses) {
  CoverStore::Shown shown = store_.Show(owner, addresses);
  for (auto& cover : shown.fetch) {
    fetches_.Fetch(cover, {.referer = std::string(site.Referer()),
                           .policy = site.ContentPolicy(),
                           .max_bytes = provider::kMaxThumbnailBytes,
                           .read = site.Reader()});
  }
  // The paths have no leading slash, so a browser resolves them against the page's base address.
  std::vector<std::string> paths;
  paths.reserve(shown.keys.size());
  for (const auto& key : shown.keys) paths.push_back(fmt::format("cover/{}/", key));
  return paths;
}

}  // namespace inkloom::server
