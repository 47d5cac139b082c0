/*
 * Runs networks natively for a binary request protocol. Requests arrive as base64 strings through
 * an IPC command. Each request is decoded and its header parsed outside the lock, then runs one op
 * (open, upload, commit, evaluate or close) against a single mutex-guarded State, in order of
 * arrival. State holds network bytes (uploaded in chunks or read from the nets folder), a cache of
 * built sessions keyed by name and shape, and a runtime created on first use. Sessions built on
 * remembered backends are listed in a small JSON file that start-up reads to rebuild them in the
 * background. Every reply starts with a little-endian u32 status, and a failure becomes a
 * status-error reply that carries the error text.
 */
#include "src/native_inference.hpp"

#include <fcntl.h>
#include <onnxruntime_c_api.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "framework/codec/base64.hpp"
#include "framework/codec/debug.hpp"
#include "framework/codec/json_read.hpp"
#include "framework/codec/utf8.hpp"
#include "framework/runtime/async.hpp"
#include "framework/runtime/file.hpp"
#include "framework/runtime/log.hpp"
#include "src/disk_cache.hpp"

namespace velmora {

namespace fs = std::filesystem;
using native_inference::kLogTarget;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Every reply begins with one of these, written by put_u32 as four little-endian bytes.
constexpr std::uint32_t kStatusOk = 0;
// Tells the client that the name has no network here, so it must upload one and commit it.
constexpr std::uint32_t kStatusSendNet = 1;
constexpr std::uint32_t kStatusError = 2;

// The op is the first byte of a request; any other value is answered with an "unknown op" error.
constexpr std::uint8_t kOpOpen = 1;
constexpr std::uint8_t kOpCommit = 2;
constexpr std::uint8_t kOpEvaluate = 3;
constexpr std::uint8_t kOpClose = 4;
constexpr std::uint8_t kOpUpload = 5;

// Inclusive upper bounds checked by parse_header and by the start-up warm-up; zero is refused for
// both.
constexpr std::uint64_t kMaxBatch = 64;
constexpr std::uint64_t kMaxBoard = 19;
// The shapes a request may ask for (a close names no board size).
bool batch_supported(const NetShape& shape) { return shape.batch > 0 && shape.batch <= kMaxBatch; }
bool shape_supported(const NetShape& shape) {
  return batch_supported(shape) && shape.board_size > 0 && shape.board_size <= kMaxBoard;
}

// Shared by parse_header and warm_recent_sessions, so both report a refused shape with the same
// text.
fw::Error unsupported(const NetShape& shape) {
  return fw::Error(fmt::format("unsupported shape {}", debug(shape)));
}

// Per-row counts of binary16 values in the evaluation inputs. The first is multiplied by the board
// area, and the third is used only when the net has a meta input.
constexpr std::uint64_t kSpatialPlanes = 22;
constexpr std::uint64_t kGlobalWidth = 19;
constexpr std::uint64_t kMetaWidth = 192;

// ---- files ----------------------------------------------------------------

// Writes the model through "{name}.partial" and renames it over the stored file,
// so a file that is not whole never carries the stored name. The partial file
// is made anew: whatever was left at its name (a link included) is removed
// first, never written through. Everything happens in the nets folder held
// open, which is never a link.
fw::Status store_net(const fs::path& nets_dir, const std::string& name,
                     std::span<const std::uint8_t> model) {
  // The name is checked here first, so a name with a slash or a leading dot never reaches the
  // folder calls below.
  auto path = native_inference::stored_net_path(nets_dir, name);
  if (!path) return path.error();
  auto folder = fw::file::Folder::open(nets_dir, disk_cache::kOwnedSteps, true);
  if (!folder) return std::move(folder).error();
  const int dir = folder->fd();
  const std::string stored_name = path->filename().string();
  // For example, "b18.onnx" gives "b18.partial".
  const std::string partial = fs::path(stored_name).replace_extension("partial").string();
  fw::Status stored;
  // A missing partial file is the usual case and is not an error; any other unlink failure stops
  // the store.
  if (::unlinkat(dir, partial.c_str(), 0) != 0 && errno != ENOENT) stored = fw::Error::last_os();
  if (stored) stored = fw::file::write_new(*folder, partial, model);
  if (stored && ::renameat(dir, partial.c_str(), dir, stored_name.c_str()) != 0)
    stored = fw::Error::last_os();
  // Reached when the unlink, the write or the rename fails.
  if (!stored) {
    // An older stored file no longer holds this name's network.
    ::unlinkat(dir, stored_name.c_str(), 0);
    return stored;
  }
  // Prunes the folder to kKeepNets files, but only after a successful rename.
  return disk_cache::keep_recent(*path, native_inference::kKeepNets);
}

// ---- recent-sessions.json -------------------------------------------------

std::optional<RecentSession> entry_from_json(const nlohmann::json& value) {
  // Pointers into `value`, so that the object form and the pair form share the checks below.
  const nlohmann::json* name = nullptr;
  const nlohmann::json* shape = nullptr;
  // The object form needs "name" and "shape" and ignores any other member; the pair form is
  // exactly [name, shape].
  if (value.is_object()) {
    auto n = value.find("name");
    auto s = value.find("shape");
    if (n == value.end() || s == value.end()) return std::nullopt;
    name = &*n;
    shape = &*s;
  } else if (value.is_array() && value.size() == 2) {
    name = &value[0];
    shape = &value[1];
  } else {
    return std::nullopt;
  }
  if (!name->is_string()) return std::nullopt;
  // A shape that does not parse rejects the entry, and parse_recent then rejects the whole file.
  auto parsed = net_shape_from_json(*shape);
  if (!parsed) return std::nullopt;
  return RecentSession{name->get<std::string>(), *parsed};
}

// Returns nullopt for anything other than a JSON array whose every element is an entry. One bad
// entry discards the whole list rather than keeping part of it.
std::optional<std::vector<RecentSession>> parse_recent(std::span<const std::uint8_t> bytes) {
  using Event = nlohmann::json::parse_event_t;
  // The parsed value keeps only the last of repeated keys: a repeated member of an
  // entry, or of the object form of its shape, makes the file unreadable. Members
  // of anything else the reader skips may repeat.
  enum class Role { Other, Entry, PairEntry, Shape };
  // One open object or array, tracked through the parser's events so that duplicate keys can be
  // seen before the parsed value keeps only the last one.
  struct Container {
    bool object;
    Role role;
    std::string last_key;           // objects: the member being read
    std::size_t elements = 0;       // arrays: the elements read so far
    std::vector<std::string> seen;  // entries and shapes: the members read
  };
  // The stack of containers that are open at the current parse position; the top-level value is at
  // the bottom.
  std::vector<Container> open;
  bool repeated = false;
  // Decides the role of a container that is about to open from its parent. Inside the top-level
  // array, an object is an entry and an array is a pair entry. A shape is an object that is either
  // the value of an entry's "shape" key or the second element of a pair (one element already
  // read).
  auto role_of_next = [&](bool object) {
    if (open.empty()) return Role::Other;
    const Container& parent = open.back();
    if (open.size() == 1 && !parent.object) return object ? Role::Entry : Role::PairEntry;
    if (!object) return Role::Other;
    if (parent.role == Role::Entry && parent.last_key == "shape") return Role::Shape;
    if (parent.role == Role::PairEntry && parent.elements == 1) return Role::Shape;
    return Role::Other;
  };
  // Counts a finished element of the enclosing array; for a closed container it runs after the
  // pop, so the parent gets the count.
  auto element_done = [&] {
    if (!open.empty() && !open.back().object) ++open.back().elements;
  };
  // Returning true on every event keeps every value, so the callback only observes and never
  // filters the parse.
  auto watch = [&](int, Event event, nlohmann::json& parsed) {
    switch (event) {
      case Event::object_start:
      case Event::array_start: {
        const bool object = event == Event::object_start;
        open.push_back({object, role_of_next(object), {}, 0, {}});
        break;
      }
      case Event::object_end:
      case Event::array_end:
        if (!open.empty()) open.pop_back();
        element_done();
        break;
      case Event::value:
        element_done();
        break;
      case Event::key:
        if (!open.empty() && parsed.is_string()) {
          Container& c = open.back();
          c.last_key = parsed.get<std::string>();
          // Only the members that entry_from_json and the shape reader look at are checked for
          // repeats; other keys pass.
          const bool known =
              (c.role == Role::Entry && (c.last_key == "name" || c.last_key == "shape")) ||
              (c.role == Role::Shape && (c.last_key == "batch" || c.last_key == "board_size"));
          if (known) {
            if (std::find(c.seen.begin(), c.seen.end(), c.last_key) != c.seen.end())
              repeated = true;
            c.seen.push_back(c.last_key);
          }
        }
        break;
    }
    return true;
  };
  // The parser skips a leading byte order mark, which is not JSON whitespace.
  static constexpr std::uint8_t kBom[] = {0xEF, 0xBB, 0xBF};
  // A file that starts with a byte order mark is refused here rather than handed to the parser.
  if (bytes.size() >= 3 && std::equal(kBom, kBom + 3, bytes.begin())) return std::nullopt;
  // A file nested deeper than the bound reads as unreadable, like any other
  // that is not a list of entries.
  fw::JsonRead read =
      fw::read_json({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, watch);
  // A file is refused if parsing failed, if any watched key was repeated, or if the top level is
  // not an array.
  if (!read.value || repeated || !read.value->is_array()) return std::nullopt;
  const nlohmann::json& doc = *read.value;
  std::vector<RecentSession> entries;
  entries.reserve(doc.size());
  for (const auto& element : doc) {
    auto entry = entry_from_json(element);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// ---- little-endian values --------------------------------------------------

std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  // The caller makes sure bytes[at + 1] exists. For example, bytes {0x10, 0x02} give 0x0210 = 528.
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Appends v low byte first, so 1 becomes 01 00 00 00.
void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 24));
}

// Copies `count` binary16 values from little-endian bytes.
void read_halves(const std::uint8_t* from, std::size_t count, f16* to) {
  if (count == 0) return;  // an empty array may have no storage at all
  // On a little-endian host the bytes are already in memory order, so one copy is enough;
  // otherwise each value's bits are put together low byte first.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(to, from, count * 2);
  } else {
    for (std::size_t i = 0; i < count; ++i)
      to[i] = static_cast<f16>(from[2 * i] | (from[2 * i + 1] << 8));
  }
}

