// The program's one HTML escaper: the page templates' insertion points, the
// reader's own short pages and the HTTP layer's redirect bodies all use it.
//
//   std::string page = "<p>No title at ";
//   AppendHtmlEscaped(path, page);        // "/a<b" -> "/a&lt;b"
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace inkloom {

// Appends `in` as HTML text: NUL becomes U+FFFD, and " & ' + < > become
// &#34; &amp; &#39; &#43; &lt; &gt;. Every other byte is copied, so UTF-8
// text passes through unchanged. Good for element text, the title element's
// text and quoted attribute values.
void AppendHtmlEscaped(std::string_view in, std::string& out);

// The same, as a new string.
[[nodiscard]] std::string HtmlEscaped(std::string_view in);

}  // namespace inkloom
