// ONNX Runtime sessions for KataGo networks: one ready session per network
// and shape, and its evaluation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/runtime/error.hpp"

struct OrtEnv;
struct OrtSession;

namespace velmora {

// Batch and board size of a session.
struct NetShape {
  std::uint64_t batch = 0;
  std::uint64_t board_size = 0;
  bool operator==(const NetShape&) const = default;
};

// "NetShape { batch: 8, board_size: 19 }"
std::string debug(const NetShape& shape);

// {"batch":8,"board_size":19}; the reader also takes [8,19] and members in any order.
nlohmann::json to_json(const NetShape& shape);
fw::Result<NetShape> net_shape_from_json(const nlohmann::json& value);

enum class Backend { Cpu = 0, CoreMl = 1 };
// "Cpu", "CoreMl"
const char* debug(Backend backend);

// binary16 values as their bit patterns.
using f16 = std::uint16_t;

// The five outputs of one full-batch run, element type T (f16 or float).
template <class T>
struct RawOutputs {
  std::vector<T> policy;
  std::vector<T> value;
  std::vector<T> miscvalue;
  std::vector<T> moremiscvalue;
  std::vector<T> ownership;
  std::uint64_t policy_channels = 0;
  std::uint64_t misc_width = 0;
  std::uint64_t more_misc_width = 0;
};

// One ready session for one network and one shape.
class KataGoNet {
 public:
  KataGoNet(KataGoNet&&) noexcept;
  KataGoNet& operator=(KataGoNet&&) noexcept;
  ~KataGoNet();

  std::unordered_map<std::string, std::string> metadata;
  std::uint64_t batch = 0;
  std::uint64_t board_size = 0;
  bool has_meta_input = false;
  bool has_more_misc = false;
  bool uses_float16 = false;

  // Runs the session once over a full batch. `meta` is needed when the net has a meta input.
  fw::Result<RawOutputs<f16>> forward(std::span<const f16> spatial, std::span<const f16> global,
                                      std::optional<std::span<const f16>> meta) const;
  fw::Result<RawOutputs<float>> forward(std::span<const float> spatial,
                                        std::span<const float> global,
                                        std::optional<std::span<const float>> meta) const;

  // Four full-batch runs on synthetic positions.
  fw::Status warm_up() const;

  OrtSession* session() const { return session_; }

 private:
  friend class NativeRuntime;
  KataGoNet() = default;
  template <class T>
  fw::Result<RawOutputs<T>> run(std::span<const T> spatial, std::span<const T> global,
                                std::optional<std::span<const T>> meta) const;
  OrtSession* session_ = nullptr;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

namespace katago_net {
// "{sha256 hex of the adapted bytes}-b{batch}-{board}"
std::string compiled_net_key(std::span<const std::uint8_t> adapted, const NetShape& shape);

struct WarmupInputs {
  std::vector<float> spatial;  // plane 0 of every position is 1.0, the rest 0
  std::vector<float> global;   // zeros
};
// Fails when the sizes of a shape's inputs do not fit in memory.
fw::Result<WarmupInputs> warmup_inputs(std::uint64_t batch, std::uint64_t board_size);
}  // namespace katago_net

// The process's one ONNX Runtime environment and the folder of compiled models.
class NativeRuntime {
 public:
  // Creates the environment; fails with "only one environment is allowed per process"
  // once one exists. `runtime_dir` is not read.
  static fw::Result<NativeRuntime> load(const std::filesystem::path& runtime_dir,
                                        std::optional<std::filesystem::path> compiled_dir);

  // `cpu_threads`: the intra-op threads of a Cpu session, absent for
  // katago_net::cpu_session_threads(); CoreMl sessions ignore it.
  fw::Result<KataGoNet> load_net(std::span<const std::uint8_t> model, Backend backend,
                                 NetShape shape,
                                 std::optional<std::size_t> cpu_threads = std::nullopt) const;

  const std::optional<std::filesystem::path>& compiled_dir() const { return compiled_dir_; }
  OrtEnv* environment() const { return environment_.get(); }

 private:
  std::optional<std::filesystem::path> compiled_dir_;
  std::shared_ptr<OrtEnv> environment_;
};

namespace katago_net {
// Most intra-op threads a Cpu session is given.
inline constexpr std::size_t kMaxCpuThreads = 16;

// The physical cores among the logical CPUs `allowed`: CPUs that
// `cpu_dir`/cpuN/topology/thread_siblings_list names as threads of one core count
// once, a CPU without a readable list counts alone. At least 1, at most kMaxCpuThreads.
std::size_t physical_cores(std::span<const int> allowed, const std::filesystem::path& cpu_dir);

// The intra-op thread count of Cpu sessions: the physical cores of the CPUs this
// process may run on (its affinity), as /sys/devices/system/cpu tells them.
std::size_t cpu_session_threads();
}  // namespace katago_net

}  // namespace velmora

template <>
struct std::hash<velmora::NetShape> {
  std::size_t operator()(const velmora::NetShape& s) const noexcept {
    return std::hash<std::uint64_t>()(s.batch) * 1000003u ^
           std::hash<std::uint64_t>()(s.board_size);
  }
};