// Appends count values as 2·count little-endian bytes after what `out` already holds.
void write_halves(Bytes& out, const f16* from, std::size_t count) {
  if (count == 0) return;
  std::size_t at = out.size();
  out.resize(at + count * 2);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data() + at, from, count * 2);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      out[at + 2 * i] = static_cast<std::uint8_t>(from[i]);
      out[at + 2 * i + 1] = static_cast<std::uint8_t>(from[i] >> 8);
    }
  }
}

Bytes status_only(std::uint32_t status) {
  Bytes out;
  put_u32(out, status);
  return out;
}

fw::Error truncated() { return fw::Error("request truncated"); }

// Asks ONNX Runtime which execution providers it was built with. Any failure to get the API or the
// list counts as no CoreML, and the provider list is released once it has been read.
bool coreml_provider_available() {
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  if (api == nullptr) return false;
  char** names = nullptr;
  int count = 0;
  if (OrtStatus* st = api->GetAvailableProviders(&names, &count)) {
    api->ReleaseStatus(st);
    return false;
  }
  bool found = false;
  for (int i = 0; i < count; ++i)
    if (std::strcmp(names[i], "CoreMLExecutionProvider") == 0) found = true;
  if (OrtStatus* st = api->ReleaseAvailableProviders(names, count)) api->ReleaseStatus(st);
  return found;
}

