/*
 * Loads a KataGo-style net into ONNX Runtime and runs batched forward passes on it.
 * `NativeRuntime::load` creates the one environment this code allows per process. `load_net` then
 * adapts the model bytes and builds a session with options for the chosen backend, retrying once
 * after discarding a CoreML compile-cache entry that fails. It records the input and output names,
 * the element type and the custom metadata into a `KataGoNet`. `KataGoNet::run` checks the input
 * lengths against batch and board size, wraps converted copies of the inputs as tensors, runs the
 * session, and extracts and shape-checks each named output. `ort()` assumes `load` has already
 * found the API table.
 */
#include "src/katago_net.hpp"

#include <fmt/format.h>
#include <onnxruntime_c_api.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "framework/codec/debug.hpp"
#include "framework/codec/half.hpp"
#include "framework/codec/json_errors.hpp"
#include "framework/codec/sha256.hpp"
#include "framework/codec/utf8.hpp"
#include "framework/runtime/log.hpp"
#include "src/disk_cache.hpp"
#include "src/native_net.hpp"

namespace velmora {

namespace {

constexpr std::string_view kTarget = "velmora_lib::katago_net";
// Number of compiled-net cache entries that `disk_cache::keep_recent` keeps after each CoreML load
// with a cache entry.
constexpr std::size_t kKeepCompiled = 6;
// Per-entry input sizes: spatial planes per board point set, global values and meta values; they
// fix the input tensor shapes in `run` and the lengths checked there.
constexpr std::uint64_t kSpatialPlanes = 22;
constexpr std::uint64_t kGlobalValues = 19;
constexpr std::uint64_t kMetaValues = 192;

const OrtApi* api_or_null() {
  // Looked up once, on first call, through a function-local static; it is null when the installed
  // runtime lacks this API version, which `load` reports before anything else runs.
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return api;
}

// Only reached once `NativeRuntime::load` has found the API table.
const OrtApi& ort() { return *api_or_null(); }

// The library's message of a failed call; the status is released.
fw::Error take(OrtStatus* status) {
  // The error is built before the status is released, since the message text belongs to the
  // status.
  fw::Error error(ort().GetErrorMessage(status));
  ort().ReleaseStatus(status);
  return error;
}

// For calls whose failure does not stop the caller; a null status means success and needs no
// release.
void ignore(OrtStatus* status) {
  if (status) ort().ReleaseStatus(status);
}

// Returns the failed call's message as an error from the enclosing function, whose return type
// must accept an `fw::Error`; the do/while keeps it one statement under an unbraced if/else, as in
// `list_io`.
#define ORT_TRY(call)                                      \
  do {                                                     \
    if (OrtStatus* status_ = (call)) return take(status_); \
  } while (0)

// Deleters that let `unique_ptr` release each runtime object through the API table.
struct SessionOptionsDeleter {
  void operator()(OrtSessionOptions* p) const { ort().ReleaseSessionOptions(p); }
};
struct SessionDeleter {
  void operator()(OrtSession* p) const { ort().ReleaseSession(p); }
};
struct MemoryInfoDeleter {
  void operator()(OrtMemoryInfo* p) const { ort().ReleaseMemoryInfo(p); }
};
struct AllocatorDeleter {
  void operator()(OrtAllocator* p) const { ort().ReleaseAllocator(p); }
};
struct TypeInfoDeleter {
  void operator()(OrtTypeInfo* p) const { ort().ReleaseTypeInfo(p); }
};
struct MetadataDeleter {
  void operator()(OrtModelMetadata* p) const { ort().ReleaseModelMetadata(p); }
};
struct ValueDeleter {
  void operator()(OrtValue* p) const { ort().ReleaseValue(p); }
};

using SessionPtr = std::unique_ptr<OrtSession, SessionDeleter>;
using ValuePtr = std::unique_ptr<OrtValue, ValueDeleter>;

// A text that the allocator handed out, freed with it.
class AllocatedText {
 public:
  // `out()` is handed to an API call to receive the text pointer; the destructor frees it with the
  // same allocator only if a pointer was set, so every early return in the callers still frees the
  // name.
  explicit AllocatedText(OrtAllocator* allocator) : allocator_(allocator) {}
  ~AllocatedText() {
    if (text_) ignore(ort().AllocatorFree(allocator_, text_));
  }
  // Copying is deleted so a text is never freed twice.
  AllocatedText(const AllocatedText&) = delete;
  AllocatedText& operator=(const AllocatedText&) = delete;
  char** out() { return &text_; }
  const char* get() const { return text_; }

