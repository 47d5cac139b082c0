// The updater plugin: checks an update endpoint for a newer release, downloads
// it, verifies its minisign signature and replaces the installed program folder.
// Commands: plugin:updater|check, download, install, download_and_install.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app/app.hpp"
#include "framework/runtime/error.hpp"

namespace velmora::fw::plugins {

// Target of the updater's log records; the log plugin switches this path off.
inline constexpr std::string_view kUpdaterLogTarget = "velmora_framework::plugins::updater";
// The updater component's own version, named in the User-Agent of its requests.
inline constexpr std::string_view kUpdaterVersion = "1.0.0";

namespace updater {

// A semantic version (semver.org 2.0.0) with its precedence order; build
// metadata orders last, an empty one before any other.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// A minisign public key: "Ed", key id, Ed25519 key.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A minisign signature file.
struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the text of a public-key file (comment line, then key line), or the key line alone.
Result<MinisignPublicKey> parse_public_key(std::string_view text);
// Reads the text of a signature file (four lines).
Result<MinisignSignature> parse_signature(std::string_view text);
// Checks the signature over `data` and the global signature over the trusted comment.
Status verify(const MinisignPublicKey& key, const MinisignSignature& sig,
              std::span<const std::uint8_t> data);
// The whole verification of a downloaded update: the Base64 public key and
// signature texts, the signature over `data`, then the signed version.
Status verify_update(std::string_view pubkey_base64, std::string_view signature_base64,
                     std::span<const std::uint8_t> data, std::string_view announced_version);

// Where one update is downloaded from, and the Base64 of its minisign signature.
struct Download {
  std::string url;
  std::string signature;
};

// The release an update endpoint announced: one download for every platform, or
// one download named at the top level.
struct Release {
  SemVer version;
  std::string version_text;  // the announced version without its leading 'v's
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, Download>> platforms;
  std::optional<Download> single;
};

// Reads the JSON answer of an update endpoint.
Result<Release> parse_release(const nlohmann::json& j);

// The file system moves of an installation; tests replace them to simulate refusals.
struct InstallOps {
  // Exchanges two directories atomically; -1 with errno set when refused.
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  // Renames `from` to `to`; -1 with errno set on failure.
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
  static InstallOps system();
};

// Bounds on what an update may take, well above any real release: the
// download held in memory, and what its archive unpacks to.
struct Limits {
  std::uint64_t download_bytes = std::uint64_t(512) << 20;  // 512 MiB
  std::uint64_t unpacked_bytes = std::uint64_t(2) << 30;    // 2 GiB of file contents
  std::uint64_t entries = 100000;                           // files, folders and links
};

// Downloaded bytes in one mapping reserved for the whole bound: memory is
// taken page by page as bytes arrive, so what is held never passes what was
// received, and nothing is copied as the download grows.
class DownloadBuffer {
 public:
  DownloadBuffer() = default;
  DownloadBuffer(const DownloadBuffer&) = delete;
  DownloadBuffer& operator=(const DownloadBuffer&) = delete;
  ~DownloadBuffer();
  // Reserves room for `capacity` bytes without taking memory for them.
  static Result<std::unique_ptr<DownloadBuffer>> reserve(std::uint64_t capacity);
  // False, and nothing appended, when `piece` does not fit in the room left.
  bool append(std::span<const std::uint8_t> piece);
  // Gives back the room past the bytes held.
  void shrink();
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes that may be appended
  std::size_t mapped_ = 0;    // bytes of the mapping, whole pages
};

// "512 MiB", "2 GiB", or "1000 bytes" for a size that is no whole number of either.
std::string size_text(std::uint64_t bytes);

// Unpacks a gzip tar holding one top-level folder into a temporary folder beside
// `install_dir`, then puts that folder in place of `install_dir`. An archive
// past `limits` is refused before anything of it is written.
Status install_archive(std::span<const std::uint8_t> archive,
                       const std::filesystem::path& install_dir,
                       const InstallOps& ops = InstallOps::system(), const Limits& limits = {});

// One HTTP GET through libcurl, https only.
struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<long> timeout_ms;
  std::optional<std::string> proxy;
  std::optional<std::filesystem::path> ca_file;
  // Called once with the status and the announced length before the first body
  // piece (or after the transfer for an empty body) of a 2xx answer; a false
  // return aborts the transfer.
  std::function<bool(long status, std::optional<std::uint64_t> length)> on_start;
  // Called per body piece of a 2xx answer; a false return aborts the transfer.
  std::function<bool(std::span<const std::uint8_t>)> on_data;
};
struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;  // empty when on_data took the pieces
};
Result<HttpResponse> http_get(const HttpRequest& request);
// "404 Not Found"
std::string status_text(long status);

}  // namespace updater

struct UpdaterOptions {
  // The installed program folder; empty means the folder of the program file
  // as the process started (which an install replaces in place).
  std::filesystem::path install_dir;
  // The package kind of this install: "{{bundle_type}}" and the last part of the
  // first platform key tried ("linux-x86_64-appimage"). The tarball install is a
  // self-contained folder that the updater replaces in place, as an AppImage is;
  // "deb" and "rpm" installs belong to the system's package manager.
  std::string bundle_type = "appimage";
  // Extra certificate authorities to trust (tests); empty uses the system store.
  std::optional<std::filesystem::path> ca_file;
  // The running version; empty means the package version of the context.
  std::string current_version;
  updater::InstallOps install_ops = updater::InstallOps::system();
  updater::Limits limits;
};

class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options = {});
  ~UpdaterPlugin() override;

  std::string name() const override { return "updater"; }
  Status setup(AppHandle& app) override;
  bool invoke(AppHandle& app, const std::string& command, InvokeRequest& request) override;

  // Lets an update or downloaded bytes go; false for an unknown id.
  bool release(std::uint32_t rid);

  struct Update;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::fw::plugins
