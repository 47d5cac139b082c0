// Semantic versions and minisign signatures of updates.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "framework/codec/base64.hpp"
#include "framework/codec/debug.hpp"
#include "framework/plugins/updater.hpp"

namespace velmora::fw::plugins::updater {
namespace {

// True only for a non-empty run of ASCII digits, so an empty identifier never counts as numeric.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts a non-empty string of ASCII letters, digits and '-', the character set allowed in
// pre-release and build identifiers.
bool ident_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Always returns at least one element: an empty input gives one empty string, and "a..b" gives
// "a", "", "b". That lets callers reject empty identifiers or lines instead of silently skipping
// them.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? s.npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// Rejects anything but plain decimal digits and numbers with a leading zero ("0" alone is
// allowed). `text` is the whole version, quoted in the error.
Result<std::uint64_t> parse_number(std::string_view s, std::string_view what,
                                   std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Error(fmt::format("invalid semantic version {}: {} {}", debug_quote(text), what, why));
  };
  if (!all_digits(s)) return bad("is not a number");
  if (s.size() > 1 && s[0] == '0') return bad("has a leading zero");
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying so v * 10 + d can never exceed UINT64_MAX. For example, with v =
    // 1844674407370955161 and d = 6, the limit (UINT64_MAX - 6) / 10 equals v, so the value fits;
    // d = 6 with a larger v would fail.
    if (v > (UINT64_MAX - d) / 10) return bad("is too large");
    v = v * 10 + d;
  }
  return v;
}

// Numeric identifiers compare by value (then by length for leading zeros), and
// order before alphanumeric ones, which compare as ASCII text.
std::strong_ordering compare_ident(const std::string& a, const std::string& b) {
  // Digit-only identifiers are compared without converting them to integers, so arbitrarily long
  // numbers cannot overflow.
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    auto strip = [](const std::string& s) {
      std::size_t i = s.find_first_not_of('0');
      // An all-zero string strips to empty, so "0" and "00" tie on value and are then ordered by
      // their full length.
      return i == std::string::npos ? std::string_view() : std::string_view(s).substr(i);
    };
    std::string_view sa = strip(a), sb = strip(b);
    // After stripping leading zeros, a shorter digit string is a smaller number: "9" sorts before
    // "10". Equal lengths then compare character by character.
    if (auto c = sa.size() <=> sb.size(); c != 0) return c;
    if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
    return a.size() <=> b.size();
  }
  // When one identifier is numeric and the other is not, the numeric one sorts first: "1" <
  // "alpha".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_list(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b) {
  // Compares the shared prefix element by element; if that ties, the shorter list sorts first, so
  // ["alpha"] < ["alpha", "1"], and two empty lists are equal.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_ident(a[i], b[i]); c != 0) return c;
  return a.size() <=> b.size();
}

std::string hex_key_id(const std::array<std::uint8_t, 8>& id) {
  // minisign shows the id as a little-endian number.
  std::string out;
  // Walks the bytes from index 7 down to 0, so id[7] is printed as the first two hex digits.
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[static_cast<std::size_t>(i)]);
  return out;
}

// The lines of a minisign file, without line ends; trailing empty lines dropped.
std::vector<std::string> file_lines(std::string_view text) {
  // Strips a trailing '\r' from each line so CRLF files parse the same as LF files.
  std::vector<std::string> lines = split(text, '\n');
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// libsodium is initialised only once per process. The result of that first call is kept, so a
// failed initialisation is reported again on every later call rather than retried.
Status ensure_sodium() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] { rc = sodium_init(); });
  if (rc < 0) return Error("failed to initialise libsodium");
  return {};
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

// Cuts the build part at the first '+' before looking for '-'. A hyphen inside build metadata
// therefore stays in the build. For example, "1.2.3-rc.1+b-7" gives pre ["rc", "1"] and build
// ["b-7"].
Result<SemVer> SemVer::parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Error(fmt::format("invalid semantic version {}: {}", debug_quote(text), why));
  };
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != rest.npos) {
    v.build = split(rest.substr(plus + 1), '.');
    for (const auto& id : v.build)
      if (!ident_chars(id)) return bad("empty or invalid build identifier");
    rest = rest.substr(0, plus);
  }
  // Only the first '-' splits: "1.0.0-x-y" has the single pre-release identifier "x-y".
  if (auto dash = rest.find('-'); dash != rest.npos) {
    v.pre = split(rest.substr(dash + 1), '.');
    for (const auto& id : v.pre) {
      if (!ident_chars(id)) return bad("empty or invalid pre-release identifier");
      // Leading zeros are rejected only in numeric pre-release identifiers. A build identifier
      // such as "007" passes.
      if (all_digits(id) && id.size() > 1 && id[0] == '0')
        return bad("pre-release number has a leading zero");
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return bad("expected major.minor.patch");
  auto major = parse_number(core[0], "major version", text);
  if (!major) return major.error();
  auto minor = parse_number(core[1], "minor version", text);
  if (!minor) return minor.error();
  auto patch = parse_number(core[2], "patch version", text);
  if (!patch) return patch.error();
  // The numbers are stored only after all three have parsed, and any failure returns first.
  v.major = *major, v.minor = *minor, v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  // Joins identifiers back with '.', so a successful parse followed by to_string reproduces the
  // input text.
  if (!pre.empty()) out += "-" + fmt::format("{}", fmt::join(pre, "."));
  if (!build.empty()) out += "+" + fmt::format("{}", fmt::join(build, "."));
  return out;
}

// Build identifiers are compared last, so two versions differing only in build metadata do not
// compare equal.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release orders before its release.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Reached only when both versions have a pre-release or neither does. Two empty lists compare
  // equal, and the build decides.
  if (auto c = compare_list(a.pre, b.pre); c != 0) return c;
  return compare_list(a.build, b.build);
}

