/*
 * Hashes the bytes with OpenSSL's one-shot EVP_Digest, then writes two lower-case hex digits per
 * digest byte, high nibble first, so SHA-256's 32 bytes give 64 characters.
 */
#include "framework/codec/sha256.hpp"

#include <openssl/evp.h>

namespace velmora::fw {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace velmora::fw