// ---- operations -------------------------------------------------------------

fw::Result<Bytes> op_open(State& state, const std::string& name, NetShape shape) {
  // has_net may read the stored file into loaded_nets, so a network that is only on disk also
  // opens without an upload.
  auto has = state.has_net(name);
  if (!has) return has.error();
  if (!*has) {
    // Throws away any partial upload under this name, so the requested upload starts from an empty
    // buffer.
    state.uploads.erase(name);
    return status_only(kStatusSendNet);
  }
  auto net = state.session(name, shape);
  if (!net) return net.error();
  return native_inference::info(**net);
}

// Appends one chunk to the name's buffer. Going past kMaxUpload drops everything buffered for the
// name, so the client must start again.
fw::Result<Bytes> op_upload(State& state, const std::string& name,
                            std::span<const std::uint8_t> chunk) {
  auto& buffer = state.uploads[name];
  const std::uint64_t need = buffer.size() + chunk.size();
  if (need <= native_inference::kMaxUpload) {
    // Grow geometrically, but never past the bound.
    if (need > buffer.capacity())
      buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(need, 2 * buffer.capacity()), native_inference::kMaxUpload)));
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    return status_only(kStatusOk);
  }
  state.uploads.erase(name);
  return fw::Error(fmt::format("{} is larger than any net", name));
}

