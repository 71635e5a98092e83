#include <memory>
#include <string>

#include "server/server.h"

namespace inkloom::server {

void Server::HandleFavicon(Response& w, Request&) {
  // The icon's bytes are shared by every reply; nothing is copied per request.
  static const auto kIcon = std::make_shared<const std::string>(FaviconBytes());
  w.Header.Set("Content-Type", "image/webp");
  w.SetSharedBody(kIcon);
}

}  // namespace inkloom::server