// An optional "untrusted comment:" line may come before the single key line. The decoded key is 42
// bytes: a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 public key.
Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  auto lines = file_lines(text);
  if (!lines.empty() && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return Error("invalid minisign public key: expected one key line");
  auto raw = base64::decode(lines[0]);
  if (!raw) return Error(fmt::format("invalid minisign public key: {}", raw.error()));
  if (raw->size() != 42) return Error("invalid minisign public key: wrong length");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return Error("invalid minisign public key: unsupported signature algorithm");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// The layout is: untrusted comment, Base64 signature, trusted comment, Base64 global signature.
// The decoded signature is 74 bytes: a 2-byte tag, an 8-byte key id and a 64-byte signature.
Result<MinisignSignature> parse_signature(std::string_view text) {
  auto lines = file_lines(text);
  if (lines.size() != 4) return Error("invalid minisign signature: expected four lines");
  if (!lines[0].starts_with(kUntrusted))
    return Error("invalid minisign signature: missing untrusted comment");
  if (!lines[2].starts_with(kTrusted))
    return Error("invalid minisign signature: missing trusted comment");
  auto raw = base64::decode(lines[1]);
  if (!raw) return Error(fmt::format("invalid minisign signature: {}", raw.error()));
  if (raw->size() != 74) return Error("invalid minisign signature: wrong length");
  MinisignSignature sig;
  // "Ed" means the signature covers the data itself. "ED" means it covers a hash of the data (see
  // verify).
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    sig.prehashed = false;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    sig.prehashed = true;
  else
    return Error("invalid minisign signature: unsupported signature algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Keeps the comment text without its "trusted comment: " prefix, because that text alone is what
  // the global signature covers.
  sig.trusted_comment = lines[2].substr(kTrusted.size());
  auto global = base64::decode(lines[3]);
  if (!global) return Error(fmt::format("invalid minisign signature: {}", global.error()));
  if (global->size() != 64)
    return Error("invalid minisign signature: wrong global signature length");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

// Rejects a key id mismatch before any cryptography runs. It then checks the data signature and
// finally the global signature, which ties the trusted comment to this signature.
Status verify(const MinisignPublicKey& key, const MinisignSignature& sig,
              std::span<const std::uint8_t> data) {
  if (auto st = ensure_sodium(); !st) return st;
  if (key.key_id != sig.key_id)
    return Error(
        fmt::format("the update was signed with key {} but the configured public key is key {}",
                    hex_key_id(sig.key_id), hex_key_id(key.key_id)));
  int rc;
  if (sig.prehashed) {
    // Hashes with crypto_generichash using its largest output size, crypto_generichash_BYTES_MAX,
    // and no key.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    rc =
        crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    rc =
        crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return Error("Signature verification failed");
  // The message for the global signature is the 64 signature bytes followed by the trusted comment
  // bytes.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return Error("Signature verification failed: the trusted comment was altered");
  return {};
}

// Both arguments are Base64 of whole minisign files, so each is decoded once here and then parsed
// as text. The signature lines inside are Base64 again.
Status verify_update(std::string_view pubkey_base64, std::string_view signature_base64,
                     std::span<const std::uint8_t> data, std::string_view announced_version) {
  auto key_text = base64::decode(pubkey_base64);
  if (!key_text)
    return Error(fmt::format("the updater public key is not valid Base64: {}", key_text.error()));
  auto key = parse_public_key(
      std::string_view(reinterpret_cast<const char*>(key_text->data()), key_text->size()));
  if (!key) return key.error();

  auto sig_text = base64::decode(signature_base64);
  if (!sig_text)
    return Error(fmt::format(
        "the update signature {} is not valid Base64: it must be the Base64 of the contents of "
        "the signature file, not a path or the file's text",
        signature_base64));
  auto sig = parse_signature(
      std::string_view(reinterpret_cast<const char*>(sig_text->data()), sig_text->size()));
  if (!sig) return sig.error();
  if (auto st = verify(*key, *sig, data); !st) return st;

  // Fields in the trusted comment are tab-separated. If no field starts with "version:", no
  // version check is made and the call succeeds.
  for (const auto& field : split(sig->trusted_comment, '\t')) {
    if (!field.starts_with("version:")) continue;
    std::string_view signed_value = std::string_view(field).substr(8);
    // Removes every leading 'v', so "vv1.0.0" and "1.0.0" become the same text.
    auto strip_v = [](std::string_view s) {
      while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
      return s;
    };
    std::string_view a = strip_v(signed_value), b = strip_v(announced_version);
    auto va = SemVer::parse(a), vb = SemVer::parse(b);
    // If both sides parse as semantic versions, they are compared as versions. Otherwise the
    // stripped texts must match exactly.
    bool same = (va && vb) ? (*va == *vb) : (a == b);
    if (!same)
      return Error(fmt::format(
          "The update was signed for version {} but the update endpoint announced version {}. "
          "The endpoint response may have been tampered with to force installing a different "
          "release.",
          signed_value, announced_version));
    // Only the first "version:" field is checked.
    break;
  }
  return {};
}

}  // namespace velmora::fw::plugins::updater
