// The framework's road of one IPC call: the permission check, then the plugin
// that owns a "plugin:" command or the application's invoke handler, and
// "Command {} not found" when neither takes the call. The check needs only the
// command name, the labels and the page URL, so a bridge runs it before it
// reads the call's body (admit), and dispatches the call once its arguments
// are read (dispatch).
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app/app.hpp"
#include "framework/ipc/acl.hpp"
#include "framework/ipc/invoke.hpp"
#include "framework/runtime/panic.hpp"

namespace velmora::fw {

// The application's invoke handler: true when it took the call (answered it
// or handed it to a task that will); false leaves the request untouched.
using InvokeHandler = std::function<bool(InvokeRequest&)>;

// The answer "command {} failed: {}" to a call that a library exception
// ended, logged as an error.
std::string call_failure(std::string_view command, const std::exception& e);

// Runs `body`, which serves the page call `command`. A library exception
// escaping it (a JSON type error, an out-of-range access, an allocation the
// page sized) fails that call alone: it is logged and answered
// "command {} failed: {}". A panic goes on up, keeping its conventions.
template <class Body>
void serve_call(std::string_view command, Responder* responder, Body&& body) {
  try {
    body();
  } catch (const Panic&) {
    throw;
  } catch (const std::exception& e) {
    std::string text = call_failure(command, e);
    if (responder) responder->reject(std::move(text));
  }
}

class Router {
 public:
  // Reads the grant table and application URL from `app.context()`.
  Router(AppHandle& app, InvokeHandler handler);
  Router(AppHandle& app, PermissionCheck check, InvokeHandler handler);

  // The permission check alone. False: the call was refused and answered
  // "Command {} not allowed by ACL". True: it goes on, `request.grants`
  // holding the entries that allowed it.
  bool admit(InvokeRequest& request) const;
  // The road of a call that admit let through, without checking it again:
  // answers it exactly once, now or from a task; see serve_call.
  void dispatch(InvokeRequest& request) const;
  // Both steps, for a call whose arguments are already read.
  void handle(InvokeRequest& request) const;

  const PermissionCheck& permission_check() const { return check_; }

 private:
  bool route(InvokeRequest& request) const;

  AppHandle& app_;
  PermissionCheck check_;
  InvokeHandler handler_;
};

}  // namespace velmora::fw
