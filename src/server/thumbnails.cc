// Thumbnails in the image buffer, under the title id as key.
#include <memory>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "database/site_ids.h"
#include "provider/http_client.h"
#include "provider/image_download.h"
#include "provider/registry.h"
#include "server/safe_headers.h"
#include "server/server.h"

namespace inkloom::server {

Result<LoadedThumbnail> Server::LoadThumbnail(database::Manga& manga) {
  const int64_t id = manga.Definition.Id;
  std::string key = ImageStore::ThumbnailKey(id);
  if (ImageBuffers.HasThumbnail(id)) return LoadedThumbnail{std::move(key), false};
  if (manga.Definition.Thumbnail) {
    ImageBuffers.PutThumbnail(id, std::make_shared<const std::string>(*manga.Definition.Thumbnail));
    return LoadedThumbnail{std::move(key), false};
  }
  // The fetch holds no lock, so that image requests and session lookups of
  // other requests go on meanwhile. Two menus loading the same title at once
  // may both fetch it; the bytes are the same.
  auto title = TitleSite(manga.Definition.Id);
  if (!title) return std::unexpected(title.error());
  auto url = title->site->ThumbnailAddress(title->ref);
  if (!url) return std::unexpected(url.error());
  // An answer of status 400 or above counts as a failed download: an error
  // page must never become the stored thumbnail, which is never fetched again.
  auto bytes = provider::DownloadImage(provider::HttpClient::Shared(), *url,
                                       {.referer = title->site->Referer(),
                                        .policy = title->site->ContentPolicy(),
                                        .max_bytes = provider::kMaxThumbnailBytes,
                                        .read = title->site->Reader()});
  if (!bytes) return std::unexpected(bytes.error());
  // Nor may a page that answers with status 200: only an image is kept.
  if (!ImageType(*bytes)) return Fail(fmt::format("thumbnail {}: the answer is no image", *url));
  auto shared = std::make_shared<const std::string>(std::move(*bytes));
  manga.Definition.Thumbnail = *shared;
  ImageBuffers.PutThumbnail(id, std::move(shared));
  return LoadedThumbnail{std::move(key), true};
}

Result<SiteTitle> Server::TitleSite(int64_t title_id) const {
  if (Sites.empty()) return Fail("no site provider");
  auto key = database::FindSiteKey(DbMgr, title_id);
  if (!key) return std::unexpected(key.error());
  if (*key) {
    provider::Provider* site = provider::SourceNamed(Sites, (*key)->site);
    if (!site)
      return Fail(fmt::format("the title {} is of the source \"{}\", which this reader lacks",
                              title_id, (*key)->site));
    return SiteTitle{site, site->TitleReferenceForKey((*key)->key)};
  }
  // Without a row the id is the site's own number (Bato's).
  provider::Provider* site = provider::OwnIdsSource(Sites);
  if (!site) return Fail(fmt::format("no site for the title {}", title_id));
  return SiteTitle{site, site->TitleReference(title_id)};
}

std::vector<provider::Provider*> Server::TitleSites(std::span<const int64_t> title_ids) const {
  // A failed lookup counts every title as the own-ids site's: the menu then
  // shows names as that site stores them.
  auto sites = database::FindSites(DbMgr, title_ids);
  provider::Provider* own = provider::OwnIdsSource(Sites);
  std::vector<provider::Provider*> out;
  out.reserve(title_ids.size());
  for (int64_t id : title_ids) {
    provider::Provider* site = own;
    if (sites) {
      if (auto it = sites->find(id); it != sites->end())
        site = provider::SourceNamed(Sites, it->second);
    }
    out.push_back(site);
  }
  return out;
}

}  // namespace inkloom::server
