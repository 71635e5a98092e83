// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104), for the few digests the
// reader needs itself: the hashes that pin its own inline scripts and styles
// in the pages' Content-Security-Policy, and keys that must not be guessable
// from the public address they name.
//
//   Digest d = Sha256("abc");                 // ba7816bf...
//   Digest k = HmacSha256(secret, address);
//   std::string pin = Base64(d);              // "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="
//
// Pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace inkloom {

using Digest = std::array<uint8_t, 32>;

namespace sha256_detail {

// Compress adds entry i in round i, so both the values and their order are fixed; one changed
// entry changes every digest.
inline constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay between 1 and 31: 0 would shift by 32, which is undefined for a 32-bit value. The
// callers here pass constants from 2 to 25.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Hashes one message per object. Update may be called repeatedly, and where the message is cut
// between calls makes no difference. Finish pads into the same state, so a finished Hasher cannot
// take another message.
class Hasher {
 public:
  void Update(std::string_view data) {
    for (char c : data) {
      block_[fill_++] = static_cast<uint8_t>(c);
      // Compress resets fill_, so between calls fill_ stays below 64 and Finish has room for its
      // 0x80 byte.
      if (fill_ == 64) Compress();
    }
    length_ += data.size();
  }

  Digest Finish() {
    // Padding is written straight into block_, not through Update, so length_ remains the
    // message's own length: 3 bytes give 24 bits.
    const uint64_t bits = length_ * 8;
    block_[fill_++] = 0x80;
    // The length needs the last 8 bytes of a block. A 55-byte message has fill_ 56 after the 0x80
    // and fits; a 56-byte one has 57, so this block is filled with zeros and the length goes into
    // another.
    if (fill_ > 56) {
      while (fill_ < 64) block_[fill_++] = 0;
      Compress();
    }
    while (fill_ < 56) block_[fill_++] = 0;
    for (int i = 7; i >= 0; --i) block_[fill_++] = static_cast<uint8_t>(bits >> (i * 8));
    Compress();
    Digest out{};
    // Each state word goes out high byte first: 0xba7816bf becomes ba, 78, 16, bf.
    for (size_t i = 0; i < 8; ++i)
      for (size_t j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<uint8_t>(h_[i] >> (24 - 8 * j));
    return out;
  }

 private:
  void Compress() {
    uint32_t w[64];
    // Widening each byte to uint32_t first keeps the shift by 24 unsigned; a plain uint8_t would
    // be promoted to int.
    for (size_t i = 0; i < 16; ++i)
      w[i] = uint32_t{block_[i * 4]} << 24 | uint32_t{block_[i * 4 + 1]} << 16 |
             uint32_t{block_[i * 4 + 2]} << 8 | uint32_t{block_[i * 4 + 3]};
    for (size_t i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (size_t i = 0; i < 64; ++i) {
      const uint32_t t1 =
          h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable takes its neighbour's old value, and e needs d before d
      // is overwritten.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
    fill_ = 0;
  }

  uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t block_[64] = {};
  size_t fill_ = 0;
  uint64_t length_ = 0;
};

}  // namespace sha256_detail

[[nodiscard]] inline Digest Sha256(std::string_view data) {
  sha256_detail::Hasher h;
  h.Update(data);
  return h.Finish();
}

// A key over 64 bytes is replaced by its 32-byte digest; a shorter one is filled up with zero
// bytes, and one of exactly 64 is used as it is.
[[nodiscard]] inline Digest HmacSha256(std::string_view key, std::string_view message) {
  std::string block(64, '\0');
  if (key.size() > block.size()) {
    const Digest short_key = Sha256(key);
    std::copy(short_key.begin(), short_key.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::string inner_pad = block, outer_pad = block;
  for (char& c : inner_pad) c = static_cast<char>(c ^ 0x36);
  for (char& c : outer_pad) c = static_cast<char>(c ^ 0x5c);
  sha256_detail::Hasher inner;
  inner.Update(inner_pad);
  inner.Update(message);
  const Digest inner_digest = inner.Finish();
  sha256_detail::Hasher outer;
  outer.Update(outer_pad);
  // The outer hash takes the inner digest as 32 raw bytes, not as hex text.
  outer.Update(std::string_view(reinterpret_cast<const char*>(inner_digest.data()), 32));
  return outer.Finish();
}

// Standard base64 with padding, as the hash sources of a
// Content-Security-Policy spell a digest.
[[nodiscard]] inline std::string Base64(const Digest& d) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Ten rounds turn bytes 0 to 29 into 40 characters and leave i at 30. The bytes ba 78 16 give
  // the indexes 46, 39, 32, 22, which spell "ungW". The tail below relies on the digest being 32
  // bytes long.
  for (; i + 3 <= d.size(); i += 3) {
    const uint32_t v = uint32_t{d[i]} << 16 | uint32_t{d[i + 1]} << 8 | d[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // 32 bytes leave two over: three characters and one "=".
  const uint32_t v = uint32_t{d[i]} << 16 | uint32_t{d[i + 1]} << 8;
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(kAlphabet[(v >> 6) & 63]);
  out.push_back('=');
  return out;
}

}  // namespace inkloom