fw::Result<Bytes> op_commit(State& state, const std::string& name, NetShape shape,
                            std::span<const std::uint8_t> last) {
  // The model is the buffered chunks followed by the last chunk of the commit; without earlier
  // uploads it is only the last chunk.
  Bytes model;
  if (auto it = state.uploads.find(name); it != state.uploads.end()) {
    model = std::move(it->second);
    state.uploads.erase(it);
  }
  model.insert(model.end(), last.begin(), last.end());
  // Every session of this name, whatever its shape, was built from the previous bytes, so all of
  // them are dropped.
  std::erase_if(state.sessions, [&](const auto& entry) { return entry.first.name == name; });

  // A store failure is only logged; the network still runs from memory for as long as it stays
  // loaded.
  if (auto stored = store_net(state.nets_dir, name, model); !stored)
    fw::log::warn(kLogTarget, "storing {}: {:#}", name, stored.error());
  state.loaded_nets.insert_or_assign(name, std::make_shared<const Bytes>(std::move(model)));

  auto net = state.session(name, shape);
  if (net) return native_inference::info(**net);
  // If the bytes cannot be built into a session, they are removed from memory and from disk, so a
  // later open asks for the network again.
  state.loaded_nets.erase(name);
  // Removed from the real nets folder only, never through a link in its place.
  auto path = native_inference::stored_net_path(state.nets_dir, name);
  auto folder = fw::file::Folder::open(state.nets_dir, disk_cache::kOwnedSteps, false);
  if (path && folder) ::unlinkat(folder->fd(), path->filename().c_str(), 0);
  return std::move(net).error();
}

fw::Result<Bytes> op_evaluate(State& state, const std::string& name, NetShape shape,
                              std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return truncated();
  // The first two payload bytes hold the number of filled rows; forward checks that it lies
  // between 1 and the session's batch.
  std::uint64_t rows = le16(payload, 0);
  auto found = state.session(name, shape);
  if (!found) return found.error();
  const KataGoNet& net = **found;
  auto outputs = native_inference::forward(net, rows, payload.subspan(2));
  if (!outputs) return outputs.error();
  const RawOutputs<f16>& out = *outputs;

  // For example, on a 19×19 board, area is 361 and each policy channel holds 362 values (the extra
  // one after the board).
  const std::uint64_t area = net.board_size * net.board_size;
  const std::uint64_t c = out.policy_channels, m = out.misc_width, k = out.more_misc_width;
  struct Part {
    const char* name;
    const std::vector<f16>& values;
    std::uint64_t width;
  };
  // The order of this array is the order of the outputs in the reply, after the four u32 fields.
  const Part parts[] = {{"policy", out.policy, c * (area + 1)},
                        {"value", out.value, 3},
                        {"miscvalue", out.miscvalue, m},
                        {"moremiscvalue", out.moremiscvalue, k},
                        {"ownership", out.ownership, area}};
  // The 16 bytes are the status and the three widths. Only the filled rows are sent back, not the
  // full batch.
  std::uint64_t total = 16;
  for (const auto& part : parts) {
    // The run checks these lengths; the reply never reads past an output.
    if (part.values.size() < rows * part.width)
      return fw::Error(fmt::format("{} holds {} values, expected {}", part.name, part.values.size(),
                                   net.batch * part.width));
    total += 2 * rows * part.width;
  }
  Bytes reply;
  reply.reserve(total);
  put_u32(reply, kStatusOk);
  put_u32(reply, static_cast<std::uint32_t>(c));
  put_u32(reply, static_cast<std::uint32_t>(m));
  put_u32(reply, static_cast<std::uint32_t>(k));
  for (const auto& part : parts) write_halves(reply, part.values.data(), rows * part.width);
  return reply;
}

// Closes every board size of the name at this batch, and removes those entries from the recent
// list.
fw::Result<Bytes> op_close(State& state, const std::string& name, std::uint64_t batch) {
  std::erase_if(state.sessions, [&](const auto& entry) {
    return entry.first.name == name && entry.first.shape.batch == batch;
  });
  state.recent.forget(name, batch);
  bool remaining = std::any_of(state.sessions.begin(), state.sessions.end(),
                               [&](const auto& entry) { return entry.first.name == name; });
  // When the last session of the name goes away, its bytes and any pending upload are freed. A
  // later open then reads the stored file again.
  if (!remaining) {
    state.loaded_nets.erase(name);
    state.uploads.erase(name);
  }
  return status_only(kStatusOk);
}

// A request whose header has been read; `payload` points into the request's bytes.
struct Header {
  std::uint8_t op = 0;
  std::string name;
  NetShape shape;
  std::span<const std::uint8_t> payload;
};

