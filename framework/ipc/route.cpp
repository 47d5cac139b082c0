#include "framework/ipc/route.hpp"

#include <fmt/format.h>

#include "framework/app/config.hpp"
#include "framework/runtime/log.hpp"
#include "framework/runtime/panic.hpp"

namespace velmora::fw {

Router::Router(AppHandle& app, InvokeHandler handler)
    : Router(app, PermissionCheck(app.context()), std::move(handler)) {}

Router::Router(AppHandle& app, PermissionCheck check, InvokeHandler handler)
    : app_(app), check_(std::move(check)), handler_(std::move(handler)) {}

void serve_call(std::string_view command, Responder* responder, const std::function<void()>& body) {
  try {
    body();
  } catch (const Panic&) {
    throw;
  } catch (const std::exception& e) {
    std::string text = fmt::format("command {} failed: {}", command, e.what());
    log::error("velmora_fw::ipc", "{}", text);
    if (responder) responder->reject(std::move(text));
  }
}

void Router::handle(InvokeRequest& request) const {
  // The responder is kept: a body may move the request into a task.
  ResponderPtr responder = request.responder;
  std::string command = request.command;
  serve_call(command, responder.get(), [&] { route(request); });
}

void Router::route(InvokeRequest& request) const {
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