 private:
  OrtAllocator* allocator_;
  char* text_ = nullptr;
};

// For a non-tensor input or output, `is_tensor` stays false and `element` stays undefined.
struct IoInfo {
  std::string name;
  bool is_tensor = false;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
};

struct BuiltSession {
  SessionPtr session;
  std::vector<IoInfo> inputs;
  std::vector<IoInfo> outputs;
};

// Reads the name and type of the input or output at `index`. The name is owned by `AllocatedText`
// and the type info by a `unique_ptr`, so both are freed on every return path.
fw::Result<IoInfo> io_info(OrtSession* session, OrtAllocator* allocator, std::size_t index,
                           bool input) {
  IoInfo info;
  AllocatedText name(allocator);
  OrtTypeInfo* raw_type = nullptr;
  if (input) {
    ORT_TRY(ort().SessionGetInputName(session, index, allocator, name.out()));
    ORT_TRY(ort().SessionGetInputTypeInfo(session, index, &raw_type));
  } else {
    ORT_TRY(ort().SessionGetOutputName(session, index, allocator, name.out()));
    ORT_TRY(ort().SessionGetOutputTypeInfo(session, index, &raw_type));
  }
  std::unique_ptr<OrtTypeInfo, TypeInfoDeleter> type(raw_type);
  // A null name is stored as an empty string.
  info.name = name.get() ? name.get() : "";
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  ORT_TRY(ort().GetOnnxTypeFromTypeInfo(type.get(), &kind));
  if (kind == ONNX_TYPE_TENSOR) {
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    // The tensor info points into the type info and is not released on its own.
    ORT_TRY(ort().CastTypeInfoToTensorInfo(type.get(), &tensor));
    if (tensor) {
      info.is_tensor = true;
      ORT_TRY(ort().GetTensorElementType(tensor, &info.element));
    }
  }
  return info;
}

// Collects every input or output in index order, stopping at the first entry that fails.
fw::Result<std::vector<IoInfo>> list_io(OrtSession* session, OrtAllocator* allocator, bool input) {
  std::size_t count = 0;
  if (input)
    ORT_TRY(ort().SessionGetInputCount(session, &count));
  else
    ORT_TRY(ort().SessionGetOutputCount(session, &count));
  std::vector<IoInfo> list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto info = io_info(session, allocator, i, input);
    if (!info) return std::move(info).error();
    list.push_back(std::move(*info));
  }
  return list;
}

fw::Result<std::unique_ptr<OrtAllocator, AllocatorDeleter>> session_allocator(OrtSession* session) {
  OrtMemoryInfo* raw_memory = nullptr;
  // Describes plain CPU memory with an arena; the allocator made from it is tied to the session
  // and is released when the returned pointer is dropped.
  ORT_TRY(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory));
  std::unique_ptr<OrtMemoryInfo, MemoryInfoDeleter> memory(raw_memory);
  OrtAllocator* allocator = nullptr;
  ORT_TRY(ort().CreateAllocator(session, memory.get(), &allocator));
  return std::unique_ptr<OrtAllocator, AllocatorDeleter>(allocator);
}