// Reads and checks the header, without the lock.
fw::Result<Header> parse_header(std::span<const std::uint8_t> request) {
  const std::size_t n = request.size();
  if (n < 2) return truncated();
  const std::uint8_t op = request[0];
  const std::size_t name_len = request[1];
  // n is at least 2 here, so the subtractions cannot wrap around.
  if (n - 2 < name_len) return truncated();
  std::string_view name_bytes(reinterpret_cast<const char*>(request.data() + 2), name_len);
  if (auto valid = fw::utf8::validate(name_bytes); !valid) return valid.error();
  if (n - 2 - name_len < 4) return truncated();
  NetShape shape{le16(request, 2 + name_len), le16(request, 4 + name_len)};
  // A close only carries a batch, so its board-size field is not checked.
  if (op == kOpClose ? !batch_supported(shape) : !shape_supported(shape)) return unsupported(shape);
  // The payload is a view into `request`, so the request's bytes must outlive the returned header.
  return Header{op, std::string(name_bytes), shape, request.subspan(6 + name_len)};
}

// Performs the op under the State lock.
fw::Result<Bytes> perform(fw::Mutex<State>& mutex, const Header& header) {
  const std::string& name = header.name;
  const NetShape shape = header.shape;
  const auto payload = header.payload;
  auto locked = mutex.lock();  // a poisoned lock is taken over
  State& state = *locked.guard;
  switch (header.op) {
    case kOpOpen:
      return op_open(state, name, shape);
    case kOpUpload:
      return op_upload(state, name, payload);
    case kOpCommit:
      return op_commit(state, name, shape, payload);
    case kOpEvaluate:
      return op_evaluate(state, name, shape, payload);
    case kOpClose:
      return op_close(state, name, shape.batch);
    default:
      return fw::Error(fmt::format("unknown op {}", header.op));
  }
}

// A decoded request on its way to its turn: its bytes and header, or, when the header was
// refused, the answer already made.
struct Decoded {
  Bytes bytes;
  std::optional<Header> header;  // its payload points into `bytes`
  // Already base64-encoded, so it can go straight to the caller.
  std::string answer;
};

// The reply of a request that failed: status error and the error's text.
Bytes error_reply(const fw::Error& error) {
  std::string text = error.alternate();
  Bytes out = status_only(kStatusError);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

}  // namespace

// ---- RecentSessions -----------------------------------------------------------

RecentSessions RecentSessions::load(fs::path path) {
  // path is set before any read, so save() writes to the same place even when loading fails.
  RecentSessions list;
  list.path = std::move(path);
  // Read from the program's folder only, never through a link in its place.
  auto folder = fw::file::Folder::open(list.path.parent_path(), 1, false);
  // A folder or file that cannot be opened or read gives an empty list.
  if (!folder) return list;
  auto bytes = fw::file::read_bytes(*folder, list.path.filename().string(),
                                    native_inference::kMaxRecentFile);
  if (!bytes) return list;
  if (auto entries = parse_recent(*bytes)) list.entries = std::move(*entries);
  return list;
}

void RecentSessions::save() const {
  // Collects each failure as a Status so that it can be logged once below.
  auto saved = [&]() -> fw::Status {
    auto folder = fw::file::Folder::open(path.parent_path(), 1, true);
    if (!folder) return std::move(folder).error();
    // The object form is always written; the pair form is only accepted when reading.
    nlohmann::json doc = nlohmann::json::array();
    for (const auto& entry : entries) {
      nlohmann::json item = nlohmann::json::object();
      item["name"] = entry.name;
      item["shape"] = to_json(entry.shape);
      doc.push_back(std::move(item));
    }
    std::string text;
    try {
      // dump throws on a string that is not valid UTF-8, and the throw becomes an error here.
      text = doc.dump();
    } catch (const nlohmann::json::exception& e) {
      return fw::Error(e.what());
    }
    // Through a fresh name and a rename: a reader (or a kill) never meets half
    // a list, and another name of the old file keeps what it held.
    return fw::file::replace(*folder, path.filename().string(), text);
  }();
  if (!saved) fw::log::warn(kLogTarget, "recording recent sessions: {:#}", saved.error());
}

void RecentSessions::remember(std::string_view name, NetShape shape) {
  // With kKeep 3: for [A,B,C], remembering B gives [B,A,C], and then remembering D gives [D,B,A].
  std::erase_if(entries,
                [&](const RecentSession& e) { return e.name == name && e.shape == shape; });
  entries.insert(entries.begin(), RecentSession{std::string(name), shape});
  if (entries.size() > kKeep) entries.resize(kKeep);
  save();
}

