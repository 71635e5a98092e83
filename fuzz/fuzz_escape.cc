// HTML escaping, URL normalising and content sniffing.
// Checks: escaped HTML holds none of the characters that end text or an
// attribute; a normalised URL holds only the bytes it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/http.h"
#include "view/escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string html;
  inkloom::view::AppendHtmlEscaped(in, html);
  if (html.find_first_of(std::string_view("<>\"'\0", 5)) != std::string::npos) std::abort();

  std::string url;
  inkloom::view::AppendUrlEscaped(in, url);
  for (unsigned char c : url) {
    if (c <= ' ' || c >= 0x7f || c == '<' || c == '>' || c == '"' || c == '\'') std::abort();
  }

  (void)inkloom::web::DetectContentType(in);
  return 0;
}
