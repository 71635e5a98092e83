// The in-memory image buffer.
#include "server/server.h"

namespace inkloom::server {

void Server::HandleImage(Response& w, Request&) {
  Error(w, "not implemented", kStatusNotImplemented);
}

}  // namespace inkloom::server
