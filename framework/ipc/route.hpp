// The framework's road of one IPC call: the permission check, then the plugin
// that owns a "plugin:" command or the application's invoke handler, and
// "Command {} not found" when neither takes the call.
#pragma once

#include <functional>
#include <string_view>

#include "framework/app/app.hpp"
#include "framework/ipc/acl.hpp"
#include "framework/ipc/invoke.hpp"

namespace velmora::fw {

// The application's invoke handler: true when it took the call (answered it
// or handed it to a task that will); false leaves the request untouched.
using InvokeHandler = std::function<bool(InvokeRequest&)>;

// Runs `body`, which serves the page call `command`. A library exception
// escaping it (a JSON type error, an out-of-range access, an allocation the
// page sized) fails that call alone: it is logged and answered
// "command {} failed: {}". A panic goes on up, keeping its conventions.
void serve_call(std::string_view command, Responder* responder, const std::function<void()>& body);

class Router {
 public:
  // Reads the grant table and application URL from `app.context()`.
  Router(AppHandle& app, InvokeHandler handler);
  Router(AppHandle& app, PermissionCheck check, InvokeHandler handler);

  // Answers the call exactly once, now or from a task; see serve_call.
  void handle(InvokeRequest& request) const;

  const PermissionCheck& permission_check() const { return check_; }

 private:
  void route(InvokeRequest& request) const;

  AppHandle& app_;
  PermissionCheck check_;
  InvokeHandler handler_;
};

}  // namespace velmora::fw
