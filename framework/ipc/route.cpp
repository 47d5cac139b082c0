#include "framework/ipc/route.hpp"

#include <fmt/format.h>

#include "framework/app/config.hpp"

namespace velmora::fw {

Router::Router(AppHandle& app, InvokeHandler handler)
    : Router(app, PermissionCheck(app.context()), std::move(handler)) {}

Router::Router(AppHandle& app, PermissionCheck check, InvokeHandler handler)
    : app_(app), check_(std::move(check)), handler_(std::move(handler)) {}

void Router::handle(InvokeRequest& request) const {
  if (!check_.check(request)) return;
  std::string_view name = request.command;
  if (name.substr(0, 7) == "plugin:") {
    std::string_view rest = name.substr(7);
    auto bar = rest.find('|');
    if (bar != std::string_view::npos) {
      if (auto plugin = app_.plugin(rest.substr(0, bar))) {
        std::string command(rest.substr(bar + 1));
        if (plugin->invoke(app_, command, request)) return;
      }
    }
  } else if (handler_ && handler_(request)) {
    return;
  }
  if (request.responder)
    request.responder->reject(fmt::format("Command {} not found", request.command));
}

}  // namespace velmora::fw
