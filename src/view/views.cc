#include "view/views.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace inkloom::view {

// The page texts, embedded at build time (generated pages.cc).
extern const std::string_view kMenu;
extern const std::string_view kViewer;
extern const std::string_view kError;
extern const std::string_view kTitle;
extern const std::string_view kSearch;

namespace {

// Each page is parsed and checked once, on first use (magic statics make that
// thread-safe), and kept for the life of the process. The page texts are
// fixed, so a parse error is a fault of the build: it is kept too and
// returned to every caller.
const Result<Template>& MenuTemplate() {
  static const Result<Template> t = Template::Parse("menu", kMenu);
  return t;
}
const Result<Template>& ViewerTemplate() {
  static const Result<Template> t = Template::Parse("viewer", kViewer);
  return t;
}
const Result<Template>& TitleTemplate() {
  static const Result<Template> t = Template::Parse("title", kTitle);
  return t;
}
const Result<Template>& SearchTemplate() {
  static const Result<Template> t = Template::Parse("search", kSearch);
  return t;
}
const Result<Template>& ErrorTemplate() {
  static const Result<Template> t = Template::Parse("error", kError);
  return t;
}

}  // namespace

Result<const Template*> GetViewTemplate(View view) {
  const Result<Template>* built = nullptr;
  switch (view) {
    case View::Menu:
      built = &MenuTemplate();
      break;
    case View::Viewer:
      built = &ViewerTemplate();
      break;

    default:
      return Fail("invalid view");
  }
  if (!*built) return std::unexpected(built->error());
  return &**built;
}

namespace {

// The fixed pages besides menu and viewer; the tests parse them, so a
// failure only fires on a broken build.
const Template& Built(const Result<Template>& built) {
  if (!built) {
    fmt::print(stderr, "{}\n", built.error().message());
    std::abort();
  }
  return *built;
}

}  // namespace

const Template& GetTitleTemplate() { return Built(TitleTemplate()); }
const Template& GetSearchTemplate() { return Built(SearchTemplate()); }

const Template& GetErrorTemplate() {
  const Result<Template>& built = ErrorTemplate();
  // The error page is the fallback for other failures and has none of its
  // own; the tests parse it, so this only fires on a broken build.
  if (!built) {
    fmt::print(stderr, "{}\n", built.error().message());
    std::abort();
  }
  return *built;
}

Status Render(const Template& tmpl, const MenuViewModel& data, std::string& out) {
  return tmpl.Render(data, out);
}
Status Render(const Template& tmpl, const ImageViewModel& data, std::string& out) {
  return tmpl.Render(data, out);
}
Status Render(const Template& tmpl, const ErrorViewModel& data, std::string& out) {
  return tmpl.Render(data, out);
}
Status Render(const Template& tmpl, const TitleViewModel& data, std::string& out) {
  return tmpl.Render(data, out);
}
Status Render(const Template& tmpl, const SearchViewModel& data, std::string& out) {
  return tmpl.Render(data, out);
}
Status Render(const Template& tmpl, const ImageViewModel* data, std::string& out) {
  return tmpl.Render(data, out);
}

}  // namespace inkloom::view
