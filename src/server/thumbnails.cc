// Thumbnails in the image buffer, under the title id as key.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "database/site_ids.h"
#include "provider/http_client.h"
#include "provider/image_download.h"
#include "provider/registry.h"
#include "server/safe_headers.h"
#include "server/server.h"
#include "server/task_pool.h"

namespace inkloom::server {

namespace {

// Titles whose thumbnail address one menu request looks up at once. Sites
// that start the lookup on the HTTP client (Bato's) return at once; the
// others wait in these pool tasks, as many as the pool has threads.
constexpr size_t kMaxAddressLookups = 128;

// The downloads of one LoadThumbnails call. Shared with the HTTP client's
// callbacks, which may still hold it a moment after the last one notified.
struct ThumbnailDownloads {
  struct Fetch {
    size_t index;  // into LoadThumbnails' titles
    std::string url;
    Result<std::string> bytes = Fail("not downloaded");
  };

  std::mutex mu;  // guards fetches' url and bytes, left
  std::condition_variable cv;
  std::vector<Fetch> fetches;
  size_t left = 0;  // fetches not ended yet

  void End(size_t k, std::string url, Result<std::string> bytes) {
    std::lock_guard lock(mu);
    fetches[k].url = std::move(url);
    fetches[k].bytes = std::move(bytes);
    if (--left == 0) cv.notify_all();
  }
};

// The image at the title's thumbnail address, fetched as the site's pages'
// images are; ends fetch `k` of `downloads`.
void StartThumbnail(const std::shared_ptr<ThumbnailDownloads>& downloads, size_t k,
                    provider::Provider& site, std::string url) {
  // An answer of status 400 or above counts as a failed download: an error
  // page must never become the stored thumbnail, which is never fetched again.
  const provider::DownloadOptions options{.referer = site.Referer(),
                                          .policy = site.ContentPolicy(),
                                          .max_bytes = provider::kMaxThumbnailBytes,
                                          .read = site.Reader()};
  const provider::ImageSource source[] = {{url, {}, {}}};
  provider::StartImageSources(provider::HttpClient::Shared(), source, options, {},
                              [downloads, k, url](std::vector<provider::DownloadedImage> done) {
                                downloads->End(k, url, std::move(done.front().bytes));
                              });
}

}  // namespace

Result<LoadedThumbnail> Server::LoadThumbnail(database::Manga& manga) {
  database::Manga* one[] = {&manga};
  return std::move(LoadThumbnails(one).front());
}

std::vector<Result<LoadedThumbnail>> Server::LoadThumbnails(
    std::span<database::Manga* const> mangas) {
  std::vector<std::optional<Result<LoadedThumbnail>>> out(mangas.size());
  auto downloads = std::make_shared<ThumbnailDownloads>();
  for (size_t i = 0; i < mangas.size(); ++i) {
    database::Manga& manga = *mangas[i];
    const int64_t id = manga.Definition.Id;
    if (ImageBuffers.HasThumbnail(id)) {
      out[i] = LoadedThumbnail{ImageStore::ThumbnailKey(id), false};
    } else if (manga.Definition.Thumbnail) {
      ImageBuffers.PutThumbnail(id,
                                std::make_shared<const std::string>(*manga.Definition.Thumbnail));
      out[i] = LoadedThumbnail{ImageStore::ThumbnailKey(id), false};
    } else {
      downloads->fetches.push_back({.index = i, .url = {}});
    }
  }
  if (downloads->fetches.empty()) {
    std::vector<Result<LoadedThumbnail>> results;
    for (auto& r : out) results.push_back(std::move(*r));
    return results;
  }

  // The fetches hold no lock, so that image requests and session lookups of
  // other requests go on meanwhile. Two menus loading the same title at once
  // may both fetch it; the bytes are the same. The title page and the image
  // are requests on the HTTP client, all started at once with no thread
  // each: a hundred new titles cost about the round trips of one.
  const size_t n = downloads->fetches.size();
  downloads->left = n;
  ParallelFor(TaskPool::Shared(), n, kMaxAddressLookups, [&](size_t k) {
    auto title = TitleSite(mangas[downloads->fetches[k].index]->Definition.Id);
    if (!title) return downloads->End(k, {}, std::unexpected(title.error()));
    provider::Provider* site = title->site;
    site->StartThumbnailAddress(title->ref, [downloads, k, site](Result<std::string> url) {
      if (!url) return downloads->End(k, {}, std::unexpected(url.error()));
      StartThumbnail(downloads, k, *site, std::move(*url));
    });
  });
  {
    std::unique_lock lock(downloads->mu);
    downloads->cv.wait(lock, [&] { return downloads->left == 0; });
  }

  for (auto& fetch : downloads->fetches) {
    auto& slot = out[fetch.index];
    if (!fetch.bytes) {
      slot = std::unexpected(fetch.bytes.error());
      continue;
    }
    // Nor may a page that answers with status 200: only an image is kept.
    if (!ImageType(*fetch.bytes)) {
      slot = Fail(fmt::format("thumbnail {}: the answer is no image", fetch.url));
      continue;
    }
    database::Manga& manga = *mangas[fetch.index];
    auto shared = std::make_shared<const std::string>(std::move(*fetch.bytes));
    manga.Definition.Thumbnail = *shared;
    ImageBuffers.PutThumbnail(manga.Definition.Id, std::move(shared));
    slot = LoadedThumbnail{ImageStore::ThumbnailKey(manga.Definition.Id), true};
  }
  std::vector<Result<LoadedThumbnail>> results;
  results.reserve(out.size());
  for (auto& r : out) results.push_back(std::move(*r));
  return results;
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
