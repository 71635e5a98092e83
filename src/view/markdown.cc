#include "view/markdown.h"

#include <cmark.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace inkloom::view {
namespace {

struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct CharFree {
  void operator()(char* p) const { std::free(p); }
};

bool WebAddress(const char* url) {
  if (url == nullptr) return false;
  std::string lower;
  for (const char* p = url; *p && lower.size() < 8; ++p)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
  return lower.starts_with("https://") || lower.starts_with("http://");
}

// Moves the children of `node` in front of it and drops it.
void Unwrap(cmark_node* node) {
  while (cmark_node* child = cmark_node_first_child(node)) {
    cmark_node_unlink(child);
    cmark_node_insert_before(node, child);
  }
  cmark_node_unlink(node);
  cmark_node_free(node);
}

}  // namespace

SafeHtml MarkdownToSafeHtml(std::string_view markdown) {
  if (markdown.empty()) return SafeHtml(std::string());
  // CMARK_OPT_SAFE (the default since 0.29, named for older versions)
  // keeps raw HTML and dangerous addresses out of the output.
  std::unique_ptr<cmark_node, NodeFree> doc(
      cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT | CMARK_OPT_SAFE));
  if (!doc) return SafeHtml(std::string());
  // Collected first: the tree must not change under the iterator.
  std::vector<cmark_node*> unwrap, drop;
  cmark_iter* it = cmark_iter_new(doc.get());
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_LINK:
        if (!WebAddress(cmark_node_get_url(n))) unwrap.push_back(n);
        break;
      case CMARK_NODE_IMAGE:  // its alternative text is its children
        unwrap.push_back(n);
        break;
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE:
        drop.push_back(n);
        break;
      default:
        break;
    }
  }
  cmark_iter_free(it);
  // Innermost last: an image inside a link is unwrapped before the link.
  for (auto n = unwrap.rbegin(); n != unwrap.rend(); ++n) Unwrap(*n);
  for (cmark_node* n : drop) {
    cmark_node_unlink(n);
    cmark_node_free(n);
  }
  std::unique_ptr<char, CharFree> html(cmark_render_html(doc.get(), CMARK_OPT_SAFE));
  return SafeHtml(html ? std::string(html.get()) : std::string());
}

}  // namespace inkloom::view
