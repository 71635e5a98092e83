// The sites' descriptions are Markdown ("**bold**", "[a link](…)", "___"):
// shown as HTML that can do no harm. CommonMark (libcmark) with raw HTML
// off: HTML in the text is left out, links stay links only to http and
// https addresses (any other becomes its text), images become their
// alternative text, and everything else is escaped as cmark writes it.
//
//   model.DescriptionHtml = view::MarkdownToSafeHtml(listing.description);
//
// Pure function; safe from any thread.
#pragma once

#include <string_view>

#include "view/viewmodels.h"

namespace inkloom::view {

[[nodiscard]] SafeHtml MarkdownToSafeHtml(std::string_view markdown);

}  // namespace inkloom::view
