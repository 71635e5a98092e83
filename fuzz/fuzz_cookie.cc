// Cookie parsing: the input is split at line feeds into Cookie headers.
// Checks: the session cookie found by name is one of the cookies listed, and
// no listed cookie has an empty name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/http.h"

namespace web = inkloom::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  web::Request r;
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    r.Header.Add("Cookie", in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  const auto all = r.Cookies();
  bool listed = false;
  auto session = r.GetCookie("session");
  for (const auto& c : all) {
    if (c.Name.empty()) std::abort();
    if (session && c.Name == "session" && c.Value == session->Value) listed = true;
  }
  if (session && !listed) std::abort();
  return 0;
}