void RecentSessions::forget(std::string_view name, std::uint64_t batch) {
  // Matches by name and batch only, so every board size at that batch is forgotten.
  std::size_t removed = std::erase_if(
      entries, [&](const RecentSession& e) { return e.name == name && e.shape.batch == batch; });
  if (removed > 0) save();
}

// ---- State ----------------------------------------------------------------------

const std::vector<Backend>& native_inference::backends() {
  // Computed once on first call; static initialization makes the first call the only one that
  // probes ONNX Runtime.
  static const std::vector<Backend> list = [] {
    std::vector<Backend> out{Backend::CoreMl};
    if (!coreml_provider_available()) out.push_back(Backend::Cpu);
    return out;
  }();
  return list;
}

bool native_inference::remembered_backend(Backend backend) {
  const auto& list = backends();
  // CoreML sessions are always remembered; CPU sessions are remembered only when CPU is one of the
  // listed backends.
  return backend == Backend::CoreMl ||
         (backend == Backend::Cpu &&
          std::find(list.begin(), list.end(), Backend::Cpu) != list.end());
}

fw::Result<bool> State::has_net(const std::string& name) {
  // Memory is checked first, so a committed network that failed to store still counts as present.
  if (loaded_nets.contains(name)) return true;
  auto path = native_inference::stored_net_path(nets_dir, name);
  if (!path) return path.error();
  // Only a regular file of the real nets folder is a stored network: a link or
  // a FIFO in its place, or a link in place of the folder, is not read.
  auto folder = fw::file::Folder::open(nets_dir, disk_cache::kOwnedSteps, false);
  // A missing folder just means nothing has been stored yet, so only other failures are logged.
  if (!folder) {
    if (folder.error().os_code() != ENOENT)
      fw::log::warn(kLogTarget, "opening stored nets: {:#}", folder.error());
    return false;
  }
  auto bytes =
      fw::file::read_bytes(*folder, path->filename().string(), native_inference::kMaxUpload);
  if (!bytes) return false;
  // A successful read also prunes the folder; a pruning failure is logged and does not stop the
  // load.
  if (auto kept = disk_cache::keep_recent(*path, native_inference::kKeepNets); !kept)
    fw::log::warn(kLogTarget, "pruning stored nets: {:#}", kept.error());
  loaded_nets.insert_or_assign(name, std::make_shared<const Bytes>(std::move(*bytes)));
  return true;
}

// Builds on a cache miss. The runtime is created once, the backends are tried in order until one
// loads, and the net is warmed up before it is cached. A failed warm-up caches nothing.
fw::Result<KataGoNet*> State::session(const std::string& name, NetShape shape) {
  native_inference::SessionKey key{name, shape};
  if (auto it = sessions.find(key); it != sessions.end()) return &it->second;
  auto loaded = loaded_nets.find(name);
  if (loaded == loaded_nets.end()) return fw::Error(fmt::format("{} is not loaded", name));
  std::shared_ptr<const Bytes> model = loaded->second;
  if (!runtime) {
    auto created = NativeRuntime::load(runtime_dir, compiled_dir);
    if (!created) return std::move(created).error();
    runtime.emplace(std::move(*created));
  }

  const auto started = std::chrono::steady_clock::now();
  std::optional<KataGoNet> net;
  Backend used = Backend::CoreMl;
  for (Backend backend : native_inference::backends()) {
    auto built = runtime->load_net(*model, backend, shape);
    if (built) {
      net.emplace(std::move(*built));
      used = backend;
      break;
    }
    fw::log::warn(kLogTarget, "{} {}: {} unavailable: {:#}", name, debug(shape), debug(backend),
                  built.error());
  }
  // Each backend's failure has already been logged above, so this error names only the network.
  if (!net) return fw::Error(fmt::format("no native backend could run {}", name));
  if (auto warmed = net->warm_up(); !warmed) return std::move(warmed).error();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  fw::log::info(kLogTarget, "{} {}: {} session in {:.0f} ms", name, debug(shape), debug(used), ms);

  // Recorded before insertion, so only sessions that built and warmed up are remembered.
  if (native_inference::remembered_backend(used)) recent.remember(name, shape);
  auto [it, inserted] = sessions.insert_or_assign(std::move(key), std::move(*net));
  (void)inserted;
  return &it->second;
}

// ---- NativeInference --------------------------------------------------------------

