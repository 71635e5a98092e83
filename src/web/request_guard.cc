/*
 * Decides whether a request's Host and Origin name this server on its loopback names, and what to
 * do with requests coming from elsewhere. JudgeOrigin first settles whether the source is trusted,
 * falling back on OriginIsOurs, which strips the scheme and lets HostAllowed judge the rest. Only
 * an untrusted request reaches the route's guard. The functions share no state, so call order is
 * free.
 */
#include "web/request_guard.h"

#include <array>
#include <charconv>
#include <string>

namespace inkloom::web {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Without a port the host passes only when `port` is 80, so for 8080 "LOCALHOST:8080" passes and
// "localhost" does not.
bool HostAllowed(std::string_view host, uint16_t port) {
  std::string_view name = host;
  std::string_view port_text;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the name, to match "[::1]" below.
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      port_text = rest.substr(1);
      if (port_text.empty()) return false;
    }
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
    // A bare trailing colon must fail here, since an empty port_text later means no port was
    // given.
    if (port_text.empty()) return false;
  }
  static constexpr std::array<std::string_view, 3> kNames = {"localhost", "127.0.0.1", "[::1]"};
  bool known = false;
  for (auto n : kNames) known = known || EqualsIgnoreCase(name, n);
  if (!known) return false;
  if (port_text.empty()) return port == 80;
  // The port as the browser writes it: decimal, no sign, no leading zeros.
  if (port_text.size() > 5 || port_text.front() == '0') return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  // Comparing unbounded by 16 bits keeps 65616 from wrapping to 80; the end check rejects "80a".
  return ec == std::errc() && end == port_text.data() + port_text.size() && value == port;
}

bool OriginIsOurs(std::string_view origin, uint16_t port) {
  static constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() ||
      !EqualsIgnoreCase(origin.substr(0, kScheme.size()), kScheme))
    return false;
  // A trailing slash or path fails in HostAllowed, as part of the name or port.
  return HostAllowed(origin.substr(kScheme.size()), port);
}

OriginVerdict JudgeOrigin(const OriginFacts& f) {
  bool trusted;
  if (!f.sec_fetch_site.empty()) {
    // When present, this header outranks Origin; "same-site" is untrusted too.
    trusted = f.sec_fetch_site == "same-origin" || f.sec_fetch_site == "none";
  } else if (!f.origin.empty()) {
    trusted = OriginIsOurs(f.origin, f.port);
  } else {
    trusted = true;  // no browser sent this
  }
  if (trusted) return OriginVerdict::kAllow;

  // Without Fetch Metadata a request that carries an Origin is a form post or
  // a script's fetch, never a plain link: not a navigation.
  const bool get = f.method == "GET" || f.method == "HEAD";
  // A frame's navigation, with dest "iframe", does not count.
  const bool navigation = get && f.sec_fetch_mode == "navigate" &&
                          (f.sec_fetch_dest.empty() || f.sec_fetch_dest == "document");
  switch (f.guard) {
    case RouteGuard::kRead:
      return navigation ? OriginVerdict::kAllow : OriginVerdict::kRefuse;
    case RouteGuard::kOpen:
      return navigation ? OriginVerdict::kConfirm : OriginVerdict::kRefuse;
    case RouteGuard::kAsksSite:
      return navigation ? OriginVerdict::kContinue : OriginVerdict::kRefuse;
    case RouteGuard::kImage:
    case RouteGuard::kChangesState:
      return OriginVerdict::kRefuse;
  }
  return OriginVerdict::kRefuse;
}

}  // namespace inkloom::web