// Steps 3 to 5 of an attempt: the options that depend on backend and shape.
fw::Status configure(OrtSessionOptions* options, Backend backend, const NetShape& shape,
                     const std::optional<std::filesystem::path>& entry, std::size_t cpu_threads) {
  // Fixes the free dimensions by name so the graph is optimized for one exact shape. For example,
  // batch 8 on a 19 board gives batch 8, height and width 19, and moves 19 × 19 + 1 = 362.
  ORT_TRY(ort().SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
  const std::pair<const char*, std::uint64_t> overrides[] = {
      {"batch", shape.batch},
      {"batch_size", shape.batch},
      {"height", shape.board_size},
      {"width", shape.board_size},
      {"moves", shape.board_size * shape.board_size + 1},
  };
  for (const auto& [name, value] : overrides)
    ORT_TRY(ort().AddFreeDimensionOverrideByName(options, name, static_cast<int64_t>(value)));
  // With CoreML, CPU fallback is disabled, so a graph the provider cannot take fails to build
  // instead of running elsewhere. `cache_dir` outlives the append call because `values` holds its
  // pointer.
  if (backend == Backend::CoreMl) {
    ORT_TRY(ort().AddSessionConfigEntry(options, "session.disable_cpu_ep_fallback", "1"));
    std::vector<const char*> keys = {"ModelFormat", "MLComputeUnits"};
    std::vector<const char*> values = {"MLProgram", "ALL"};
    std::string cache_dir;
    if (entry) {
      cache_dir = entry->string();
      keys.push_back("ModelCacheDirectory");
      values.push_back(cache_dir.c_str());
    }
    ORT_TRY(ort().SessionOptionsAppendExecutionProvider(options, "CoreMLExecutionProvider",
                                                        keys.data(), values.data(), keys.size()));
  } else {
    // The CPU branch ignores the failure of each of its settings, so a runtime that rejects one
    // still builds a session.
    ignore(ort().DisableCpuMemArena(options));
    // The library's own count falls back to one thread where sysfs lacks cache
    // topology, so the count is always given.
    ignore(ort().SetIntraOpNumThreads(options, static_cast<int>(cpu_threads)));
    // The intra-op threads spin between the steps of a run, as the library's
    // default has them, and stop when the run returns: a pool still spinning
    // after the run holds every core while the reply has yet to reach the page
    // through the web engine's processes.
    ignore(ort().AddSessionConfigEntry(options, "session.force_spinning_stop", "1"));
  }
  return {};
}

// One attempt at building a session from the adapted bytes.
fw::Result<BuiltSession> build_session(OrtEnv* env, std::span<const std::uint8_t> bytes,
                                       Backend backend, const NetShape& shape,
                                       const std::optional<std::filesystem::path>& entry,
                                       std::size_t cpu_threads) {
  if (backend == Backend::Cpu)
    fw::log::debug(kTarget, "building a {} session for {} on {} intra-op threads", debug(backend),
                   debug(shape), cpu_threads);
  else
    fw::log::debug(kTarget, "building a {} session for {}", debug(backend), debug(shape));
  OrtSessionOptions* raw_options = nullptr;
  ORT_TRY(ort().CreateSessionOptions(&raw_options));
  std::unique_ptr<OrtSessionOptions, SessionOptionsDeleter> options(raw_options);
  // A failure to set the selection policy is ignored.
  ignore(ort().SessionOptionsSetEpSelectionPolicy(options.get(),
                                                  OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));
  // A configuration failure is returned with the backend's name in front of it.
  if (auto configured = configure(options.get(), backend, shape, entry, cpu_threads); !configured)
    return fw::Error(fmt::format("configuring {}: {}", debug(backend), configured.error()));

  OrtSession* raw_session = nullptr;
  ORT_TRY(
      ort().CreateSessionFromArray(env, bytes.data(), bytes.size(), options.get(), &raw_session));
  BuiltSession built;
  // From here the session is owned by `built`, so any later failure releases it.
  built.session.reset(raw_session);
  auto allocator = session_allocator(built.session.get());
  if (!allocator) return std::move(allocator).error();
  auto inputs = list_io(built.session.get(), allocator->get(), true);
  if (!inputs) return std::move(inputs).error();
  auto outputs = list_io(built.session.get(), allocator->get(), false);
  if (!outputs) return std::move(outputs).error();
  built.inputs = std::move(*inputs);
  built.outputs = std::move(*outputs);
  return built;
}

// Collects the model's custom metadata as text. Each key is freed with the allocator after use and
// the key array afterwards. A key whose lookup fails or whose value is null or not UTF-8 is
// skipped.
fw::Result<std::unordered_map<std::string, std::string>> custom_metadata(OrtSession* session) {
  auto allocator = session_allocator(session);
  if (!allocator) return std::move(allocator).error();
  OrtAllocator* alloc = allocator->get();
  OrtModelMetadata* raw_metadata = nullptr;
  ORT_TRY(ort().SessionGetModelMetadata(session, &raw_metadata));
  std::unique_ptr<OrtModelMetadata, MetadataDeleter> metadata(raw_metadata);
  char** keys = nullptr;
  int64_t count = 0;
  ORT_TRY(ort().ModelMetadataGetCustomMetadataMapKeys(metadata.get(), alloc, &keys, &count));
  std::unordered_map<std::string, std::string> map;
  for (int64_t i = 0; i < count; ++i) {
    // The map is text to text: a key that is not UTF-8 is left out like such a value.
    if (!fw::utf8::is_valid(keys[i])) {
      ignore(ort().AllocatorFree(alloc, keys[i]));
      continue;
    }
    AllocatedText value(alloc);
    OrtStatus* status =
        ort().ModelMetadataLookupCustomMetadataMap(metadata.get(), alloc, keys[i], value.out());
    if (status) {
      ignore(status);
    } else if (value.get() && fw::utf8::is_valid(value.get())) {
      // If a key comes back twice, the later value replaces the earlier one.
      map.insert_or_assign(keys[i], value.get());
    }
    ignore(ort().AllocatorFree(alloc, keys[i]));
  }
  if (keys) ignore(ort().AllocatorFree(alloc, keys));
  return map;
}

// Reads `ORT_LOG` with exact lowercase matches; an unset or unrecognized value gives the error
// level.
OrtLoggingLevel logging_level() {
  const char* value = std::getenv("ORT_LOG");
  if (!value) return ORT_LOGGING_LEVEL_ERROR;
  const std::string_view v(value);
  if (v == "verbose") return ORT_LOGGING_LEVEL_VERBOSE;
  if (v == "info") return ORT_LOGGING_LEVEL_INFO;
  if (v == "warning") return ORT_LOGGING_LEVEL_WARNING;
  if (v == "fatal") return ORT_LOGGING_LEVEL_FATAL;
  return ORT_LOGGING_LEVEL_ERROR;
}

// Both are guarded by the mutex in `load`. The flag is set only after a fully successful creation
// and is never cleared, so every later `load` in the process fails.
std::mutex environment_mutex;
bool environment_created = false;

// An input tensor and the converted copy of the caller's values that it reads.
struct InputTensor {
  // `value` reads `buffer` without owning it. Members are destroyed in reverse order, so the value
  // is released before the buffer it points into.
  std::unique_ptr<std::byte[]> buffer;
  ValuePtr value;
};

// Copies the caller's f16 or float values into a fresh buffer of the net's element type,
// converting when the two differ. For example, batch 2 on a 19 board gives 2 × 22 × 361 = 15884
// spatial values, or 31768 bytes as float16. An empty input still gets a one-byte buffer, so the
// pointer is not null while the tensor's byte length stays 0.
template <class T>
fw::Result<InputTensor> make_tensor(const OrtMemoryInfo* memory, bool float16,
                                    std::span<const int64_t> shape, std::span<const T> values) {
  const std::size_t element_size = float16 ? sizeof(f16) : sizeof(float);
  const std::size_t bytes = values.size() * element_size;
  InputTensor tensor;
  tensor.buffer.reset(new std::byte[bytes ? bytes : 1]);
  if constexpr (std::is_same_v<T, f16>) {
    if (float16) {
      if (bytes) std::memcpy(tensor.buffer.get(), values.data(), bytes);
    } else {
      fw::half::to_floats(values, {reinterpret_cast<float*>(tensor.buffer.get()), values.size()});
    }
  } else {
    if (float16) {
      fw::half::from_floats(values, {reinterpret_cast<f16*>(tensor.buffer.get()), values.size()});
    } else if (bytes) {
      std::memcpy(tensor.buffer.get(), values.data(), bytes);
    }
  }
  OrtValue* value = nullptr;
  ORT_TRY(ort().CreateTensorWithDataAsOrtValue(
      memory, tensor.buffer.get(), bytes, shape.data(), shape.size(),
      float16 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
      &value));
  tensor.value.reset(value);
  return tensor;
}

// Used only to name element types in error messages.
const char* element_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return "string";
    default:
      return "an unsupported element type";
  }
}

