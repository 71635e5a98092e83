// Chapter navigation and the current chapter page.
#include "server/server.h"

namespace inkloom::server {

// Until navigation lands: the session check every reading handler starts
// with, then 501.
namespace {
void NotYet(Server& s, Response& w, Request& r) {
  if (auto session = s.getSessionFromCookie(w, r); !session) return;
  Error(w, "not implemented", kStatusNotImplemented);
}
}  // namespace

void Server::HandleNewQuery(Response& w, Request& r) { NotYet(*this, w, r); }
void Server::HandleNew(Response& w, Request& r) { NotYet(*this, w, r); }
void Server::HandleNext(Response& w, Request& r) { NotYet(*this, w, r); }
void Server::HandlePrev(Response& w, Request& r) { NotYet(*this, w, r); }
void Server::HandleExit(Response& w, Request&) {
  Error(w, "not implemented", kStatusNotImplemented);
}
void Server::HandleCurrent(Response& w, Request& r) { NotYet(*this, w, r); }

}  // namespace inkloom::server
