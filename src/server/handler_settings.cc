// Settings and deletion.
#include "server/server.h"

namespace inkloom::server {

void Server::HandleSetting(Response& w, Request&) {
  Error(w, "not implemented", kStatusNotImplemented);
}
void Server::HandleSettingSet(Response& w, Request&) {
  Error(w, "not implemented", kStatusNotImplemented);
}
void Server::HandleDelete(Response& w, Request&) {
  Error(w, "not implemented", kStatusNotImplemented);
}

}  // namespace inkloom::server
