/*
 * Classifies the sender of an IPC request by comparing its Origin header with the serialized
 * origin of the web view's address. It also compares the request's page-key header with the
 * bridge's key, and makes those keys from getrandom. The key comparison visits every byte, so its
 * running time does not depend on where two equal-length keys first differ.
 */
#include "framework/ipc/caller.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "framework/ipc/pattern.hpp"
#include "framework/runtime/panic.hpp"

namespace velmora::fw {

namespace {

// Compares without stopping at the first difference.
bool same_key(std::string_view a, std::string_view b) {
  // Only a difference in length ends the comparison early.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // ORing the XOR of each byte pair leaves a nonzero bit if any pair differs.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::optional<std::string> serialized_origin(std::string_view url) {
  auto u = Url::parse(url);
  if (!u || !u->has_authority || u->host.empty()) return std::nullopt;
  std::string out = u->scheme + "://" + u->host;
  if (!u->port.empty()) out += ":" + u->port;
  return out;
}

CallerKind classify_caller(std::string_view page_url, const std::string* origin,
                           const std::string* key, std::string_view page_key) {
  // A request with no Origin header is always Foreign, whatever key it sent.
  if (!origin) return CallerKind::Foreign;
  auto page = serialized_origin(page_url);
  if (!page || *page != *origin) return CallerKind::Foreign;
  // The origin matched, so a missing, wrong or empty page key demotes the caller to PageOrigin
  // rather than Foreign.
  if (page_key.empty() || !key || !same_key(*key, page_key)) return CallerKind::PageOrigin;
  return CallerKind::Page;
}

std::string new_page_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so it loops. EINTR is retried, and any other
  // failure or a zero return panics.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) panic(fmt::format("reading random bytes for a page key: {}", std::strerror(errno)));
    got += std::size_t(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lowercase hex digits, high nibble first: 0xA7 gives "a7", so 16 bytes
  // give 32 characters.
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace velmora::fw
