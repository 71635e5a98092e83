// Downloads of images (chapter pages, thumbnails) through the shared client.
//
// A download succeeds when the final answer has a status below 400; a
// transport error or a status of 400 or above is a failure, tried again
// `retries` more times after a short back-off, then reported. Error pages are
// therefore never handed out as images.
//
//   auto results = DownloadImages(HttpClient::Shared(), addresses);
//   for (size_t i = 0; i < results.size(); ++i)
//     if (!results[i]) fmt::print("{}\n", results[i].error().message());
//
// An image may name other addresses that serve the same file (the site's
// spare image servers, see Provider::GetImageAlternatives):
//
//   std::vector<ImageSource> sources = {{url, {alt1, alt2}, "mbxxx.org"}};
//   auto done = DownloadImageSources(client, sources, {.referer = "https://bato.to/"});
//   if (done[0].bytes && done[0].from > 0) ...  // served by alternatives[from - 1]
//
// The address itself is tried first (unless `alternative_first`: then the
// first alternative goes before it). After a status of 400 or above and its
// retries, or at once after a transport error (an unreachable server will not
// be back in 200 ms), the alternatives are tried in order, one attempt each,
// stopping at the first success. Redirects of an alternative are followed only
// while they stay within its root domain. When every alternative failed, the
// retries that a transport error skipped are made last.
//
// Thread contract: free functions, safe from any thread except the client's
// own callback thread; they block the caller until every download has ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "provider/http_client.h"

namespace inkloom::provider {

class Provider;

// How one image request ended (each attempt and alternative is one), for
// sites that want to hear of it.
struct ImageOutcome {
  std::string url;  // the address fetched
  bool success = false;
  int64_t bytes = 0;                      // body bytes received; 0 without an answer
  std::chrono::milliseconds duration{0};  // the whole request, to its last byte
  bool cached = false;                    // the answer's X-Cache header starts with HIT
};

// A source whose images are files on this machine (the local library)
// reads them itself instead of the HTTP client: `each` is called with every
// image as it is read, by its index in `addresses`, at most `max_bytes`
// long; its false stops the reading.
using ImageReadEnded = std::function<bool(size_t index, Result<std::string> bytes)>;
using ImageReader = std::function<void(std::span<const std::string> addresses, size_t max_bytes,
                                       const ImageReadEnded& each)>;

// The longest one image request may take, from the ask to its last byte.
inline constexpr std::chrono::milliseconds kImageTimeout{60'000};

struct DownloadOptions {
  int retries = 2;                         // attempts after the first one fails
  std::chrono::milliseconds backoff{200};  // wait before the first retry, doubled after
  std::string referer = {};                // sent with every request when not empty
  // Where the images and their redirects may be fetched from (the site's
  // ContentPolicy); null: anywhere but the reader itself.
  std::shared_ptr<const AddressPolicy> policy = nullptr;
  // The largest image kept; a larger one fails (and is not tried again).
  // Images are asked for uncompressed, so this bounds the bytes received.
  size_t max_bytes = kMaxImageBytes;
  // Called on the client thread as each request ends; must return quickly.
  std::function<void(const ImageOutcome&)> fetched = {};
  // Once `*cancel` turns true every download of the call ends at once
  // (kCancelled), without retries or alternatives.
  std::shared_ptr<const std::atomic<bool>> cancel = nullptr;
  // Statuses that a retry would only repeat (an expired image token): the
  // image's own address is not retried after one of them.
  std::vector<long> final_statuses = {};
  // Set: every image is read by it, in the caller's thread, and none is
  // fetched (no retries, no alternatives).
  ImageReader read = {};
  // Bounds each request, its wait for a connection included, so that a
  // node that trickles its bytes cannot hold one for ever.
  std::chrono::milliseconds timeout = kImageTimeout;
  // The bytes the images of the call may hold between them (those received
  // and those still arriving); an image that would pass it fails at once
  // (kBudgetSpent), without retries or alternatives. Null: no bound but
  // `max_bytes` each.
  std::shared_ptr<ByteBudget> budget = nullptr;
};

// One image and where else it may be fetched from.
struct ImageSource {
  std::string url;                        // the address the page names
  std::vector<std::string> alternatives;  // best first; empty: none
  // Redirects of an alternative must stay on this domain or its subdomains.
  std::string root_domain = {};
  // Try alternatives[0] before the address itself (its server is known to fail).
  bool alternative_first = false;
};

struct DownloadedImage {
  Result<std::string> bytes;
  // Which address served it: 0 the image's own, i > 0 alternatives[i - 1].
  size_t from = 0;
};

// Called on the client thread as each image ends (index into the sources)
// with its result, which it may take the bytes from (the result then still
// counts as a success, with empty bytes); must return quickly.
using ImageEnded = std::function<void(size_t index, DownloadedImage& result)>;

// Starts every download at once (no cap) and returns when each has ended: one
// result per address, in the order given. An error names the address.
[[nodiscard]] std::vector<Result<std::string>> DownloadImages(HttpClient& client,
                                                              std::span<const std::string> urls,
                                                              const DownloadOptions& options = {});

// As DownloadImages, each image with its alternatives. The error of an image
// whose every address failed names its own address.
[[nodiscard]] std::vector<DownloadedImage> DownloadImageSources(
    HttpClient& client, std::span<const ImageSource> sources, const DownloadOptions& options = {},
    const ImageEnded& ended = {});

// Called once when every image of a StartImageSources call has ended, with
// one result per source (the bytes `ended` took are gone from them).
using ImagesEnded = std::function<void(std::vector<DownloadedImage> results)>;

// As DownloadImageSources, without waiting: starts every download and
// returns. `all_ended` is called on the client thread after the last
// `ended` call, or here at once when `sources` is empty or a reader of the
// options reads them (in this thread, before it returns). Unlike the waiting
// forms, this one may be called from the client's callbacks.
void StartImageSources(HttpClient& client, std::span<const ImageSource> sources,
                       const DownloadOptions& options, ImageEnded ended, ImagesEnded all_ended);

// Where each image may come from: its address, then the spare servers
// `site` names for it; with no site, each from its address alone.
[[nodiscard]] std::vector<ImageSource> SourcesFor(Provider* site,
                                                  std::span<const std::string> urls);

// One download, as DownloadImages (used for thumbnails).
[[nodiscard]] Result<std::string> DownloadImage(HttpClient& client, std::string_view url,
                                                const DownloadOptions& options = {});

// The host of an http(s) address, lower-cased, without port or user part;
// empty when there is none.
[[nodiscard]] std::string HostOf(std::string_view url);

}  // namespace inkloom::provider
