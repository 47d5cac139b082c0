// The bodies of the program's eleven IPC commands, as the command dispatcher
// calls them once the arguments are decoded. `run` fills this table with the
// owners' functions; tests may fill it with their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/app/app.hpp"
#include "framework/ipc/channel.hpp"
#include "framework/runtime/error.hpp"

namespace velmora {

class FoxSockets;       // src/fox_socket.hpp, managed state
class NativeInference;  // src/native_inference.hpp, managed state

template <class T>
using Done = std::function<void(fw::Result<T>)>;
using DoneStatus = std::function<void(fw::Status)>;

// Raw bytes, or a JSON value that must be an array of byte values.
using FoxSendBody = std::variant<std::vector<std::uint8_t>, nlohmann::json>;

struct CommandBodies {
  // Asynchronous: each runs as a task and answers through `done`; an error's
  // message() is the failure text the page receives.
  std::function<void(std::string name, Done<std::optional<std::string>> done)> secret_load;
  std::function<void(std::string name, std::string secret, DoneStatus done)> secret_save;
  std::function<void(std::string name, DoneStatus done)> secret_forget;
  std::function<void(std::shared_ptr<NativeInference>, std::string request, Done<std::string> done)>
      native_inference_request;
  std::function<nlohmann::json(const NativeInference&)> native_inference_transport;
  std::function<void(std::shared_ptr<FoxSockets>, std::string host, std::uint16_t port,
                     fw::ChannelPtr on_event, Done<std::uint32_t> done)>
      fox_connect;
  std::function<void(std::shared_ptr<FoxSockets>, FoxSendBody body,
                     std::optional<std::string> fox_socket, std::optional<std::string> fox_command,
                     DoneStatus done)>
      fox_send;
  std::function<void(std::shared_ptr<FoxSockets>, std::uint32_t id, DoneStatus done)> fox_close;

  // Inline: run on the thread that delivered the call.
  std::function<std::optional<std::string>()> take_native_panic;
  std::function<void()> request_notification_permission;
  std::function<fw::Status(const fw::WindowPtr& window, bool hidden)> set_window_buttons_hidden;
};

}  // namespace velmora