NativeInference NativeInference::start(const fs::path& runtime_dir, const fs::path& cache_dir) {
  // Loaded before the State exists. The entries are copied because `recent` moves into the State,
  // where later remember calls reorder it.
  RecentSessions recent = RecentSessions::load(cache_dir / "recent-sessions.json");
  std::vector<RecentSession> entries = recent.entries;
  State state;
  state.runtime_dir = runtime_dir;
  state.compiled_dir = cache_dir / "compiled-nets";
  state.nets_dir = cache_dir / "nets";
  state.recent = std::move(recent);
  auto shared = std::make_shared<fw::Mutex<State>>(std::move(state));
  if (!entries.empty()) {
    // The detached task holds its own reference to the mutex, so the warm-up can outlive this call
    // and run beside incoming requests.
    fw::Runtime::global().spawn_blocking_detached([shared, entries = std::move(entries)] {
      native_inference::warm_recent_sessions(*shared, entries);
    });
  }
  return NativeInference{std::nullopt, std::move(shared)};
}

// ---- free functions -----------------------------------------------------------------

fw::Result<fs::path> native_inference::stored_net_path(const fs::path& nets_dir,
                                                       std::string_view name) {
  // A name may use ASCII letters, digits, '-', '.' and '_', and may not start with '.', so "..",
  // hidden names and paths are refused. For example, "b18.v2" gives nets_dir/"b18.v2.onnx".
  auto allowed = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  };
  bool valid =
      !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), allowed);
  if (!valid) return fw::Error(fmt::format("{} is not a net name", fw::debug_quote(name)));
  return nets_dir / fmt::format("{}.onnx", name);
}

void native_inference::warm_recent_sessions(fw::Mutex<State>& mutex,
                                            const std::vector<RecentSession>& entries) {
  // Iterates the caller's copy, because each successful session() calls remember and reorders
  // state.recent.entries.
  for (const auto& entry : entries) {
    // A new lock for each entry lets requests that arrive during the warm-up run between builds.
    auto locked = mutex.lock();  // a poisoned lock is taken over
    State& state = *locked.guard;
    // Only what a request could have built: a file's other shapes are not built at all.
    if (!shape_supported(entry.shape)) {
      fw::log::warn(kLogTarget, "warming {} {}: {:#}", entry.name, debug(entry.shape),
                    unsupported(entry.shape));
      if (std::erase(state.recent.entries, entry) > 0) state.recent.save();
      continue;
    }
    auto has = state.has_net(entry.name);
    // A network with no stored file is skipped without a log; an error from has_net is logged
    // below.
    if (has && !*has) continue;
    fw::Status warmed;
    if (!has) {
      warmed = std::move(has).error();
    } else if (auto net = state.session(entry.name, entry.shape); !net) {
      warmed = std::move(net).error();
    }
    if (!warmed)
      fw::log::warn(kLogTarget, "warming {} {}: {:#}", entry.name, debug(entry.shape),
                    warmed.error());
  }
}

