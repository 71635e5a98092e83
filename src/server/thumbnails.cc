// Thumbnails in the image buffer, under the title id as key.
#include <memory>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "database/site_ids.h"
#include "provider/http_client.h"
#include "provider/image_download.h"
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
                                        .max_bytes = provider::kMaxThumbnailBytes});
  if (!bytes) return std::unexpected(bytes.error());
  auto shared = std::make_shared<const std::string>(std::move(*bytes));
  manga.Definition.Thumbnail = *shared;
  ImageBuffers.PutThumbnail(id, std::move(shared));
  return LoadedThumbnail{std::move(key), true};
}

Result<SiteTitle> Server::TitleSite(int64_t title_id) const {
  if (Sites.empty()) return Fail("no site provider");
  if (database::IsLocalId(title_id)) {
    // A title of a site whose ids are texts, through the id mapping.
    auto key = database::FindSiteKey(DbMgr, title_id);
    if (!key) return std::unexpected(key.error());
    if (!*key) return Fail(fmt::format("no site id for the title {}", title_id));
    for (const auto& site : Sites)
      if (site->TextIds()) return SiteTitle{site.get(), site->TitleReferenceForKey((*key)->uuid)};
    return Fail(fmt::format("no site for the title {}", (*key)->uuid));
  }
  // Bato's titles keep their own ids; the last site takes them.
  provider::Provider* site = Sites.back().get();
  return SiteTitle{site, site->TitleReference(title_id)};
}

}  // namespace inkloom::server
