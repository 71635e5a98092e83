// The route table and its dispatch: which handler serves a request, or which
// address the request is sent on to. Pure functions of the method, path and
// query; no handler runs here.
//
//   Router router;
//   router.Handle("POST /next", next_id);
//   router.Handle("/img/{url}/", image_id);
//   Match m = router.Dispatch("GET", "/img/12.webp", "");
//   // m.redirect == "/img/12.webp/"
//
// Patterns: an optional method and a space, then a path whose segments are
// literals or one-segment wildcards "{name}"; a final "/" takes the whole
// subtree below it. Registration is not thread-safe; Dispatch on a complete
// router is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace inkloom::web {

struct Match {
  // The route's id as given to Handle; -1 when `redirect` is set.
  int route = -1;
  std::string pattern;
  // Wildcard names and their decoded segments.
  std::vector<std::pair<std::string, std::string>> values;
  // Non-empty: answer 301 with this Location instead of running a handler.
  std::string redirect;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a pattern. Fails on a malformed pattern or one registered before.
  [[nodiscard]] Status Handle(std::string_view pattern, int route);

  // The route for a request. `path` is the escaped path as sent; `raw_query`
  // what followed "?". With a "/" route registered every request finds one.
  Match Dispatch(std::string_view method, std::string_view path, std::string_view raw_query) const;

 private:
  struct Node;
  struct Found;
  Found Find(std::string_view method, std::string_view path) const;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> methods_;  // "" = any method
};

}  // namespace inkloom::web
