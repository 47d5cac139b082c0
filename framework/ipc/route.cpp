/*
 * Implements the Router's two steps: admit runs the permission check and dispatch routes the call,
 * each inside serve_call, so a library exception thrown by either step becomes a rejection of that
 * call. handle runs admit, then dispatch only when admit returns true. Routing sends a
 * "plugin:NAME|CMD" command to the plugin named NAME and any other command to the application's
 * handler.
 */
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

// Formats and logs the text, then returns it, so that serve_call answers the page with the same
// words the log shows.
std::string call_failure(std::string_view command, const std::exception& e) {
  std::string text = fmt::format("command {} failed: {}", command, e.what());
  log::error("velmora_fw::ipc", "{}", text);
  return text;
}

bool Router::admit(InvokeRequest& request) const {
  bool admitted = false;
  // If the check throws, admitted stays false: serve_call has already rejected the call, and
  // handle then skips dispatch.
  serve_call(request.command, request.responder.get(), [&] { admitted = check_.check(request); });
  return admitted;
}

void Router::dispatch(InvokeRequest& request) const {
  // The responder is kept: a body may move the request into a task.
  ResponderPtr responder = request.responder;
  // The name is copied as well, because the not-found answer and serve_call still need it after a
  // body may have moved the request away.
  std::string command = request.command;
  serve_call(command, responder.get(), [&] {
    if (!route(request) && responder)
      responder->reject(fmt::format("Command {} not found", command));
  });
}

void Router::handle(InvokeRequest& request) const {
  if (admit(request)) dispatch(request);
}

// True when a plugin or the handler took the call.
bool Router::route(InvokeRequest& request) const {
  std::string_view name = request.command;
  // A command without the prefix goes to the handler. An empty handler yields false, so dispatch
  // answers "Command {} not found".
  if (name.substr(0, 7) != "plugin:") return handler_ && handler_(request);
  std::string_view rest = name.substr(7);
  auto bar = rest.find('|');
  // Example: "plugin:window|title" gives plugin "window" and command "title". A name with no "|"
  // after the prefix routes nowhere.
  if (bar == std::string_view::npos) return false;
  auto plugin = app_.plugin(rest.substr(0, bar));
  return plugin && plugin->invoke(app_, std::string(rest.substr(bar + 1)), request);
}

}  // namespace velmora::fw
