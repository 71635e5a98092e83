#include "view/views.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "common/sha256.h"

namespace inkloom::view {

// The page texts, embedded at build time (generated pages.cc).
extern const std::string_view kMenu;
extern const std::string_view kViewer;
extern const std::string_view kError;
extern const std::string_view kTitle;
extern const std::string_view kSearch;
extern const std::string_view kLocal;
extern const std::string_view kAccount;
extern const std::string_view kDownloads;
extern const std::string_view kActivity;
extern const std::string_view kStyle;
extern const std::string_view kResults;

namespace {

// The style sheets pages share, each put in where a page names it.
struct SharedStyle {
  std::string_view mark;
  const std::string_view& css;
};
const SharedStyle kSharedStyles[] = {
    {"{{template \"style\"}}", kStyle},
    {"{{template \"results\"}}", kResults},
};

}  // namespace

Result<Template> ParsePage(std::string name, std::string_view text) {
  std::string page(text);
  for (const auto& [mark, css] : kSharedStyles)
    if (const size_t at = page.find(mark); at != std::string::npos)
      page.replace(at, mark.size(), fmt::format("<style>\n{}  </style>", css));
  return Template::Parse(std::move(name), page);
}

namespace {

// Each page is parsed and checked once, on first use (magic statics make that
// thread-safe), and kept for the life of the process. The page texts are
// fixed, so a parse error is a fault of the build: it is kept too and
// returned to every caller.
const Result<Template>& MenuTemplate() {
  static const Result<Template> t = ParsePage("menu", kMenu);
  return t;
}
const Result<Template>& ViewerTemplate() {
  static const Result<Template> t = ParsePage("viewer", kViewer);
  return t;
}
const Result<Template>& TitleTemplate() {
  static const Result<Template> t = ParsePage("title", kTitle);
  return t;
}
const Result<Template>& SearchTemplate() {
  static const Result<Template> t = ParsePage("search", kSearch);
  return t;
}
const Result<Template>& LocalTemplate() {
  static const Result<Template> t = ParsePage("local", kLocal);
  return t;
}
const Result<Template>& AccountTemplate() {
  static const Result<Template> t = ParsePage("account", kAccount);
  return t;
}
const Result<Template>& DownloadsTemplate() {
  static const Result<Template> t = ParsePage("downloads", kDownloads);
  return t;
}
const Result<Template>& ActivityTemplate() {
  static const Result<Template> t = ParsePage("activity", kActivity);
  return t;
}
const Result<Template>& ErrorTemplate() {
  static const Result<Template> t = ParsePage("error", kError);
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
const Template& GetLocalTemplate() { return Built(LocalTemplate()); }
const Template& GetAccountTemplate() { return Built(AccountTemplate()); }
const Template& GetDownloadsTemplate() { return Built(DownloadsTemplate()); }
const Template& GetActivityTemplate() { return Built(ActivityTemplate()); }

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

const std::string& PageSecurityPolicy() {
  static const std::string policy = [] {
    // Sets: the pages share most of their style sheet, and the header stays
    // the same for every page (one policy, every page's blocks).
    std::set<std::string> scripts, styles;
    for (const Result<Template>* t :
         {&MenuTemplate(), &ViewerTemplate(), &TitleTemplate(), &SearchTemplate(), &LocalTemplate(),
          &ErrorTemplate(), &AccountTemplate(), &DownloadsTemplate(), &ActivityTemplate()}) {
      if (!*t) continue;  // a broken build; its page is never sent
      for (const InlineBlock& b : (*t)->InlineBlocks())
        (b.script ? scripts : styles).insert("'sha256-" + Base64(Sha256(b.text)) + "'");
    }
    auto list = [](const std::set<std::string>& hashes) {
      std::string out;
      for (const auto& h : hashes) out += " " + h;
      return out.empty() ? std::string(" 'none'") : out;
    };
    return "default-src 'none'; script-src" + list(scripts) + "; style-src" + list(styles) +
           "; img-src 'self'; connect-src 'self'; form-action 'self'; base-uri 'none'; "
           "frame-ancestors 'none'";
  }();
  return policy;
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
Status Render(const Template& tmpl, const AccountViewModel& data, std::string& out) {
  return tmpl.Render(data, out);
}
Status Render(const Template& tmpl, const DownloadsViewModel& data, std::string& out) {
  return tmpl.Render(data, out);
}
Status Render(const Template& tmpl, const ImageViewModel* data, std::string& out) {
  return tmpl.Render(data, out);
}

std::string SiteStatusWords(std::string_view status) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"reading", "Reading"}, {"on_hold", "On hold"},       {"plan_to_read", "Plan to read"},
      {"dropped", "Dropped"}, {"re_reading", "Re-reading"}, {"completed", "Completed"},
  };
  for (const auto& [site, words] : kWords)
    if (site == status) return std::string(words);
  return std::string(status);
}

}  // namespace inkloom::view
