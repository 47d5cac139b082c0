// One IPC call from a page, as the framework hands it to the permission
// check, the plugins and the command dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/ipc/channel.hpp"
#include "framework/runtime/error.hpp"

namespace velmora::fw {

class WindowHandle;
struct GrantEntry;

// Answers one call exactly once. Later answers are ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  // A success: the JSON value of the answer (null for nothing).
  virtual void resolve(nlohmann::json value) = 0;
  // A failure: the page's promise rejects with this text.
  virtual void reject(std::string text) = 0;
};
using ResponderPtr = std::shared_ptr<Responder>;

// The answer of a call whose page was replaced before the call took effect.
inline constexpr const char* kPageGone = "the page that made this call is gone";

struct InvokeRequest {
  // The command name exactly as the page sent it ("fox_connect", "plugin:window|close").
  std::string command;
  // Set by the native side from the calling web view, never from the request.
  std::string window_label;
  std::string webview_label;
  // The calling web view's current URL (may be unparsable: then it counts as remote).
  std::string url;
  // The arguments: a JSON value (normally an object), or raw bytes.
  nlohmann::json args = nlohmann::json::object();
  std::optional<std::vector<std::uint8_t>> raw;
  // Request headers, names in lower case.
  std::map<std::string, std::string> headers;
  // The page of the calling web view the call was admitted under: the web
  // view's page generation at admission. Once the web view shows another
  // page, the call affects nothing of the web view.
  std::uint64_t page = 0;
  // The window that hosts the calling web view; null when it is not a web-view window.
  std::shared_ptr<WindowHandle> window;
  // Turns a channel argument value (as the page serialised it) into a channel to that page.
  std::function<Result<ChannelPtr>(const nlohmann::json&)> channel_from;
  // The grant entries that allowed the call (filled in by the permission check).
  std::vector<const GrantEntry*> grants;
  ResponderPtr responder;

  const std::string* header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

}  // namespace velmora::fw
