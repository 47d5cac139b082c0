/*
 * Routes an invoke request by its exact command name to one of the bodies in CommandBodies and
 * makes sure the call is answered once. select turns the name into a Command, and dispatch_with
 * then either answers at once (take_native_panic, request_notification_permission,
 * set_window_buttons_hidden) or passes the request to spawn. spawn wraps the responder in a
 * OnceResponder and runs argument decoding and the body as a task on the global runtime. done_null
 * and done_value turn a body's Status or Result into a JSON resolve or a text reject. An unknown
 * name or a missing body returns false before the request is touched.
 */
#include "src/dispatcher.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "framework/ipc/args.hpp"
#include "framework/runtime/async.hpp"
#include "framework/runtime/panic.hpp"

namespace velmora {

using nlohmann::json;

namespace {

// A null responder makes the answer a no-op instead of a crash; reject below does the same.
void resolve(const fw::ResponderPtr& r, json value) {
  if (r) r->resolve(std::move(value));
}

void reject(const fw::ResponderPtr& r, std::string text) {
  if (r) r->reject(std::move(text));
}

// Completion for bodies that produce no value: success resolves JSON null, failure rejects with
// the error's message. The responder is captured by value, so the callback can run after the
// request is gone.
DoneStatus done_null(fw::ResponderPtr r) {
  return [r = std::move(r)](fw::Status s) {
    if (s)
      resolve(r, nullptr);
    else
      reject(r, s.error().message());
  };
}

// Completion for bodies with a value. An optional string resolves to its text, or to null when
// empty. Any other T goes through json's constructor, so a Result<uint32_t> holding 7 resolves 7.
template <class T>
Done<T> done_value(fw::ResponderPtr r) {
  return [r = std::move(r)](fw::Result<T> v) {
    if (!v) return reject(r, v.error().message());
    if constexpr (std::is_same_v<T, std::optional<std::string>>)
      resolve(r, *v ? json(**v) : json(nullptr));
    else
      resolve(r, json(std::move(*v)));
  };
}

// Rejection text used when a state accessor finds no managed value for the field.
std::string not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      field, command);
}

// Copies the header value out, so the body owns it after the request is released; an absent header
// becomes nullopt.
std::optional<std::string> header(const fw::InvokeRequest& r, const std::string& name) {
  if (const std::string* v = r.header(name)) return *v;
  return std::nullopt;
}

// Passes on the first answer only: a body may answer and then panic, or call
// its `done` twice.
class OnceResponder final : public fw::Responder {
 public:
  explicit OnceResponder(fw::ResponderPtr inner) : inner_(std::move(inner)) {}
  void resolve(json value) override {
    if (claim()) inner_->resolve(std::move(value));
  }
  void reject(std::string text) override {
    if (claim()) inner_->reject(std::move(text));
  }

 private:
  // The exchange marks the responder answered on the first call of either kind. A null inner_
  // still uses up that first call, so later answers are dropped as well.
  bool claim() { return !answered_.exchange(true) && inner_; }
  fw::ResponderPtr inner_;
  std::atomic<bool> answered_{false};
};

// Task ids start at 1 because fetch_add returns the old value. Relaxed order is enough, since only
// distinct values matter.
std::atomic<std::uint64_t> g_last_task_id{0};

// Moves the whole call into a task on the async runtime. A task that panics
// (or throws) answers its call with the panic, as the runtime reports a
// failed job, unless it had answered already.
template <class F>
void spawn(fw::InvokeRequest& request, F run) {
  // The responder is swapped for the shared OnceResponder before the request moves into the task,
  // so both the body and the catch below answer through it. The catch's rejection is dropped if
  // the body already answered.
  auto once = std::make_shared<OnceResponder>(std::move(request.responder));
  request.responder = once;
  const std::uint64_t id = g_last_task_id.fetch_add(1, std::memory_order_relaxed) + 1;
  fw::Runtime::global().spawn(
      [id, once, request = std::move(request), run = std::move(run)]() mutable {
        try {
          run(request);
        } catch (...) {
          // The caught exception becomes message text, which JoinError formats together with the
          // task id.
          fw::PanicOutcome p = fw::panic_from_exception(std::current_exception());
          once->reject(
              fw::JoinError{id, fw::JoinError::Kind::Panicked, std::move(p.message), p.has_text}
                  .text());
        }
      });
}

