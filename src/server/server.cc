#include "server/server.h"

#include <cstdio>

#include "server/http_server.h"
#include "server/router.h"

namespace inkloom::server {

namespace {

using HandlerFn = void (Server::*)(Response&, Request&);

struct RouteEntry {
  std::string_view pattern;
  HandlerFn handler;
};

// In registration order.
constexpr RouteEntry kRoutes[] = {
    {"/register", &Server::HandleRegister},
    {"/login", &Server::HandleLogin},
    {"/", &Server::HandleMenu},
    {"/new/", &Server::HandleNewQuery},
    {"/new/title/{title}/{chapter}", &Server::HandleNew},
    {"/current/", &Server::HandleCurrent},
    {"/img/{url}/", &Server::HandleImage},
    {"POST /next", &Server::HandleNext},
    {"POST /prev", &Server::HandlePrev},
    {"POST /exit", &Server::HandleExit},
    {"POST /delete", &Server::HandleDelete},
    {"/favicon.ico", &Server::HandleFavicon},
    {"POST /setting/", &Server::HandleSetting},
    {"GET /setting/set/{setting}/{value}", &Server::HandleSettingSet},
    // Additions; every path above keeps its route.
    {"POST /retry/{key}", &Server::HandleRetry},
    {"GET /loading", &Server::HandleLoading},
};

}  // namespace

Server::Server(Providers providers, database::Manager& db)
    : Sites(std::move(providers)), DbMgr(db), router_(std::make_unique<Router>()) {
  for (int i = 0; i < static_cast<int>(std::size(kRoutes)); ++i) {
    // The table is fixed and well formed; a failure here is a programming error.
    if (auto st = router_->Handle(kRoutes[i].pattern, i); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      std::abort();
    }
  }
}

Server::~Server() = default;

std::shared_ptr<Server> New(Providers providers, database::Manager& db) {
  return std::make_shared<Server>(std::move(providers), db);
}

std::shared_ptr<Server> New(std::shared_ptr<provider::Provider> provider, database::Manager& db) {
  Providers sites;
  if (provider) sites.push_back(std::move(provider));
  return New(std::move(sites), db);
}

provider::Provider* Server::ProviderFor(std::string_view ref) const {
  for (const auto& site : Sites)
    if (site->Accepts(ref)) return site.get();
  return Sites.empty() ? nullptr : Sites.back().get();
}

Match Server::Dispatch(std::string_view method, std::string_view path,
                       std::string_view raw_query) const {
  return router_->Dispatch(method, path, raw_query);
}

void Server::ServeHTTP(Response& w, Request& r) {
  Match m = Dispatch(r.Method, r.Path, r.RawQuery);
  if (!m.redirect.empty()) return Redirect(w, r, m.redirect, kStatusMovedPermanently);
  if (m.route < 0) return Error(w, "404 page not found", 404);
  for (auto& [name, value] : m.values) r.SetPathValue(name, std::move(value));
  (this->*kRoutes[m.route].handler)(w, r);
}

Result<std::unique_ptr<HttpServer>> Server::Listen(uint16_t port) {
  // Handlers may start tasks that outlive the request; they keep the server
  // alive through shared_from_this, so the server must be owned by a shared_ptr.
  return HttpServer::Listen(port, [this](Response& w, Request& r) { ServeHTTP(w, r); });
}

Status Server::Start(int port) {
  std::puts("Server starting...");
  std::fflush(stdout);
  if (port < 0 || port > 65535) return Fail("listen tcp: invalid port " + std::to_string(port));
  auto http = Listen(static_cast<uint16_t>(port));
  if (!http) return std::unexpected(http.error());
  return (*http)->Serve();
}

}  // namespace inkloom::server
