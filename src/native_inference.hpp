// The native inference service: networks stored and held in memory, a cache
// of ready sessions, the binary request protocol and its two IPC commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/runtime/async.hpp"
#include "framework/runtime/error.hpp"
#include "framework/runtime/mutex.hpp"
#include "src/katago_net.hpp"

namespace velmora {

// One remembered session.
struct RecentSession {
  std::string name;
  NetShape shape;
  bool operator==(const RecentSession&) const = default;
};

// The recently built sessions, most recent first, kept in "recent-sessions.json".
struct RecentSessions {
  static constexpr std::size_t kKeep = 3;

  std::filesystem::path path;
  std::vector<RecentSession> entries;

  // Never fails: a missing, unreadable or malformed file gives an empty list.
  static RecentSessions load(std::filesystem::path path);
  // Writes the entries to `path`; a failure is logged only.
  void save() const;
  // Moves (name, shape) to the front, keeps at most three entries, then saves.
  void remember(std::string_view name, NetShape shape);
  // Removes the entries of `name` with this batch; saves only when one was removed.
  void forget(std::string_view name, std::uint64_t batch);
};

namespace native_inference {

inline constexpr std::string_view kLogTarget = "velmora_lib::native_inference";
// The largest number of bytes one name may upload before its commit.
inline constexpr std::uint64_t kMaxUpload = 268'435'456;
// Stored networks kept in the nets folder.
inline constexpr std::size_t kKeepNets = 4;
// "recent-sessions.json" as the service writes it holds three entries; a
// longer file is not read (the list is empty).
inline constexpr std::uint64_t kMaxRecentFile = 1024 * 1024;

struct SessionKey {
  std::string name;
  NetShape shape;
  bool operator==(const SessionKey&) const = default;
};

struct SessionKeyHash {
  std::size_t operator()(const SessionKey& key) const noexcept {
    return std::hash<std::string>()(key.name) ^ (std::hash<NetShape>()(key.shape) << 1);
  }
};

// The backends tried for a session, in order. `CoreMl` first; `Cpu` after it
// when the ONNX Runtime library has no CoreML provider.
const std::vector<Backend>& backends();
// Whether sessions built on `backend` are remembered for the start-up warm-up.
bool remembered_backend(Backend backend);

}  // namespace native_inference

// Everything the inference service keeps; guarded by one mutex.
struct State {
  std::filesystem::path runtime_dir;
  std::filesystem::path compiled_dir;
  std::filesystem::path nets_dir;
  RecentSessions recent;
  std::optional<NativeRuntime> runtime;
  std::unordered_map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>> loaded_nets;
  std::unordered_map<std::string, std::vector<std::uint8_t>> uploads;
  std::unordered_map<native_inference::SessionKey, KataGoNet, native_inference::SessionKeyHash>
      sessions;

  // Whether the network is in memory, or readable from its stored file (then loaded).
  fw::Result<bool> has_net(const std::string& name);
  // The cached session for (name, shape), built from the loaded bytes on a miss.
  // The pointer stays valid while the lock is held and the entry is not removed.
  fw::Result<KataGoNet*> session(const std::string& name, NetShape shape);
};

// The framework's managed state of the service.
class NativeInference {
 public:
  std::optional<std::string> socket_url;
  std::shared_ptr<fw::Mutex<State>> state;
  // The order in which requests take the State lock: the order of their arrival. A request
  // waits for its turn holding no thread.
  fw::Line line = fw::Line();

  // Builds the state and starts the background warm-up of the recent sessions.
  static NativeInference start(const std::filesystem::path& runtime_dir,
                               const std::filesystem::path& cache_dir);
};

namespace native_inference {

// nets_dir / "{name}.onnx", or "{:?} is not a net name".
fw::Result<std::filesystem::path> stored_net_path(const std::filesystem::path& nets_dir,
                                                  std::string_view name);

// Rebuilds the listed sessions, one lock per entry; failures are logged.
void warm_recent_sessions(fw::Mutex<State>& state, const std::vector<RecentSession>& entries);

// The reply bytes of one binary request; every failure becomes a status-error reply.
std::vector<std::uint8_t> reply(fw::Mutex<State>& state, std::span<const std::uint8_t> request);

// The status-ok reply of op open and op commit: 4 zero bytes, then the info JSON.
fw::Result<std::vector<std::uint8_t>> info(const KataGoNet& net);

// Splits an evaluation payload (after the rows field) into full-batch arrays and runs the net.
fw::Result<RawOutputs<f16>> forward(const KataGoNet& net, std::uint64_t rows,
                                    std::span<const std::uint8_t> values);

}  // namespace native_inference

// IPC command bodies.
nlohmann::json native_inference_transport(const NativeInference& inference);
void native_inference_request(std::shared_ptr<NativeInference> inference, std::string request,
                              std::function<void(fw::Result<std::string>)> done);

}  // namespace velmora