// None stands for any name that select does not know.
enum class Command {
  SecretForget,
  SecretSave,
  SecretLoad,
  TakeNativePanic,
  RequestNotificationPermission,
  SetWindowButtonsHidden,
  NativeInferenceRequest,
  NativeInferenceTransport,
  FoxClose,
  FoxSend,
  FoxConnect,
  None,
};

// Exact, case-sensitive comparison; every other string maps to None.
Command select(std::string_view name) {
  if (name == "secret_forget") return Command::SecretForget;
  if (name == "secret_save") return Command::SecretSave;
  if (name == "secret_load") return Command::SecretLoad;
  if (name == "take_native_panic") return Command::TakeNativePanic;
  if (name == "request_notification_permission") return Command::RequestNotificationPermission;
  if (name == "set_window_buttons_hidden") return Command::SetWindowButtonsHidden;
  if (name == "native_inference_request") return Command::NativeInferenceRequest;
  if (name == "native_inference_transport") return Command::NativeInferenceTransport;
  if (name == "fox_close") return Command::FoxClose;
  if (name == "fox_send") return Command::FoxSend;
  if (name == "fox_connect") return Command::FoxConnect;
  return Command::None;
}

}  // namespace

bool dispatch_with(fw::AppHandle& app, const CommandBodies& bodies, fw::InvokeRequest& request,
                   const StateAccess& state) {
  // A raw pointer is captured by the tasks, which is why app must outlive every task started here.
  fw::AppHandle* a = &app;
  switch (select(request.command)) {
    case Command::None:
      return false;

    // Inline: answered before returning.
    case Command::TakeNativePanic: {
      // The body is checked before any answer, so returning false leaves the request unanswered
      // for the caller.
      if (!bodies.take_native_panic) return false;
      auto record = bodies.take_native_panic();
      resolve(request.responder, record ? json(*record) : json(nullptr));
      return true;
    }
    case Command::RequestNotificationPermission: {
      if (!bodies.request_notification_permission) return false;
      bodies.request_notification_permission();
      resolve(request.responder, nullptr);
      return true;
    }
    case Command::SetWindowButtonsHidden: {
      if (!bodies.set_window_buttons_hidden) return false;
      // The window check comes before argument decoding, so a call from a non-window webview gets
      // this rejection even when "hidden" is missing.
      if (!request.window) {
        reject(request.responder, "current webview is not a WebviewWindow");
        return true;
      }
      auto hidden = fw::arg_bool(request, "hidden");
      if (!hidden) {
        reject(request.responder, hidden.error().message());
        return true;
      }
      // The same completion as in the tasks, called at once so the call is answered before
      // returning.
      fw::Status s = bodies.set_window_buttons_hidden(request.window, *hidden);
      done_null(request.responder)(std::move(s));
      return true;
    }

    // Asynchronous: the task decodes the arguments, runs the body and answers.
    case Command::SecretForget: {
      if (!bodies.secret_forget) return false;
      // The body is copied into the task. A missing "name" rejects, and the body never runs.
      spawn(request, [body = bodies.secret_forget](fw::InvokeRequest& r) {
        auto name = fw::arg_string(r, "name");
        if (!name) return reject(r.responder, name.error().message());
        body(std::move(*name), done_null(r.responder));
      });
      return true;
    }
    case Command::SecretSave: {
      if (!bodies.secret_save) return false;
      spawn(request, [body = bodies.secret_save](fw::InvokeRequest& r) {
        auto name = fw::arg_string(r, "name");
        if (!name) return reject(r.responder, name.error().message());
        auto secret = fw::arg_string(r, "secret");
        if (!secret) return reject(r.responder, secret.error().message());
        body(std::move(*name), std::move(*secret), done_null(r.responder));
      });
      return true;
    }
    case Command::SecretLoad: {
      if (!bodies.secret_load) return false;
      spawn(request, [body = bodies.secret_load](fw::InvokeRequest& r) {
        auto name = fw::arg_string(r, "name");
        if (!name) return reject(r.responder, name.error().message());
        body(std::move(*name), done_value<std::optional<std::string>>(r.responder));
      });
      return true;
    }
    case Command::NativeInferenceRequest: {
      if (!bodies.native_inference_request) return false;
      // The state is looked up inside the task when it runs, not at dispatch time. State that is
      // not managed at that moment rejects with not_managed.
      spawn(request, [a, state, body = bodies.native_inference_request](fw::InvokeRequest& r) {
        auto inference = state.inference(*a);
        if (!inference) return reject(r.responder, not_managed("inference", r.command));
        auto text = fw::take_arg_string(r, "request");
        if (!text) return reject(r.responder, text.error().message());
        body(std::move(inference), std::move(*text), done_value<std::string>(r.responder));
      });
      return true;
    }
    case Command::NativeInferenceTransport: {
      if (!bodies.native_inference_transport) return false;
      spawn(request, [a, state, body = bodies.native_inference_transport](fw::InvokeRequest& r) {
        auto inference = state.inference(*a);
        if (!inference) return reject(r.responder, not_managed("inference", r.command));
        // The transport body returns its answer directly, and that answer is resolved within the
        // task.
        resolve(r.responder, body(*inference));
      });
      return true;
    }
    case Command::FoxClose: {
      if (!bodies.fox_close) return false;
      spawn(request, [a, state, body = bodies.fox_close](fw::InvokeRequest& r) {
        auto sockets = state.sockets(*a);
        if (!sockets) return reject(r.responder, not_managed("sockets", r.command));
        auto id = fw::arg_u32(r, "id");
        if (!id) return reject(r.responder, id.error().message());
        body(std::move(sockets), *id, done_null(r.responder));
      });
      return true;
    }
    case Command::FoxSend: {
      if (!bodies.fox_send) return false;
      spawn(request, [a, state, body = bodies.fox_send](fw::InvokeRequest& r) {
        auto sockets = state.sockets(*a);
        if (!sockets) return reject(r.responder, not_managed("sockets", r.command));
        // Raw request bytes take precedence over the JSON arguments; whichever is present is moved
        // into the payload.
        FoxSendBody payload =
            r.raw ? FoxSendBody(std::move(*r.raw)) : FoxSendBody(std::move(r.args));
        // Missing headers pass as nullopt; the body decides whether they are required.
        body(std::move(sockets), std::move(payload), header(r, "fox-socket"),
             header(r, "fox-command"), done_null(r.responder));
      });
      return true;
    }
    case Command::FoxConnect: {
      if (!bodies.fox_connect) return false;
      spawn(request, [a, state, body = bodies.fox_connect](fw::InvokeRequest& r) {
        auto sockets = state.sockets(*a);
        if (!sockets) return reject(r.responder, not_managed("sockets", r.command));
        auto host = fw::arg_string(r, "host");
        if (!host) return reject(r.responder, host.error().message());
        auto port = fw::arg_u16(r, "port");
        if (!port) return reject(r.responder, port.error().message());
        // The event channel is decoded last, so a bad host or port rejects before it is read.
        auto channel = fw::arg_channel(r, "onEvent");
        if (!channel) return reject(r.responder, channel.error().message());
        body(std::move(sockets), std::move(*host), *port, std::move(*channel),
             done_value<std::uint32_t>(r.responder));
      });
      return true;
    }
  }
  // Reached only for a value of select outside the cases above.
  return false;
}

}  // namespace velmora