// Shape as reported by the runtime and the element count derived from it.
struct Extracted {
  std::vector<int64_t> shape;
  std::size_t count = 0;
};

// Reads one output value as a CPU tensor of the net's element type into `out`.
template <class T>
fw::Result<Extracted> extract(OrtValue* value, bool float16, std::vector<T>& out) {
  int is_tensor = 0;
  ORT_TRY(ort().IsTensor(value, &is_tensor));
  const auto wanted =
      float16 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  if (!is_tensor)
    return fw::Error(fmt::format("cannot extract a tensor of {} from a value that is not a tensor",
                                 element_name(wanted)));
  const OrtMemoryInfo* memory = nullptr;
  ORT_TRY(ort().GetTensorMemoryInfo(value, &memory));
  OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
  ort().MemoryInfoGetDeviceType(memory, &device);
  if (device != OrtMemoryInfoDeviceType_CPU)
    return fw::Error("cannot extract a tensor that is not in CPU memory");
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  const int64_t* dims = nullptr;
  std::size_t rank = 0;
  ORT_TRY(ort().GetTensorElementTypeAndShapeDataReference(value, &element, &dims, &rank));
  if (element != wanted)
    return fw::Error(fmt::format("cannot extract a tensor of {} from a tensor of {}",
                                 element_name(wanted), element_name(element)));
  Extracted result;
  result.shape.assign(dims, dims + rank);
  std::size_t count = 1;
  // A dimension of zero or less makes the count 0, and `out` is then cleared; for example, shape
  // [2, 362] gives 724.
  for (int64_t d : result.shape) count *= d > 0 ? static_cast<std::size_t>(d) : 0;
  result.count = count;
  void* data = nullptr;
  ORT_TRY(ort().GetTensorMutableData(value, &data));
  if (count == 0) {
    out.clear();
    return result;
  }
  if constexpr (std::is_same_v<T, f16>) {
    const auto* f16_data = static_cast<const f16*>(data);
    if (float16) {
      out.assign(f16_data, f16_data + count);
    } else {
      out.resize(count);
      fw::half::from_floats({static_cast<const float*>(data), count}, out);
    }
  } else {
    const auto* float_data = static_cast<const float*>(data);
    if (float16) {
      out.resize(count);
      fw::half::to_floats({static_cast<const f16*>(data), count}, out);
    } else {
      out.assign(float_data, float_data + count);
    }
  }
  return result;
}

// a × b × c, or nothing when it does not fit.
std::optional<std::uint64_t> product(std::initializer_list<std::uint64_t> factors) {
  std::uint64_t p = 1;
  for (std::uint64_t f : factors)
    if (__builtin_mul_overflow(p, f, &p)) return std::nullopt;
  return p;
}

// False when the product overflows, so an oversized batch can never match a length.
bool length_is(std::size_t length, std::initializer_list<std::uint64_t> factors) {
  auto p = product(factors);
  return p && *p == length;
}

}  // namespace

std::string debug(const NetShape& shape) {
  return fmt::format("NetShape {{ batch: {}, board_size: {} }}", shape.batch, shape.board_size);
}

nlohmann::json to_json(const NetShape& shape) {
  nlohmann::json out = nlohmann::json::object();
  out["batch"] = shape.batch;
  out["board_size"] = shape.board_size;
  return out;
}

