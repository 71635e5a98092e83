// A page template: HTML text with insertion points, parsed once and rendered
// any number of times.
//
// Notation (a small subset of Go's text/template):
//   {{.Title}}                       insert a field of the current value
//                                    (a SafeHtml field: as it is, in element text only)
//   {{.Settings.theme.Value}}        fields and map keys, left to right
//   {{range .Images}}...{{end}}      repeat for each element of a list
//   {{if eq .A "dark"}}...{{else}}...{{end}}   byte-exact text comparison
//   {{if .A}}...{{end}}              non-empty text, non-zero number, non-empty list
//   {{/* a note */}}                 dropped
//   {{- ...}} / {{... -}}            trim the white space before / after
//
// At parse time the engine follows the HTML around every insertion point and
// attaches the escaper the place needs: HTML escaping in element text, in the
// title element and in quoted attribute values; URL normalising plus HTML
// escaping in a URL attribute (href, src, ...) after fixed text. Places where
// no safe escaper exists (scripts, style sheets, unquoted values, tag and
// attribute names, the very start of a URL) are parse errors. HTML comments
// and style-sheet comments are removed from the output.
//
// A Template is immutable once parsed; rendering it from many threads at once
// is safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "view/viewmodels.h"

namespace inkloom::view {

// The content of one style or script element of a page.
struct InlineBlock {
  bool script = false;  // a script; else a style sheet
  std::string text;
};

class Template {
 public:
  // Parses `text`; `name` prefixes every error message ("menu: line 3: ...").
  [[nodiscard]] static Result<Template> Parse(std::string name, std::string_view text);

  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;
  ~Template();

  const std::string& name() const;
  // The content of every style and script element of the page, byte for byte
  // as rendered (no insertion may stand there, so it is the same on every
  // render), in page order: what the page's Content-Security-Policy pins by
  // hash.
  const std::vector<InlineBlock>& InlineBlocks() const;

  // Appends the page to `out` as it goes. On an error the output stops where
  // the error was found, and the error is returned; what came before stays in
  // `out`.
  [[nodiscard]] Status Render(const MenuViewModel& data, std::string& out) const;
  [[nodiscard]] Status Render(const ImageViewModel& data, std::string& out) const;
  [[nodiscard]] Status Render(const ErrorViewModel& data, std::string& out) const;
  [[nodiscard]] Status Render(const TitleViewModel& data, std::string& out) const;
  [[nodiscard]] Status Render(const SearchViewModel& data, std::string& out) const;
  [[nodiscard]] Status Render(const AccountViewModel& data, std::string& out) const;
  [[nodiscard]] Status Render(const DownloadsViewModel& data, std::string& out) const;
  // With no view model at all (nullptr): the first field read fails.
  [[nodiscard]] Status Render(const ImageViewModel* data, std::string& out) const;

  struct Impl;

 private:
  explicit Template(std::unique_ptr<const Impl> impl);
  std::unique_ptr<const Impl> impl_;
};

}  // namespace inkloom::view
