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
// The message read as UTF-8 (invalid sequences replaced): working directory and arguments.
std::pair<std::string, std::vector<std::string>> decode_message(std::string_view bytes);

// Sets up during the build: hands over and exits when an instance runs,
// else listens on the socket (a task of the async runtime) and calls `callback`
// there for every later launch. The socket file is removed at exit.
PluginPtr init(Callback callback);

}  // namespace velmora::fw::plugins::single_instance
