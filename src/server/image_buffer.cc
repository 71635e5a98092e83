// The in-memory image buffer: chapter images downloaded in parallel, kept
// while a session slot shows their chapter, and served to the browser.
#include "server/image_buffer.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include <fmt/core.h>

#include "provider/http_client.h"
#include "provider/image_download.h"
#include "server/library.h"
#include "server/server.h"

namespace inkloom::server {

std::string PageImageKey(std::string_view address) {
  if (address.empty()) return ".";
  while (address.size() > 1 && address.back() == '/') address.remove_suffix(1);
  if (address == "/") return "/";
  if (auto slash = address.rfind('/'); slash != std::string_view::npos)
    address.remove_prefix(slash + 1);
  return std::string(address);
}

Result<std::string> addFileToRam(std::string_view address) {
  return provider::DownloadImage(provider::HttpClient::Shared(), address);
}

namespace {

// Where each image may come from: its address, then the site's spare servers.
std::vector<provider::ImageSource> Sources(provider::Provider& site,
                                           const std::vector<std::string>& urls) {
  std::vector<provider::ImageSource> sources;
  sources.reserve(urls.size());
  for (const auto& url : urls) {
    auto alternatives = site.GetImageAlternatives(url);
    sources.push_back({url, std::move(alternatives.urls), std::move(alternatives.root_domain),
                       alternatives.first});
  }
  return sources;
}

// The provider learns which spare server answered for a failed one, and
// when a server that failed serves again.
void NoteServedBy(provider::Provider& site, const provider::ImageSource& source,
                  const provider::DownloadedImage& done) {
  if (!done.bytes) return;
  if (done.from > 0)
    site.ImageServedBy(source.url, source.alternatives[done.from - 1]);
  else if (source.alternative_first)
    site.ImageServedBy(source.url, source.url);
}

void PrintFailure(const std::string& url, const inkloom::Error& error) {
  const std::string& msg = error.message();
  if (msg.find(url) != std::string::npos)
    PrintLine(msg);
  else
    PrintLine(fmt::format("Get \"{}\": {}", url, msg));
}

}  // namespace

Result<std::vector<view::Image>> Server::AppendImagesToBuf(std::string_view page) {
  return appendImages(page, /*hold=*/false);
}

Result<std::vector<view::Image>> Server::appendImages(std::string_view page, bool hold,
                                                      LoadProgress::Open* load) {
  auto urls = Provider->GetImageList(page);
  if (!urls) return std::unexpected(urls.error());
  const size_t n = urls->size();
  std::vector<view::Image> images(n);
  if (load) load->Total(n);
  if (n == 0) return images;

  // Every download starts at once; the call returns when each has ended.
  const auto sources = Sources(*Provider, *urls);
  provider::ImageEnded ended;
  if (load) ended = [load](size_t) { load->Step(); };
  auto results = provider::DownloadImageSources(provider::HttpClient::Shared(), sources,
                                                {.referer = Provider->Referer()}, ended);

  std::vector<ImageBytes> bytes(n);
  for (size_t i = 0; i < n; ++i) {
    images[i] = view::Image{PageImageKey((*urls)[i]), static_cast<int64_t>(i)};
    NoteServedBy(*Provider, sources[i], results[i]);
    if (results[i].bytes) {
      bytes[i] = std::make_shared<const std::string>(std::move(*results[i].bytes));
    } else {
      // The key stays out of the buffer, so the browser's request for it
      // answers 400 and the viewer offers to retry it.
      PrintFailure((*urls)[i], results[i].bytes.error());
    }
  }

  std::unique_lock lock(Mutex);
  for (size_t i = 0; i < n; ++i) {
    const std::string& key = images[i].Path;
    if (bytes[i]) {
      ImageBuffers.insert_or_assign(key, std::move(bytes[i]));
      FailedImages.erase(key);
    } else if (hold) {
      // Kept only while a view model names the key (see releaseImages).
      FailedImages.insert_or_assign(key, (*urls)[i]);
    }
    if (hold) ++ImageRefs[key];
  }
  return images;
}

Result<std::string> Server::downloadPageImage(const std::string& address) {
  const std::vector<std::string> one = {address};
  const auto sources = Sources(*Provider, one);
  auto done = provider::DownloadImageSources(provider::HttpClient::Shared(), sources,
                                             {.referer = Provider->Referer()});
  NoteServedBy(*Provider, sources[0], done[0]);
  return std::move(done[0].bytes);
}

void Server::HandleRetry(Response& w, Request& r) {
  const std::string key = r.PathValue("key");
  std::string address;
  {
    std::shared_lock lock(Mutex);
    if (ImageBuffers.contains(key)) {
      w.Status = 204;  // another retry got it meanwhile
      return;
    }
    if (auto it = FailedImages.find(key); it != FailedImages.end()) address = it->second;
  }
  if (address.empty()) {
    PrintLine(fmt::format("retry: {} is not a failed image", key));
    w.Status = kStatusBadRequest;
    return;
  }
  auto bytes = downloadPageImage(address);
  if (!bytes) {
    PrintFailure(address, bytes.error());
    w.Status = 502;
    return;
  }
  {
    std::unique_lock lock(Mutex);
    // The chapter may have gone out of reach during the download: then the
    // bytes would stay in the buffer for good.
    if (!FailedImages.erase(key) && !ImageRefs.contains(key)) {
      w.Status = kStatusBadRequest;
      return;
    }
    ImageBuffers.insert_or_assign(key, std::make_shared<const std::string>(std::move(*bytes)));
  }
  w.Status = 204;
}

ViewModelRef Server::holdViewModel(view::ImageViewModel vm) {
  // The deleter may run after the server is gone (process end): then there
  // is no buffer left to release from.
  std::weak_ptr<Server> weak = weak_from_this();
  return ViewModelRef(new view::ImageViewModel(std::move(vm)),
                      [weak](const view::ImageViewModel* p) {
                        if (auto self = weak.lock()) self->releaseImages(p->Images);
                        delete p;
                      });
}

void Server::releaseImages(const std::vector<view::Image>& images) {
  std::unique_lock lock(Mutex);
  for (const auto& img : images) {
    auto it = ImageRefs.find(img.Path);
    if (it == ImageRefs.end()) continue;
    if (--it->second > 0) continue;
    ImageRefs.erase(it);
    ImageBuffers.erase(img.Path);
    FailedImages.erase(img.Path);
  }
}

void Server::removeChapterImages(view::ImageViewModel vm) {
  {
    std::unique_lock lock(Mutex);
    // Images that a slot of some session still shows stay; they leave when
    // the last such slot lets go of them (releaseImages).
    for (const auto& img : vm.Images)
      if (!ImageRefs.contains(img.Path)) {
        ImageBuffers.erase(img.Path);
        FailedImages.erase(img.Path);
      }
  }
  PrintLine("Cleaned out of scope Last");
}

void Server::HandleImage(Response& w, Request& r) {
  const std::string key = r.PathValue("url");
  ImageBytes bytes;
  {
    // Held only to take a reference; the bytes are sent after it is released.
    std::shared_lock lock(Mutex);
    if (auto it = ImageBuffers.find(key); it != ImageBuffers.end()) bytes = it->second;
  }
  if (!bytes) {
    PrintLine(fmt::format("url: {} is nil", key));
    w.Status = kStatusBadRequest;
    return;
  }
  w.Header.Set("Content-Type", "image/webp");
  w.SetSharedBody(std::move(bytes));
}

}  // namespace inkloom::server