namespace {

// Accepts any unsigned 64-bit value; "u64" names the type in error messages.
fw::Result<std::uint64_t> unsigned_member(const nlohmann::json& value) {
  return fw::json_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

}  // namespace

// Accepts either a two-element array [batch, board_size] or an object with both fields, such as
// {"batch": 8, "board_size": 19}. Unknown object keys are ignored, a repeated field is an error,
// and a missing one is named in the error.
fw::Result<NetShape> net_shape_from_json(const nlohmann::json& value) {
  NetShape shape;
  if (value.is_array()) {
    if (value.size() != 2)
      return fw::Error(
          fmt::format("invalid length {}, expected struct NetShape with 2 elements", value.size()));
    auto batch = unsigned_member(value[0]);
    if (!batch) return std::move(batch).error();
    auto board = unsigned_member(value[1]);
    if (!board) return std::move(board).error();
    return NetShape{*batch, *board};
  }
  if (!value.is_object()) return fw::Error(fw::json_type_error(value, "struct NetShape"));
  std::optional<std::uint64_t> batch, board;
  for (const auto& [key, member] : value.items()) {
    std::optional<std::uint64_t>* slot = nullptr;
    if (key == "batch")
      slot = &batch;
    else if (key == "board_size")
      slot = &board;
    else
      continue;
    if (slot->has_value()) return fw::Error(fmt::format("duplicate field `{}`", key));
    auto number = unsigned_member(member);
    if (!number) return std::move(number).error();
    *slot = *number;
  }
  if (!batch) return fw::Error("missing field `batch`");
  if (!board) return fw::Error("missing field `board_size`");
  shape.batch = *batch;
  shape.board_size = *board;
  return shape;
}

// Every backend other than `CoreMl` is named `Cpu`.
const char* debug(Backend backend) { return backend == Backend::CoreMl ? "CoreMl" : "Cpu"; }

namespace katago_net {

namespace {

// "0-3,8,10-11" into its CPU numbers; nothing when the text is not such a list.
std::optional<std::vector<int>> cpu_list(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::vector<int> cpus;
  // Parses one non-negative number at the front of `text` and consumes it; a leading minus parses
  // as negative and is rejected.
  auto number = [&](int& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || out < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
  };
  while (true) {
    int first = 0, last = 0;
    if (!number(first)) return std::nullopt;
    last = first;
    if (!text.empty() && text.front() == '-') {
      text.remove_prefix(1);
      // Ranges are inclusive and must be ascending and span at most 4096 CPUs, so "0-3,8" gives 0,
      // 1, 2, 3, 8.
      if (!number(last) || last < first || last - first > 4096) return std::nullopt;
    }
    for (int c = first; c <= last; ++c) cpus.push_back(c);
    if (text.empty()) return cpus;
    if (text.front() != ',') return std::nullopt;
    text.remove_prefix(1);
  }
}

}  // namespace

// Counts the distinct physical cores among the allowed CPUs from each CPU's sibling list. A CPU
// whose list is missing, unparsable or does not contain it counts as its own core. For example,
// siblings "0,2" and "1,3" over CPUs 0 to 3 give cores {0, 1}, so 2 threads. The result is clamped
// to 1 through `kMaxCpuThreads`, so an empty list still gives 1.
std::size_t physical_cores(std::span<const int> allowed, const std::filesystem::path& cpu_dir) {
  // A core is named by the lowest CPU of its siblings.
  std::set<int> cores;
  for (int cpu : allowed) {
    int core = cpu;
    std::ifstream in(cpu_dir / fmt::format("cpu{}", cpu) / "topology" / "thread_siblings_list");
    std::string text;
    if (in && std::getline(in, text)) {
      auto siblings = cpu_list(text);
      if (siblings && std::find(siblings->begin(), siblings->end(), cpu) != siblings->end())
        core = *std::min_element(siblings->begin(), siblings->end());
    }
    cores.insert(core);
  }
  return std::clamp<std::size_t>(cores.size(), 1, kMaxCpuThreads);
}

std::size_t cpu_session_threads() {
  std::vector<int> allowed;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 reads the calling thread's affinity mask. If that fails, CPUs 0 to
  // `hardware_concurrency()` - 1 are used, which is none when that returns 0.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) allowed.push_back(cpu);
  } else {
    for (unsigned cpu = 0; cpu < std::thread::hardware_concurrency(); ++cpu)
      allowed.push_back(static_cast<int>(cpu));
  }
  return physical_cores(allowed, "/sys/devices/system/cpu");
}

}  // namespace katago_net

// ---- KataGoNet ------------------------------------------------------------------------

KataGoNet::KataGoNet(KataGoNet&& other) noexcept { *this = std::move(other); }

// Releases this net's own session before taking the other's. The other is left with a null
// session, so its destructor releases nothing. Moving onto itself does nothing.
KataGoNet& KataGoNet::operator=(KataGoNet&& other) noexcept {
  if (this != &other) {
    if (session_) ort().ReleaseSession(session_);
    metadata = std::move(other.metadata);
    batch = other.batch;
    board_size = other.board_size;
    has_meta_input = other.has_meta_input;
    has_more_misc = other.has_more_misc;
    uses_float16 = other.uses_float16;
    session_ = std::exchange(other.session_, nullptr);
    input_names_ = std::move(other.input_names_);
    output_names_ = std::move(other.output_names_);
  }
  return *this;
}

