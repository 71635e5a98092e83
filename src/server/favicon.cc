#include <memory>
#include <string>

#include "server/browse_pages.h"
#include "server/safe_headers.h"
#include "server/server.h"

namespace inkloom::server::browse {

void HandleFavicon(Response& w, Request&) {
  // The icon's bytes are shared by every reply; nothing is copied per request.
  static const auto kIcon = std::make_shared<const std::string>(FaviconBytes());
  // The program's own bytes, never a site's: no check of its type.
  SetImageHeaders(w, "image/webp");
  w.SetSharedBody(kIcon);
}

}  // namespace inkloom::server::browse
