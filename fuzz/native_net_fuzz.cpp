// libFuzzer harness for the model adapter: any bytes, every argument shape.
// Besides the sanitizers it checks that a result is deterministic and that its
// model and graph fields read back without error.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "src/native_net.hpp"

using namespace velmora::native_net;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_fields(Bytes message) {
  auto all = Fields::collect(message);
  if (!all.ok()) return;
  const std::uint8_t* at = message.data();
  for (const Field& f : *all) {
    require(f.raw.data() == at);
    require(f.payload.data() + f.payload.size() == f.raw.data() + f.raw.size());
    require(f.wire_type == 0 || f.wire_type == 1 || f.wire_type == 2 || f.wire_type == 5);
    at += f.raw.size();
  }
  require(at == message.data() + message.size());
}

void check_result(Bytes model, CapOp cap, const std::optional<std::vector<std::string>>& outs) {
  auto first = adapt(model, cap, outs);
  if (!first.ok()) return;
  auto again = adapt(model, cap, outs);
  require(again.ok() && *again == *first);
  auto top = Fields::collect(*first);
  require(top.ok());
  for (const Field& f : *top)
    if (f.number == 7 && f.wire_type == 2) require(Fields::collect(f.payload).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  check_fields(in);
  Bytes cursor = in;
  (void)varint(cursor);
  (void)child(in);
  (void)input_type(in, "bin_input");
  check_result(in, CapOp::Min, std::nullopt);
  check_result(
      in, CapOp::Clip,
      std::vector<std::string>{"policy", "value", "miscvalue", "moremiscvalue", "ownership"});
  check_result(in, CapOp::Min, std::vector<std::string>{"value", ""});
  return 0;
}
