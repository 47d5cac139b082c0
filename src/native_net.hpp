// Rewrites a serialized ONNX model (protobuf wire format) before ONNX Runtime
// loads it: prunes the graph to the listed outputs and caps the input of every
// Softplus that feeds only Tanh nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/runtime/error.hpp"

namespace velmora::native_net {

using Bytes = std::span<const std::uint8_t>;

enum class CapOp { Min, Clip };

// One field of a protobuf message; both views point into the message read.
struct Field {
  std::uint32_t number = 0;
  std::uint8_t wire_type = 0;
  Bytes payload;
  Bytes raw;
};

// Reads one varint from the front of `cursor` and advances it.
fw::Result<std::uint64_t> varint(Bytes& cursor);

// A lazy sequence over the fields of one message. After an error it ends.
class Fields {
 public:
  explicit Fields(Bytes message) : cursor_(message) {}
  // The next field, an error, or nothing at the end.
  std::optional<fw::Result<Field>> next();
  // All fields, or the first error.
  static fw::Result<std::vector<Field>> collect(Bytes message);

 private:
  Bytes cursor_;
};

inline Fields fields(Bytes message) { return Fields(message); }

// The payload of the first field numbered 1, nothing when there is none.
fw::Result<std::optional<Bytes>> child(Bytes message);

// Appends one length-delimited field with a one-byte key (field numbers 1 to 15).
void put_bytes(std::vector<std::uint8_t>& out, std::uint32_t number, Bytes bytes);

// The element type of the graph input named `name`.
fw::Result<std::uint64_t> input_type(Bytes graph, std::string_view name);

// An empty buffer with room for `size` bytes, as adapt writes its result into:
// room of many megabytes is advised to take transparent huge pages.
std::vector<std::uint8_t> output_buffer(std::size_t size);

// The adapted model. `outputs` absent keeps the whole graph.
fw::Result<std::vector<std::uint8_t>> adapt(Bytes model, CapOp cap,
                                            const std::optional<std::vector<std::string>>& outputs);

}  // namespace velmora::native_net
