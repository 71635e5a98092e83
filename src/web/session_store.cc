/*
 * Makes session tokens by filling a buffer from the kernel's random source and encoding it six
 * bits at a time.
 */
#include "web/session_store.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace inkloom::web {

Result<std::string> NewSessionToken() {
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    // A call may deliver fewer bytes than asked, so the next one continues at `got`.
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  // base64url: letters, digits, "-" and "_", all allowed in a cookie value unquoted.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int nbits = 0;
  for (unsigned char c : raw) {
    bits = (bits << 8) | c;
    nbits += 8;
    while (nbits >= 6) {
      nbits -= 6;
      out.push_back(kAlphabet[(bits >> nbits) & 63]);
    }
  }
  // 256 bits make 42 characters and leave 4 bits, padded with two zero bits into a 43rd.
  if (nbits > 0) out.push_back(kAlphabet[(bits << (6 - nbits)) & 63]);
  return out;
}

}  // namespace inkloom::web
