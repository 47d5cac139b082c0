// Helpers for the inference service tests: request bytes, replies, fixtures
// and temporary cache folders.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/codec/half.hpp"
#include "framework/runtime/log.hpp"

namespace velmora::testing {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
using fw::log::Capture;
using fw::log::Level;

// The service's log target.
inline constexpr std::string_view kTarget = "velmora_lib::native_inference";

// The first request byte selects one of these operations.
enum Op : std::uint8_t { kOpen = 1, kCommit = 2, kEvaluate = 3, kClose = 4, kUpload = 5 };

// Little-endian: 0x1302 is pushed as 02, then 13.
inline void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Layout: op byte, one name-length byte, the name bytes, then batch and board size as
// little-endian 16-bit words; header(kOpen, "ab", 1, 19) is 01 02 'a' 'b' 01 00 13 00, eight
// bytes. The length byte keeps only the low eight bits of the size.
inline Bytes header(std::uint8_t op, std::string_view name, std::uint16_t batch,
                    std::uint16_t board) {
  Bytes out{op, static_cast<std::uint8_t>(name.size())};
  out.insert(out.end(), name.begin(), name.end());
  put16(out, batch);
  put16(out, board);
  return out;
}

inline Bytes request(std::uint8_t op, std::string_view name, std::uint16_t batch,
                     std::uint16_t board, std::span<const std::uint8_t> payload = {}) {
  Bytes out = header(op, name, batch, board);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  // The top byte is widened to 32 bits before its shift by 24, so a byte of 0x80 or more is not
  // shifted into the sign bit of an int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// A reply under four bytes records a failure and yields all ones, which matches none of the status
// values the tests compare with.
inline std::uint32_t status(const Bytes& reply) {
  EXPECT_GE(reply.size(), 4u);
  return reply.size() >= 4 ? u32_at(reply, 0) : 0xffffffff;
}

// The text after the status word.
inline std::string body(const Bytes& reply) {
  return reply.size() < 4 ? std::string() : std::string(reply.begin() + 4, reply.end());
}

// Status words: 0 for success, 1 when the service asks for the net to be sent, and 2 (see
// error_reply) before an error text.
inline const Bytes kOk{0, 0, 0, 0};
inline const Bytes kSendNet{1, 0, 0, 0};

inline Bytes error_reply(std::string_view text) {
  Bytes out{2, 0, 0, 0};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Returns empty bytes, after recording a failure, when the file cannot be opened.
inline Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_text(const fs::path& path) {
  Bytes b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

// Creates missing parent folders and replaces any earlier content.
inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Fixtures are looked up under VELMORA_BUILD_DIR when it is set, else under the current folder.
inline fs::path fixtures_dir() {
  const char* build = std::getenv("VELMORA_BUILD_DIR");
  return fs::path(build ? build : ".") / "fixtures" / "inference";
}

inline Bytes fixture(const std::string& name) { return read_bytes(fixtures_dir() / name); }

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    // The process id and a random number keep the folders of concurrent tests and test processes
    // apart.
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("velmora-inference-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// binary16 little-endian bytes of the values.
inline Bytes halves(std::span<const float> values) {
  Bytes out;
  out.reserve(values.size() * 2);
  for (float v : values) put16(out, fw::half::from_float(v));
  return out;
}

inline std::vector<float> floats(const nlohmann::json& values) {
  return values.get<std::vector<float>>();
}

// Waits until `done()` holds, for at most `limit`.
template <class F>
bool wait_until(F done, std::chrono::seconds limit) {
  // Polls every 20 ms; the last check after the deadline still counts a condition that became true
  // during the final sleep.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace velmora::testing
