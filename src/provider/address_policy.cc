/*
 * Sorts addresses and host names into loopback, local and public, and refuses the destinations a
 * site's policy does not allow. SitePolicy derives the policy from a site's own origins;
 * CheckDestination then weighs it against the kind of the host and the ports this process has
 * registered as its own. Names are judged by their spelling, with no lookup. The registered ports
 * are shared by the whole process under one mutex. ProxyFor separately picks a proxy from the
 * environment.
 */
#include "provider/address_policy.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/core.h>

namespace inkloom::provider {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which bytes above 0x7f can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

AddressKind KindOfV4(uint32_t a) {  // host byte order
  const auto in = [a](uint32_t net, int bits) {
    return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits));
  };
  if (in(0x7f000000, 8) || in(0x00000000, 8)) return AddressKind::kLoopback;
  if (in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) ||  // private
      in(0xa9fe0000, 16) ||                                             // link-local
      in(0x64400000, 10) ||                                             // shared (CGNAT)
      in(0xc0000000, 24) || in(0xc6120000, 15) ||                       // IETF, benchmarking
      in(0xe0000000, 4) || in(0xf0000000, 4))                           // multicast, reserved
    return AddressKind::kLocal;
  return AddressKind::kPublic;
}

uint32_t V4At(const unsigned char* b) {
  // Reads network order on any machine: bytes 10, 0, 0, 1 give 0x0a000001. Widening to uint32_t
  // first keeps a high first byte from overflowing int.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Takes 16 bytes in network order. The forms that carry an IPv4 address are handled first and
// judged by that address, so a private one is not taken for public because of its IPv6 wrapping.
AddressKind KindOfV6(const unsigned char* b) {
  static constexpr unsigned char kZero[16] = {};
  const bool first10_zero = std::memcmp(b, kZero, 10) == 0;
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible): the IPv4 address decides.
  if (first10_zero && b[10] == 0xff && b[11] == 0xff) return KindOfV4(V4At(b + 12));
  if (first10_zero && b[10] == 0 && b[11] == 0) {
    if (std::memcmp(b + 12, kZero, 3) == 0 && (b[15] == 0 || b[15] == 1))
      return AddressKind::kLoopback;  // :: and ::1
    return KindOfV4(V4At(b + 12));
  }
  // 64:ff9b::/96 (NAT64) and 2002::/16 (6to4) carry an IPv4 address.
  static constexpr unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b};
  // The initialiser leaves the other eight bytes zero, so all 96 bits of the prefix are compared.
  if (std::memcmp(b, kNat64, 12) == 0) return KindOfV4(V4At(b + 12));
  if (b[0] == 0x20 && b[1] == 0x02) return KindOfV4(V4At(b + 2));
  // The mask ignores the lowest bit, so both fc and fd match.
  if ((b[0] & 0xfe) == 0xfc) return AddressKind::kLocal;                  // unique local
  // Only the top two bits of the second byte count, so fe80 to febf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressKind::kLocal;  // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return AddressKind::kLocal;  // site-local
  if (b[0] == 0xff) return AddressKind::kLocal;                           // multicast
  return AddressKind::kPublic;
}

std::string_view KindText(AddressKind k) {
  switch (k) {
    case AddressKind::kLoopback:
      return "a loopback address";
    case AddressKind::kLocal:
      return "a private or link-local address";
    case AddressKind::kPublic:
      break;
  }
  return "a public address";
}

std::mutex own_ports_mu;
// A multiset, because two tokens may hold the same port at once and the end of one must not drop
// the other's.
std::multiset<uint16_t> own_ports;  // guarded by own_ports_mu

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty look the same, so ProxyFor goes on to the next variable in both cases.
  return v ? v : "";
}

// One no_proxy entry against a host (lower case, no brackets).
bool NoProxyMatches(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    in_addr net{}, addr{};
    int bits = 0;
    const std::string net_text(entry.substr(0, slash));
    const std::string_view bits_text = entry.substr(slash + 1);
    auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
    // The whole text after the slash must be a number from 0 to 32: "8x" stops early and "33" is
    // too large, and neither matches anything.
    if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits < 0 || bits > 32)
      return false;
    if (inet_pton(AF_INET, net_text.c_str(), &net) != 1) return false;
    // A range covers hosts written as IPv4 addresses; a name is not looked up and does not match.
    if (inet_pton(AF_INET, std::string(host).c_str(), &addr) != 1) return false;
    // Every IPv4 host matches, and the shift by 32 below, which is undefined, is avoided.
    if (bits == 0) return true;
    const uint32_t mask = ~uint32_t{0} << (32 - bits);
    return (ntohl(net.s_addr) & mask) == (ntohl(addr.s_addr) & mask);
  }
  while (entry.starts_with('.')) entry.remove_prefix(1);
  while (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
  // Happens for the gap between a comma and the space after it, or an entry of dots alone.
  if (entry.empty()) return false;
  if (host == entry) return true;
  // The character before the suffix must be a dot: "example.org" covers "api.example.org" but not
  // "myexample.org".
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

// Cuts each origin down to its host by dropping the scheme, the path, any user part and the port,
// in that order.
std::shared_ptr<const AddressPolicy> SitePolicy(std::initializer_list<std::string_view> origins) {
  auto policy = std::make_shared<AddressPolicy>();
  for (std::string_view origin : origins) {
    std::string_view rest = origin;
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos)
      rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view host = rest;
    // The colons inside a bracketed IPv6 address are not a port separator. KindOfAddress takes the
    // brackets off later.
    if (rest.starts_with('[')) {
      host = rest.substr(0, rest.find(']') + 1);
    } else if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
    }
    // One origin that is not public is enough to allow local destinations for the whole site.
    if (KindOfHost(host) != AddressKind::kPublic) policy->allow_local = true;
  }
  return policy;
}