KataGoNet::~KataGoNet() {
  if (session_) ort().ReleaseSession(session_);
}

// Both overloads go to `run`; conversion to and from the net's element type happens in
// `make_tensor` and `extract`.
fw::Result<RawOutputs<f16>> KataGoNet::forward(std::span<const f16> spatial,
                                               std::span<const f16> global,
                                               std::optional<std::span<const f16>> meta) const {
  return run<f16>(spatial, global, meta);
}

fw::Result<RawOutputs<float>> KataGoNet::forward(std::span<const float> spatial,
                                                 std::span<const float> global,
                                                 std::optional<std::span<const float>> meta) const {
  return run<float>(spatial, global, meta);
}

template <class T>
fw::Result<RawOutputs<T>> KataGoNet::run(std::span<const T> spatial, std::span<const T> global,
                                         std::optional<std::span<const T>> meta) const {
  // The caller's lengths must match the fixed shape. For example, batch 1 on a 19 board needs 1 ×
  // 22 × 361 = 7942 spatial values and 19 global values; any overflow fails the check.
  const std::uint64_t b = batch;
  const std::uint64_t n = board_size;
  const auto area = product({n, n});
  if (!area || !length_is(global.size(), {b, kGlobalValues}) ||
      !length_is(spatial.size(), {b, kSpatialPlanes, *area}))
    return fw::Error(fmt::format("input lengths do not match batch {} on a {}x{} board", b, n, n));

  OrtMemoryInfo* raw_memory = nullptr;
  // Describes the CPU buffers that the input tensors wrap.
  ORT_TRY(ort().CreateMemoryInfo("Cpu", OrtArenaAllocator, 0, OrtMemTypeDefault, &raw_memory));
  std::unique_ptr<OrtMemoryInfo, MemoryInfoDeleter> memory(raw_memory);

  const auto bi = static_cast<int64_t>(b);
  const auto ni = static_cast<int64_t>(n);
  const int64_t spatial_shape[] = {bi, int64_t(kSpatialPlanes), ni, ni};
  const int64_t global_shape[] = {bi, int64_t(kGlobalValues)};
  const int64_t meta_shape[] = {bi, int64_t(kMetaValues)};

  // Without a meta input, `tensors[2]` stays empty and its null value is never passed, because
  // `input_count` stays 2.
  InputTensor tensors[3];
  const char* names[3] = {"bin_input", "global_input", "meta_input"};
  std::size_t input_count = 2;
  auto made = make_tensor<T>(memory.get(), uses_float16, spatial_shape, spatial);
  if (!made) return std::move(made).error();
  tensors[0] = std::move(*made);
  made = make_tensor<T>(memory.get(), uses_float16, global_shape, global);
  if (!made) return std::move(made).error();
  tensors[1] = std::move(*made);
  if (has_meta_input) {
    // A meta span given to a net without a meta input is ignored.
    if (!meta) return fw::Error("the Human SL net needs a metadata input");
    if (!length_is(meta->size(), {b, kMetaValues}))
      return fw::Error(fmt::format("meta length {} does not match batch {}", meta->size(), b));
    made = make_tensor<T>(memory.get(), uses_float16, meta_shape, *meta);
    if (!made) return std::move(made).error();
    tensors[2] = std::move(*made);
    input_count = 3;
  }
  const OrtValue* inputs[3] = {tensors[0].value.get(), tensors[1].value.get(),
                               tensors[2].value.get()};

  std::vector<const char*> output_names;
  output_names.reserve(output_names_.size());
  for (const auto& name : output_names_) output_names.push_back(name.c_str());
  // Outputs are requested in the session's own order, and `Run` fills one value per name.
  std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
  OrtStatus* run_status = ort().Run(session_, nullptr, names, inputs, input_count,
                                    output_names.data(), output_names.size(), raw_outputs.data());
  // The outputs are wrapped before the status is checked, so values the runtime produced are
  // released on failure too.
  std::vector<ValuePtr> outputs;
  outputs.reserve(raw_outputs.size());
  for (OrtValue* v : raw_outputs) outputs.emplace_back(v);
  if (run_status) return take(run_status);

  RawOutputs<T> result;
  // Finds an output by name in the session's list; a missing or null output gives the same error.
  auto read = [&](std::string_view name, std::vector<T>& out) -> fw::Result<Extracted> {
    for (std::size_t i = 0; i < output_names_.size(); ++i)
      if (output_names_[i] == name) {
        if (!outputs[i]) return fw::Error(fmt::format("the net has no {} output", name));
        return extract<T>(outputs[i].get(), uses_float16, out);
      }
    return fw::Error(fmt::format("the net has no {} output", name));
  };
  auto policy = read("policy", result.policy);
  if (!policy) return std::move(policy).error();
  auto value = read("value", result.value);
  if (!value) return std::move(value).error();
  auto misc = read("miscvalue", result.miscvalue);
  if (!misc) return std::move(misc).error();
  Extracted more;
  // Without a `moremiscvalue` output, the default shape [batch, 0] passes the width check and
  // reports width 0.
  more.shape = {bi, 0};
  if (has_more_misc) {
    auto read_more = read("moremiscvalue", result.moremiscvalue);
    if (!read_more) return std::move(read_more).error();
    more = std::move(*read_more);
  }
  auto ownership = read("ownership", result.ownership);
  if (!ownership) return std::move(ownership).error();

  const auto& policy_shape = policy->shape;
  // A rank-3 policy takes its channel count from dimension 1; any other rank counts as one
  // channel.
  const std::uint64_t channels =
      policy_shape.size() == 3 ? static_cast<std::uint64_t>(policy_shape[1]) : 1;
  // Misc outputs must be rank 2 with the batch as their first dimension; the second dimension is
  // their width.
  auto width = [&](const std::vector<int64_t>& shape) -> fw::Result<std::uint64_t> {
    if (shape.size() != 2 || shape[0] != bi)
      return fw::Error(
          fmt::format("unexpected output shape {} for batch {}", fw::debug_list(shape), b));
    return static_cast<std::uint64_t>(shape[1]);
  };
  auto misc_width = width(misc->shape);
  if (!misc_width) return std::move(misc_width).error();
  auto more_width = width(more.shape);
  if (!more_width) return std::move(more_width).error();

  // Expected counts: policy is batch × channels × (area + 1), value is batch × 3, and ownership is
  // batch × area. For batch 1, one channel and a 19 board, policy must hold 362 values. An
  // overflowing expectation is reported as "too many".
  const struct {
    const char* name;
    std::size_t holds;
    std::optional<std::uint64_t> expected;
  } counts[] = {
      {"policy", policy->count, product({b, channels, *area + 1})},
      {"value", value->count, product({b, 3})},
      {"ownership", ownership->count, product({b, *area})},
  };
  for (const auto& c : counts)
    if (!c.expected || *c.expected != c.holds)
      return fw::Error(fmt::format("{} holds {} values, expected {}", c.name, c.holds,
                                   c.expected ? fmt::to_string(*c.expected) : "too many"));

  result.policy_channels = channels;
  result.misc_width = *misc_width;
  result.more_misc_width = *more_width;
  return result;
}

