#include "web/router.h"

#include "web/http.h"

namespace inkloom::web {

namespace {

struct Route {
  int id = -1;
  std::string pattern;
  std::vector<std::string> wildcard_names;  // in path order
};

// A segment decoded for comparison; a segment with a bad escape stays as sent.
std::string DecodeSegment(std::string_view seg) {
  auto decoded = Unescape(seg, false);
  return decoded ? std::move(*decoded) : std::string(seg);
}

}  // namespace

// One position in the patterns of a method group. Children are tried in the
// order literal, wildcard, subtree, which is what makes literals win.
struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> wildcard;
  std::unique_ptr<Route> leaf;     // a pattern that ends here
  std::unique_ptr<Route> subtree;  // a pattern whose final "/" is here

  Node* Literal(std::string_view seg) const {
    for (const auto& [k, child] : literals)
      if (k == seg) return child.get();
    return nullptr;
  }
};

struct Router::Found {
  const Route* route = nullptr;
  std::vector<std::string> values;
  // The pattern has no final "/", or nothing of the path follows it.
  bool exact = false;
};

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Status Router::Handle(std::string_view pattern, int route) {
  std::string_view method, path = pattern;
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    method = pattern.substr(0, sp);
    path = pattern.substr(sp + 1);
    while (path.starts_with(' ')) path.remove_prefix(1);
  }
  if (!path.starts_with('/')) return Fail("invalid pattern \"" + std::string(pattern) + "\"");

  Node* group = nullptr;
  for (auto& [m, n] : methods_)
    if (m == method) group = n.get();
  if (!group) {
    methods_.emplace_back(std::string(method), std::make_unique<Node>());
    group = methods_.back().second.get();
  }

  auto r = std::make_unique<Route>();
  r->id = route;
  r->pattern = std::string(pattern);
  Node* node = group;
  std::string_view rest = path.substr(1);
  bool subtree = false;
  while (true) {
    if (rest.empty()) {
      subtree = true;  // the path ended in "/"
      break;
    }
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) return Fail("empty segment in pattern \"" + std::string(pattern) + "\"");
    if (seg.front() == '{') {
      if (seg.size() < 3 || seg.back() != '}')
        return Fail("bad wildcard in pattern \"" + std::string(pattern) + "\"");
      r->wildcard_names.emplace_back(seg.substr(1, seg.size() - 2));
      if (!node->wildcard) node->wildcard = std::make_unique<Node>();
      node = node->wildcard.get();
    } else {
      std::string lit = DecodeSegment(seg);
      Node* next = node->Literal(lit);
      if (!next) {
        node->literals.emplace_back(lit, std::make_unique<Node>());
        next = node->literals.back().second.get();
      }
      node = next;
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  auto& slot = subtree ? node->subtree : node->leaf;
  if (slot)
    return Fail("pattern \"" + std::string(pattern) + "\" conflicts with \"" + slot->pattern +
                "\"");
  slot = std::move(r);
  return {};
}

namespace {

// Matches `path` (empty, or beginning with "/") below `node`, appending
// wildcard segments to `values`.
template <class Node, class Found>
bool MatchPath(const Node* node, std::string_view path, std::vector<std::string>& values,
               Found& out) {
  if (path.empty()) {
    if (!node->leaf) return false;
    out.route = node->leaf.get();
    out.values = values;
    out.exact = true;
    return true;
  }
  if (path != "/") {
    std::string_view raw = path.substr(1);
    auto slash = raw.find('/');
    std::string_view rest =
        slash == std::string_view::npos ? std::string_view() : raw.substr(slash);
    std::string seg = DecodeSegment(raw.substr(0, slash));
    if (const Node* lit = node->Literal(seg)) {
      if (MatchPath(lit, rest, values, out)) return true;
    }
    // A wildcard takes one whole non-empty segment, never the final "/".
    if (node->wildcard && !seg.empty()) {
      values.push_back(seg);
      if (MatchPath(node->wildcard.get(), rest, values, out)) return true;
      values.pop_back();
    }
  }
  if (node->subtree) {
    out.route = node->subtree.get();
    out.values = values;
    out.exact = path == "/";
    return true;
  }
  return false;
}

}  // namespace

Router::Found Router::Find(std::string_view method, std::string_view path) const {
  auto try_group = [&](std::string_view m, Found& out) {
    for (const auto& [name, node] : methods_) {
      if (name != m) continue;
      std::vector<std::string> values;
      return MatchPath(node.get(), path, values, out);
    }
    return false;
  };
  Found f;
  if (!method.empty() && try_group(method, f)) return f;
  if (method == "HEAD" && try_group("GET", f)) return f;
  try_group("", f);
  return f;
}

Match Router::Dispatch(std::string_view method, std::string_view path,
                       std::string_view raw_query) const {
  const std::string clean = CleanPath(path);
  const std::string query = raw_query.empty() ? "" : std::string("?").append(raw_query);
  Match m;
  Found f = Find(method, clean);

  // A subtree route without its final "/": send the browser to the form with it.
  if (!f.exact && !clean.ends_with('/')) {
    const std::string with_slash = clean + "/";
    Found f2 = Find(method, with_slash);
    if (f2.route && f2.exact) {
      m.pattern = f2.route->pattern;
      m.redirect = with_slash + query;
      return m;
    }
  }
  if (clean != path) {
    if (f.route) m.pattern = f.route->pattern;
    m.redirect = clean + query;
    return m;
  }
  if (!f.route) return m;
  m.route = f.route->id;
  m.pattern = f.route->pattern;
  for (size_t i = 0; i < f.values.size() && i < f.route->wildcard_names.size(); ++i)
    m.values.emplace_back(f.route->wildcard_names[i], std::move(f.values[i]));
  return m;
}

}  // namespace inkloom::web