fw::Result<Bytes> native_inference::info(const KataGoNet& net) {
  // The reply JSON holds the "hasMetaInput" flag and a "metadata" object copied from the net's
  // key/value pairs.
  nlohmann::json metadata = nlohmann::json::object();
  for (const auto& [key, value] : net.metadata) metadata[key] = value;
  nlohmann::json doc = nlohmann::json::object();
  doc["hasMetaInput"] = net.has_meta_input;
  doc["metadata"] = std::move(metadata);
  std::string text;
  try {
    text = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return fw::Error(e.what());
  }
  Bytes out = status_only(kStatusOk);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

fw::Result<RawOutputs<f16>> native_inference::forward(const KataGoNet& net, std::uint64_t rows,
                                                      std::span<const std::uint8_t> values) {
  // Requests with fewer rows than the batch are padded with zeros, but a request with no rows is
  // refused.
  if (rows == 0 || rows > net.batch)
    return fw::Error(fmt::format("{} rows do not fit the batch-{} session", rows, net.batch));
  const std::uint64_t area = net.board_size * net.board_size;
  const std::uint64_t widths[] = {kSpatialPlanes * area, kGlobalWidth,
                                  net.has_meta_input ? kMetaWidth : 0};
  // Each value takes two bytes. For example, on a 19×19 board without meta and with rows 2:
  // 2·2·(22·361 + 19 + 0) = 31844 bytes.
  const std::uint64_t expected = 2 * rows * (widths[0] + widths[1] + widths[2]);
  if (values.size() != expected)
    return fw::Error(fmt::format("payload holds {} bytes, expected {}", values.size(), expected));

  std::vector<f16> arrays[3];
  const std::uint8_t* at = values.data();
  for (int i = 0; i < 3; ++i) {
    // Each array is sized for the full batch, and rows beyond `rows` stay zero. Without meta input
    // the third array is empty, and read_halves returns early for a count of zero.
    arrays[i].assign(net.batch * widths[i], 0);
    read_halves(at, rows * widths[i], arrays[i].data());
    // The inputs are packed one after another: all spatial rows, then all global rows, then all
    // meta rows.
    at += 2 * rows * widths[i];
  }
  std::optional<std::span<const f16>> meta;
  if (net.has_meta_input) meta = std::span<const f16>(arrays[2]);
  return net.forward(std::span<const f16>(arrays[0]), std::span<const f16>(arrays[1]), meta);
}

// The synchronous path: it parses and then performs under the lock at once, without the
// arrival-order line used by the IPC command.
std::vector<std::uint8_t> native_inference::reply(fw::Mutex<State>& state,
                                                  std::span<const std::uint8_t> request) {
  auto header = parse_header(request);
  if (!header) return error_reply(header.error());
  auto result = perform(state, *header);
  if (!result) return error_reply(result.error());
  return std::move(*result);
}

// ---- IPC commands -------------------------------------------------------------------

nlohmann::json native_inference_transport(const NativeInference& inference) {
  nlohmann::json answer = nlohmann::json::object();
  // With a socket URL the client talks to it directly; otherwise requests come through
  // native_inference_request.
  if (inference.socket_url) {
    answer["kind"] = "socket";
    answer["url"] = *inference.socket_url;
  } else {
    answer["kind"] = "relay";
  }
  return answer;
}

void native_inference_request(std::shared_ptr<NativeInference> inference, std::string request,
                              std::function<void(fw::Result<std::string>)> done) {
  // The State and the turn are taken out before `inference` is released, so the tasks below keep
  // only what they use.
  std::shared_ptr<fw::Mutex<State>> state = inference->state;
  // The request's turn at the State lock is taken now, in order of arrival.
  fw::Line::Place turn = inference->line.take();
  inference.reset();
  // Decoding and the header beside other requests: a malformed request is answered from here
  // and never waits for another one.
  fw::Runtime::global().spawn_blocking(
      [request = std::move(request)]() mutable -> fw::Result<Decoded> {
        auto bytes = fw::base64::decode(request);
        // Swapping with an empty string frees the base64 text now, instead of keeping it alive
        // until the task ends.
        std::string().swap(request);
        if (!bytes) return std::move(bytes).error();
        Decoded decoded{std::move(*bytes), {}, {}};
        // The header's payload points into decoded.bytes. Moving a vector keeps its buffer, so the
        // view stays valid after Decoded is moved below.
        auto header = parse_header(decoded.bytes);
        if (!header) {
          decoded.answer = fw::base64::encode(error_reply(header.error()));
          // A refused request keeps only its encoded answer; its bytes are freed at once.
          Bytes().swap(decoded.bytes);
        } else {
          decoded.header = std::move(*header);
        }
        return decoded;
      },
      [state = std::move(state), turn = std::move(turn),
       done = std::move(done)](fw::JobResult<fw::Result<Decoded>> outcome) mutable {
        // The decoding task itself failed to run to completion, so the join error's text is the
        // answer.
        if (auto* failed = std::get_if<fw::JoinError>(&outcome))
          return done(fw::Error(failed->text()));
        auto& decoded = std::get<0>(outcome);
        if (!decoded) return done(std::move(decoded).error());
        // A refused header is answered here without running an op.
        if (!decoded->header) return done(std::move(decoded->answer));
        // The op at its turn; until then it holds no thread.
        fw::Runtime::global().spawn_blocking(
            std::move(turn),
            [state = std::move(state), request = std::make_shared<Decoded>(std::move(
                                           *decoded))]() mutable -> fw::Result<std::string> {
              auto result = perform(*state, *request->header);
              // The request bytes and the state reference are released before encoding, so the
              // encoded reply is the only large buffer left.
              request.reset();
              Bytes reply = result ? std::move(*result) : error_reply(result.error());
              state.reset();
              return fw::base64::encode(reply);
            },
            [done = std::move(done)](fw::JobResult<fw::Result<std::string>> outcome) {
              fw::answer_job(outcome, done);
            });
      });
}

}  // namespace velmora