// Runs four forward passes on float inputs whose first spatial plane is all ones, with an all-zero
// meta input when the net needs one. Sizing and allocation failures are returned as errors, not
// thrown.
fw::Status KataGoNet::warm_up() const {
  auto inputs = katago_net::warmup_inputs(batch, board_size);
  if (!inputs) return std::move(inputs).error();
  std::vector<float> meta;
  std::optional<std::span<const float>> meta_view;
  if (has_meta_input) {
    const auto count = product({batch, kMetaValues});
    if (!count || *count > meta.max_size())
      return fw::Error(fmt::format("meta input of batch {} cannot be sized", batch));
    try {
      meta.assign(*count, 0.0f);
    } catch (const std::bad_alloc&) {
      return fw::Error(fmt::format("allocating the meta input of batch {} failed", batch));
    }
    meta_view = std::span<const float>(meta);
  }
  for (int i = 0; i < 4; ++i) {
    auto outputs = forward(std::span<const float>(inputs->spatial),
                           std::span<const float>(inputs->global), meta_view);
    if (!outputs) return std::move(outputs).error();
  }
  return {};
}

namespace katago_net {

// The hex SHA-256 of the adapted bytes followed by batch and board size, as in "<hash>-b8-19", so
// a change to any of the three names a different cache entry.
std::string compiled_net_key(std::span<const std::uint8_t> adapted, const NetShape& shape) {
  return fmt::format("{}-b{}-{}", fw::sha256_hex(adapted), shape.batch, shape.board_size);
}

// Sizes are checked for overflow and against `max_size()` before allocating. Only the first plane
// of each batch entry is set to 1. For batch 2 on a 9 board: area 81, 1782 values per entry, 3564
// in all, with values 0 to 80 and 1782 to 1862 set to 1.
fw::Result<WarmupInputs> warmup_inputs(std::uint64_t batch, std::uint64_t board_size) {
  const auto area = product({board_size, board_size});
  const auto plane_values = area ? product({kSpatialPlanes, *area}) : std::nullopt;
  const auto spatial = plane_values ? product({batch, *plane_values}) : std::nullopt;
  const auto global = product({batch, kGlobalValues});
  WarmupInputs inputs;
  // Both counts also have to fit in bytes, and in memory.
  if (!spatial || !global || *spatial > inputs.spatial.max_size() ||
      *global > inputs.global.max_size())
    return fw::Error(fmt::format("warm-up inputs of batch {} on {}x{} cannot be sized", batch,
                                 board_size, board_size));
  try {
    inputs.spatial.assign(*spatial, 0.0f);
    inputs.global.assign(*global, 0.0f);
  } catch (const std::bad_alloc&) {
    return fw::Error(fmt::format("allocating warm-up inputs of batch {} on {}x{} failed", batch,
                                 board_size, board_size));
  }
  for (std::uint64_t b = 0; b < batch; ++b) {
    // `b * *plane_values` stays below the checked total, so it cannot overflow.
    float* plane = inputs.spatial.data() + b * *plane_values;
    std::fill(plane, plane + *area, 1.0f);
  }
  return inputs;
}

}  // namespace katago_net

