// The minisign public-key and signature readers and the update check.
//
// Even first byte: three pieces of the input are read as a key file, a
// signature file and signed data. What reads is written back in its file form
// and reads the same; every refusal is plain text; verification never fails
// the process.
//
// Odd first byte: the input gives a key id, a trusted comment, the signing
// mode and the data; the harness signs the data with a fixed Ed25519 key, and
// the readers and the verifier must accept exactly that signature, refuse it
// for other data, another comment or another key id, and compare the signed
// version with the announced one.
#include <sodium.h>

#include <array>
#include <string>

#include "fmt/format.h"
#include "framework/codec/base64.hpp"
#include "framework/plugins/updater.hpp"
#include "fuzz/support.hpp"

using namespace velmora;
using namespace velmora::fw::plugins::updater;
using velmora::fuzz::require;

namespace {

std::string b64(std::span<const std::uint8_t> bytes) { return fw::base64::encode(bytes); }

template <std::size_t N>
std::string joined(std::string_view head, const std::array<std::uint8_t, 8>& id,
                   const std::array<std::uint8_t, N>& tail) {
  std::vector<std::uint8_t> raw(head.begin(), head.end());
  raw.insert(raw.end(), id.begin(), id.end());
  raw.insert(raw.end(), tail.begin(), tail.end());
  return b64(raw);
}

std::string key_file(const MinisignPublicKey& key) {
  return "untrusted comment: minisign public key\n" + joined("Ed", key.key_id, key.key) + "\n";
}

// Lines end in CR LF, so that a trusted comment ending in CR keeps it.
std::string signature_file(const MinisignSignature& sig) {
  return "untrusted comment: signature\r\n" +
         joined(sig.prehashed ? "ED" : "Ed", sig.key_id, sig.signature) +
         "\r\ntrusted comment: " + sig.trusted_comment + "\r\n" + b64(sig.global_signature) +
         "\r\n";
}

bool same(const MinisignSignature& a, const MinisignSignature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

void plain_text(const fw::Status& st, std::string_view what) {
  if (!st) require(fuzz::valid_utf8(st.error().message()), what, st.error().message());
}

void read_files(fuzz::Input& in) {
  const std::string_view key_text = fuzz::text(in.piece(512));
  const std::string_view sig_text = fuzz::text(in.piece(1024));
  const auto signed_data = in.rest();

  auto key = parse_public_key(key_text);
  if (key) {
    auto again = parse_public_key(key_file(*key));
    require(again.ok() && again->key_id == key->key_id && again->key == key->key,
            "a key written as a file reads back the same");
  } else {
    require(key.error().message().starts_with("invalid minisign public key: ") &&
                fuzz::valid_utf8(key.error().message()),
            "a key refusal is plain text", key.error().message());
  }

  auto sig = parse_signature(sig_text);
  if (sig) {
    auto again = parse_signature(signature_file(*sig));
    require(again.ok() && same(*again, *sig), "a signature written as a file reads back the same");
  } else {
    require(sig.error().message().starts_with("invalid minisign signature: ") &&
                fuzz::valid_utf8(sig.error().message()),
            "a signature refusal is plain text", sig.error().message());
  }

  if (key && sig) plain_text(verify(*key, *sig, signed_data), "a verification failure is text");
  plain_text(
      verify_update(b64(fuzz::bytes(key_text)), b64(fuzz::bytes(sig_text)), signed_data, "1.0.0"),
      "an update check failure is text");
}

struct Signer {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  Signer() {
    require(sodium_init() >= 0, "libsodium initialises");
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(i * 7 + 1);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  }
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> out{};
    crypto_sign_detached(out.data(), nullptr, message.data(), message.size(), secret_key.data());
    return out;
  }
};

void sign_and_check(fuzz::Input& in) {
  static const Signer signer;
  const bool prehashed = in.u8() & 1;
  MinisignPublicKey key;
  auto id = in.bytes(8);
  std::copy(id.begin(), id.end(), key.key_id.begin());
  key.key = signer.public_key;
  std::string comment(fuzz::text(in.piece(256)));
  std::erase(comment, '\n');
  const std::string announced(fuzz::text(in.piece(32)));
  const auto data = in.rest();

  MinisignSignature made;
  made.prehashed = prehashed;
  made.key_id = key.key_id;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    made.signature = signer.sign(hash);
  } else {
    made.signature = signer.sign(data);
  }
  made.trusted_comment = comment;
  std::vector<std::uint8_t> global(made.signature.begin(), made.signature.end());
  global.insert(global.end(), comment.begin(), comment.end());
  made.global_signature = signer.sign(global);

  const std::string keys = key_file(key), sigs = signature_file(made);
  auto read_key = parse_public_key(keys);
  auto read_sig = parse_signature(sigs);
  require(read_key.ok() && read_sig.ok(), "the written key and signature read");
  require(same(*read_sig, made), "the signature reads as it was written");
  auto st = verify(*read_key, *read_sig, data);
  require(st.ok(), "a true signature verifies", st.ok() ? "" : st.error().message());

  std::vector<std::uint8_t> other(data.begin(), data.end());
  if (other.empty())
    other.push_back(0);
  else
    other[other.size() / 2] ^= 0x01;
  st = verify(*read_key, *read_sig, other);
  require(!st && st.error().message() == "Signature verification failed",
          "a signature does not cover other data");

  MinisignSignature altered = *read_sig;
  altered.trusted_comment += "!";
  st = verify(*read_key, altered, data);
  require(!st && st.error().message() ==
                     "Signature verification failed: the trusted comment was altered",
          "the global signature covers the trusted comment");

  MinisignPublicKey stranger = *read_key;
  stranger.key_id[0] ^= 0x80;
  st = verify(stranger, *read_sig, data);
  require(!st && st.error().message().starts_with("the update was signed with key "),
          "a signature names the key it needs");

  // The update check over the Base64 of both files.
  st = verify_update(b64(fuzz::bytes(keys)), b64(fuzz::bytes(sigs)), data, announced);
  bool names_version = false;
  for (std::size_t at = 0; at <= comment.size();) {
    std::size_t tab = comment.find('\t', at);
    if (tab == std::string::npos) tab = comment.size();
    if (std::string_view(comment).substr(at, tab - at).starts_with("version:")) {
      names_version = true;
      break;
    }
    at = tab + 1;
  }
  if (!names_version)
    require(st.ok(), "an update without a signed version passes the check",
            st.ok() ? "" : st.error().message());
  else if (!st)
    require(st.error().message().starts_with("The update was signed for version "),
            "an update check fails only on the version", st.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if (in.u8() & 1)
    sign_and_check(in);
  else
    read_files(in);
  return 0;
}
