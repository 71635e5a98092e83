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
// Each address is walked as a list of candidate addresses (today just the
// address itself), each candidate with its own retries, so that other hosts
// for the same image can be tried later without changing callers.
//
// Thread contract: free functions, safe from any thread except the client's
// own callback thread; they block the caller until every download has ended.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "provider/http_client.h"

namespace inkloom::provider {

struct DownloadOptions {
  int retries = 2;                         // attempts after the first one fails
  std::chrono::milliseconds backoff{200};  // wait before the first retry, doubled after
};

// Starts every download at once (no cap) and returns when each has ended: one
// result per address, in the order given. An error names the address.
[[nodiscard]] std::vector<Result<std::string>> DownloadImages(HttpClient& client,
                                                              std::span<const std::string> urls,
                                                              const DownloadOptions& options = {});

// One download, as DownloadImages (used for thumbnails).
[[nodiscard]] Result<std::string> DownloadImage(HttpClient& client, std::string_view url,
                                                const DownloadOptions& options = {});

}  // namespace inkloom::provider
