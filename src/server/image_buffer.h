// Helpers of the in-memory image buffer (the Server's ImageBuffers, an
// ImageStore).
//
//   PageImageKey("https://host/media/c1/1_0.webp")  // "1_0.webp"
//   auto bytes = addFileToRam(url);                 // retried, status < 400 only
//
// Thread-safe free functions.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "server/image_store.h"

namespace inkloom::server {

// Downloads one file through the shared HTTP client: redirects followed, a
// final status of 400 or above or a transport error retried twice, then
// returned as the error (which names the address).
[[nodiscard]] Result<std::string> addFileToRam(std::string_view address);

}  // namespace inkloom::server