std::optional<AddressKind> KindOfAddress(std::string_view ip) {
  if (ip.starts_with('[') && ip.ends_with(']')) ip = ip.substr(1, ip.size() - 2);
  // A zone ("fe80::1%eth0") does not change the kind.
  ip = ip.substr(0, ip.find('%'));
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(ip);
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return KindOfV4(V4At(b));
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) return KindOfV6(b);
  return std::nullopt;
}

AddressKind KindOfHost(std::string_view host) {
  // Address literals are settled first, so the rules for names below never see them.
  if (auto kind = KindOfAddress(host)) return *kind;
  std::string name = Lower(host);
  while (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return AddressKind::kLoopback;
  // A name without a dot, such as "nas", belongs to the local network. An empty one is classed as
  // local too, so it is refused unless the policy allows local hosts.
  if (name.empty() || name.find('.') == std::string::npos) return AddressKind::kLocal;
  for (std::string_view suffix : {".local", ".lan", ".internal", ".home.arpa", ".intranet"})
    if (name.ends_with(suffix)) return AddressKind::kLocal;
  return AddressKind::kPublic;
}

Status CheckDestination(const AddressPolicy& policy, std::string_view host, uint16_t port) {
  const AddressKind kind = KindOfHost(host);
  // Comes before allow_local is looked at, so even a site that itself runs on this machine cannot
  // lead to the reader's own port.
  if (kind == AddressKind::kLoopback && IsOwnPort(port))
    return Fail(fmt::format("refused: {}:{} is the reader itself", host, port));
  if (kind != AddressKind::kPublic && !policy.allow_local)
    return Fail(fmt::format("refused: {} is {} and the site is not", host, KindText(kind)));
  return {};
}

OwnPortToken::OwnPortToken(uint16_t port) : port_(port) {
  std::lock_guard lock(own_ports_mu);
  own_ports.insert(port);
}

OwnPortToken::~OwnPortToken() {
  std::lock_guard lock(own_ports_mu);
  // Erasing by iterator takes out one entry; erasing by value would also drop those of other
  // tokens for the same port.
  if (auto it = own_ports.find(port_); it != own_ports.end()) own_ports.erase(it);
}

bool IsOwnPort(uint16_t port) {
  std::lock_guard lock(own_ports_mu);
  return own_ports.contains(port);
}

std::string TypedHost(std::string_view typed) {
  while (!typed.empty() && std::isspace(static_cast<unsigned char>(typed.front())))
    typed.remove_prefix(1);
  if (auto scheme = typed.find("://"); scheme != std::string_view::npos)
    typed.remove_prefix(scheme + 3);
  else if (typed.starts_with("//"))
    typed.remove_prefix(2);
  // With the steps below, "Example.org:8080/x" comes out as "example.org".
  std::string host = Lower(typed.substr(0, typed.find_first_of("/?#")));
  if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  // A host needs a dot, so "localhost" gives an empty result, and so does a bracketed IPv6
  // address, which the colon cut has left without one.
  if (host.find('.') == std::string::npos) return {};
  return host;
}

std::string ProxyFor(std::string_view scheme, std::string_view host) {
  std::string proxy;
  if (scheme == "http") {
    // The upper-case name is not read for http, as in curl: under CGI, HTTP_PROXY can be filled
    // from a request's Proxy header.
    proxy = Getenv("http_proxy");
  } else if (scheme == "https") {
    proxy = Getenv("https_proxy");
    if (proxy.empty()) proxy = Getenv("HTTPS_PROXY");
  }
  // The fallback for both schemes, and the one source for any other scheme.
  if (proxy.empty()) proxy = Getenv("all_proxy");
  if (proxy.empty()) proxy = Getenv("ALL_PROXY");
  if (proxy.empty()) return {};
  std::string no_proxy = Getenv("no_proxy");
  if (no_proxy.empty()) no_proxy = Getenv("NO_PROXY");
  std::string name = Lower(host);
  // Brings the host to the form NoProxyMatches expects: lower case, without brackets or trailing
  // dots.
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  while (name.ends_with('.')) name.pop_back();
  std::string_view list = no_proxy;
  while (!list.empty()) {
    // Commas and spaces both separate, so "a, b" also yields an empty entry, which matches no host
    // name.
    const size_t sep = list.find_first_of(", ");
    std::string entry = Lower(list.substr(0, sep));
    if (NoProxyMatches(entry, name)) return {};
    // Needed to end the loop: npos + 1 wraps to 0, so nothing would be removed and the last entry
    // would come round forever.
    if (sep == std::string_view::npos) break;
    list.remove_prefix(sep + 1);
  }
  return proxy;
}

}  // namespace inkloom::provider
