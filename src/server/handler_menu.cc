// The library menu.
#include "server/server.h"

namespace inkloom::server {

void Server::HandleMenu(Response& w, Request& r) {
  if (auto session = getSessionFromCookie(w, r); !session) return;
  Error(w, "not implemented", kStatusNotImplemented);
}

}  // namespace inkloom::server
