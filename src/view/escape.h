// The escapers that the template engine attaches to insertion points. Pure
// functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/html_escape.h"

namespace inkloom::view {

// The HTML escaper (common/html_escape.h), for element text, the title
// element's text and quoted attribute values.
using inkloom::AppendHtmlEscaped;

// Appends `in` normalised as part of a URL and then HTML-escaped, for URL
// attributes whose value starts with fixed text. Byte by byte: ASCII letters
// and digits, - . _ ~ and ! # $ & * + , / : ; = ? @ [ ] are kept, "%" is
// kept when two hex digits follow, and every other byte is written as %xx in
// lowercase hex. Nothing is dropped, so a leading "/" stays.
void AppendUrlEscaped(std::string_view in, std::string& out);

}  // namespace inkloom::view
