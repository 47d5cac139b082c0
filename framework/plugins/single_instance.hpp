// The single-instance plugin: a later launch hands its working directory and
// arguments to the running instance over a Unix socket and exits with status 0.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app/app.hpp"

namespace velmora::fw::plugins::single_instance {

using Callback =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// "/tmp/" + the identifier with '.' and '-' as '_' + "_si.sock".
std::string socket_path(std::string_view identifier);

// The working directory, two zero bytes, the arguments joined by single zero bytes.
std::string encode_message(std::string_view cwd, const std::vector<std::string>& args);
// The working directory and the arguments of a message; bytes that are not
// UTF-8 fail with the UTF-8 check's text.
Result<std::pair<std::string, std::vector<std::string>>> decode_message(std::string_view bytes);

// How long a connection may take to deliver its whole message, and how many
// connections may be read at once (the oldest is dropped beyond that).
inline constexpr int kReadLimitMs = 5000;
inline constexpr std::size_t kMaxPending = 16;
// The longest message read.
inline constexpr std::size_t kMaxMessage = std::size_t(1) << 20;

// Sets up during the build: hands over and exits when an instance runs, else
// listens on the socket on a thread of its own, named "single-instance", and
// calls `callback` there for every later launch. Connections are read side by
// side, so a slow one holds up no other. The socket file is removed at exit.
PluginPtr init(Callback callback);

}  // namespace velmora::fw::plugins::single_instance