// ---- NativeRuntime ----------------------------------------------------------------------

fw::Result<NativeRuntime> NativeRuntime::load(const std::filesystem::path& /*runtime_dir*/,
                                              std::optional<std::filesystem::path> compiled_dir) {
  // The lock serializes concurrent loads. Every failure before `environment_created` is set leaves
  // it false, so a later call can try again. `runtime_dir` is not used.
  std::lock_guard lock(environment_mutex);
  if (environment_created) return fw::Error("only one environment is allowed per process");
  if (!api_or_null())
    return fw::Error(fmt::format("ONNX Runtime {} does not provide API version {}",
                                 OrtGetApiBase()->GetVersionString(), ORT_API_VERSION));
  OrtEnv* env = nullptr;
  ORT_TRY(ort().CreateEnv(logging_level(), "velmora", &env));
  if (!env) return fw::Error("ONNX Runtime created no environment");
  // If this call fails, the environment is released before returning, so it does not stay behind.
  if (OrtStatus* status = ort().EnableTelemetryEvents(env)) {
    ort().ReleaseEnv(env);
    return take(status);
  }
  environment_created = true;
  NativeRuntime runtime;
  runtime.compiled_dir_ = std::move(compiled_dir);
  // The environment is released when the last copy of the runtime drops the shared pointer.
  runtime.environment_ = std::shared_ptr<OrtEnv>(env, [](OrtEnv* e) { ort().ReleaseEnv(e); });
  return runtime;
}

// Adapts the model for the backend: CoreML keeps the five named outputs and uses `CapOp::Clip`,
// while CPU keeps every output and uses `CapOp::Min`. A CoreML cache entry is named only when a
// compiled directory was given. CPU uses the given thread count or the detected one; CoreML passes
// 0, which `configure` does not use.
fw::Result<KataGoNet> NativeRuntime::load_net(std::span<const std::uint8_t> model, Backend backend,
                                              NetShape shape,
                                              std::optional<std::size_t> cpu_threads) const {
  std::optional<std::vector<std::string>> outputs;
  if (backend == Backend::CoreMl)
    outputs =
        std::vector<std::string>{"policy", "value", "miscvalue", "moremiscvalue", "ownership"};
  auto adapted = native_net::adapt(
      model, backend == Backend::CoreMl ? native_net::CapOp::Clip : native_net::CapOp::Min,
      outputs);
  if (!adapted) return std::move(adapted).error();

  std::optional<std::filesystem::path> entry;
  if (backend == Backend::CoreMl && compiled_dir_)
    entry = *compiled_dir_ / katago_net::compiled_net_key(*adapted, shape);

  const std::size_t threads =
      backend == Backend::Cpu ? cpu_threads.value_or(katago_net::cpu_session_threads()) : 0;
  auto built = build_session(environment_.get(), *adapted, backend, shape, entry, threads);
  // A failed build is retried only when a cache entry exists on disk. The entry is removed first,
  // then the session is built once more and a second failure is returned. A removal error is
  // returned as an OS error.
  if (!built) {
    struct stat info;
    if (!entry || ::stat(entry->c_str(), &info) != 0) return std::move(built).error();
    fw::log::warn(kTarget, "discarding compiled net {}: {:#}", entry->string(), built.error());
    std::error_code ec;
    std::filesystem::remove_all(*entry, ec);
    if (ec) return fw::Error::os(ec.value());
    built = build_session(environment_.get(), *adapted, backend, shape, entry, threads);
    if (!built) return std::move(built).error();
  }
  if (entry) {
    // A pruning failure is only logged; the loaded net is still returned.
    if (auto pruned = disk_cache::keep_recent(*entry, kKeepCompiled); !pruned)
      fw::log::warn(kTarget, "pruning compiled nets: {:#}", pruned.error());
  }

  const IoInfo* bin_input = nullptr;
  for (const auto& input : built->inputs)
    if (input.name == "bin_input") {
      bin_input = &input;
      break;
    }
  // The element type of `bin_input` decides float16 for every input and output of the net.
  if (!bin_input) return fw::Error("not a quarnel-format KataGo export (no bin_input)");

  KataGoNet net;
  net.uses_float16 =
      bin_input->is_tensor && bin_input->element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
  for (const auto& input : built->inputs)
    if (input.name == "meta_input") net.has_meta_input = true;
  for (const auto& output : built->outputs)
    if (output.name == "moremiscvalue") net.has_more_misc = true;
  auto metadata = custom_metadata(built->session.get());
  if (!metadata) return std::move(metadata).error();
  net.metadata = std::move(*metadata);
  net.batch = shape.batch;
  net.board_size = shape.board_size;
  for (const auto& input : built->inputs) net.input_names_.push_back(input.name);
  for (const auto& output : built->outputs) net.output_names_.push_back(output.name);
  // The net takes over the session and releases it in its destructor; the names were copied out
  // before the release.
  net.session_ = built->session.release();
  return net;
}

}  // namespace velmora
