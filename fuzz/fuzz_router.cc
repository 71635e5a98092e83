// Router: path cleaning and dispatch on the program's own route table.
// Input: method, a line feed, then the request target (path and query).
//
// Checks: cleaning is idempotent and always gives an absolute path; every
// request reaches a route or a redirect; following redirects ends at a handler
// within two hops (no redirect loops).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/http.h"
#include "web/router.h"

using inkloom::web::CleanPath;
using inkloom::web::Router;

namespace {

constexpr const char* kPatterns[] = {
    "/register",
    "/login",
    "/",
    "/new/",
    "/new/title/{title}/{chapter}",
    "/current/",
    "/img/{url}/",
    "POST /next",
    "POST /prev",
    "POST /exit",
    "POST /delete",
    "/favicon.ico",
    "POST /setting/",
    "GET /setting/set/{setting}/{value}",
};

const Router& TheRouter() {
  static const Router* router = [] {
    auto* r = new Router;
    for (int i = 0; i < static_cast<int>(std::size(kPatterns)); ++i)
      if (!r->Handle(kPatterns[i], i)) std::abort();
    return r;
  }();
  return *router;
}

void SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  const size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  std::string_view method = nl == std::string_view::npos ? "GET" : in.substr(0, nl);
  std::string_view target = nl == std::string_view::npos ? in : in.substr(nl + 1);

  std::string_view path, query;
  SplitTarget(target, path, query);

  const std::string clean = CleanPath(path);
  if (clean.empty() || clean[0] != '/') std::abort();
  if (CleanPath(clean) != clean) std::abort();

  std::string current(target);
  for (int hop = 0;; ++hop) {
    SplitTarget(current, path, query);
    auto m = TheRouter().Dispatch(method, path, query);
    if (m.redirect.empty()) {
      if (m.route < 0 || m.route >= static_cast<int>(std::size(kPatterns))) std::abort();
      break;
    }
    if (hop == 2) std::abort();  // a third redirect means a loop
    current = m.redirect;
  }
  return 0;
}
