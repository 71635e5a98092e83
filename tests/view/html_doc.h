// A rendered page read back through libxml2's HTML parser, so the tests look
// at elements and attributes as a browser would, not at strings.
#pragma once

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace inkloom::view::testing {

class HtmlDoc {
 public:
  explicit HtmlDoc(std::string_view html)
      : doc_(htmlReadMemory(html.data(), static_cast<int>(html.size()), "page.html", "UTF-8",
                            HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET)) {}

  bool ok() const { return doc_ != nullptr; }

  // Every element named `tag`, in document order.
  std::vector<xmlNode*> All(std::string_view tag) const {
    std::vector<xmlNode*> found;
    Walk(xmlDocGetRootElement(doc_.get()), [&](xmlNode* n) {
      if (n->type == XML_ELEMENT_NODE && tag == Name(n)) found.push_back(n);
    });
    return found;
  }

  // Every element under `from` (the whole document when null), each as
  // "tag attr=value ..." with attributes in source order.
  std::vector<std::string> Elements(xmlNode* from = nullptr) const {
    std::vector<std::string> out;
    Walk(from ? from : xmlDocGetRootElement(doc_.get()), [&](xmlNode* n) {
      if (n->type != XML_ELEMENT_NODE) return;
      std::string s = Name(n);
      for (xmlAttr* a = n->properties; a; a = a->next) {
        s += ' ';
        s += reinterpret_cast<const char*>(a->name);
        if (a->children) s += "=" + Attr(n, reinterpret_cast<const char*>(a->name));
      }
      out.push_back(std::move(s));
    });
    return out;
  }

  // The text nodes under `from` that hold more than white space, trimmed.
  std::vector<std::string> Texts(xmlNode* from = nullptr) const {
    std::vector<std::string> out;
    Walk(from ? from : xmlDocGetRootElement(doc_.get()), [&](xmlNode* n) {
      if (n->type != XML_TEXT_NODE || !n->content) return;
      if (n->parent && Name(n->parent) == "style") return;
      std::string_view t = reinterpret_cast<const char*>(n->content);
      const size_t b = t.find_first_not_of(" \t\r\n");
      if (b == std::string_view::npos) return;
      const size_t e = t.find_last_not_of(" \t\r\n");
      out.emplace_back(t.substr(b, e - b + 1));
    });
    return out;
  }

  bool HasComment() const {
    bool any = false;
    for (xmlNode* n = doc_->children; n; n = n->next)
      Walk(n, [&](xmlNode* c) { any = any || c->type == XML_COMMENT_NODE; });
    return any;
  }

  static std::string Name(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

  static bool HasAttr(xmlNode* n, const char* name) {
    return xmlHasProp(n, reinterpret_cast<const xmlChar*>(name)) != nullptr;
  }

  static std::string Attr(xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return {};
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
  }

  static std::string Text(xmlNode* n) {
    xmlChar* v = xmlNodeGetContent(n);
    if (!v) return {};
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
  }

 private:
  template <class F>
  static void Walk(xmlNode* n, const F& f) {
    for (; n; n = n->next) {
      // Reading aids added beside the pages' own elements (scripts, hints) are
      // marked data-extra; the page structure checked here leaves them out.
      if (n->type == XML_ELEMENT_NODE && xmlHasProp(n, BAD_CAST "data-extra")) continue;
      f(n);
      Walk(n->children, f);
    }
  }
  struct Free {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
  };
  std::unique_ptr<xmlDoc, Free> doc_;
};

}  // namespace inkloom::view::testing
