// Form parsing: urlencoded bodies, percent escapes, media types and
// multipart bodies, and the request's FormValue over all of them.
// Input: the Content-Type value, a line feed, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/http.h"

namespace web = inkloom::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  std::string_view type = nl == std::string_view::npos ? "" : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);

  // Unescaping never grows the text.
  for (bool plus : {false, true})
    if (auto u = web::Unescape(body, plus); u && u->size() > body.size()) std::abort();

  for (const auto& [k, v] : web::ParseQuery(body))
    if (k.size() + v.size() > body.size()) std::abort();

  if (auto mt = web::ParseMediaType(type)) {
    auto b = mt->second.find("boundary");
    if (b != mt->second.end()) (void)web::ParseMultipart(body, b->second);
  }
  // A boundary taken from the body itself reaches the part parser's deeper paths.
  if (body.starts_with("--")) {
    const size_t eol = body.find("\r\n");
    if (eol != std::string_view::npos && eol > 2)
      (void)web::ParseMultipart(body, body.substr(2, eol - 2));
  }

  web::Request r;
  r.Method = "POST";
  r.Header.Set("Content-Type", type);
  r.Body = std::string(body);
  (void)r.FormValue("title");
  (void)r.FormValue("");
  return 0;
}
