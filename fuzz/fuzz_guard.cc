// The Host and origin checks: the input is split at line feeds into a Host
// value, an Origin value, the three Sec-Fetch-* values and a method.
// Checks: an allowed host is one of the three names; an untrusted request
// never reaches a route that changes state; an Origin of ours passes the
// Host check as well.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/request_guard.h"

namespace web = inkloom::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() < 6) {
    const size_t nl = in.find('\n');
    parts.push_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  parts.resize(6);
  const uint16_t port = size > 0 && data[0] % 2 ? 80 : 8000;
  const std::string_view host = parts[0];
  if (web::HostAllowed(host, port)) {
    std::string lower(host.substr(0, 9));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool known =
        lower == "localhost" || host.starts_with("127.0.0.1") || host.starts_with("[::1]");
    if (!known) std::abort();
  }
  if (web::OriginIsOurs(parts[1], port) && !web::HostAllowed(parts[1].substr(7), port))
    std::abort();
  for (auto guard : {web::RouteGuard::kRead, web::RouteGuard::kChangesState, web::RouteGuard::kOpen}) {
    const web::OriginFacts facts{parts[5], parts[2], parts[3], parts[4], parts[1], port, guard};
    const auto verdict = web::JudgeOrigin(facts);
    const bool trusted = parts[2].empty()
                             ? parts[1].empty() || web::OriginIsOurs(parts[1], port)
                             : parts[2] == "same-origin" || parts[2] == "none";
    if (!trusted && guard == web::RouteGuard::kChangesState &&
        verdict != web::OriginVerdict::kRefuse)
      std::abort();
    if (!trusted && verdict == web::OriginVerdict::kAllow && guard != web::RouteGuard::kRead)
      std::abort();
    if (verdict == web::OriginVerdict::kConfirm && guard != web::RouteGuard::kOpen) std::abort();
  }
  return 0;
}
