// The command dispatcher: the application's invoke handler. It selects one of
// the eleven commands by its exact name, decodes the arguments, runs the three
// inline commands at once and the other eight as tasks on the async runtime,
// and answers each call once: a success as JSON (nothing as null), a failure
// as a text. A task that panics before answering answers with
// "task {} panicked with message {:?}" (or "task {} panicked"); any answer
// after the first is ignored.
#pragma once

#include <memory>

#include "framework/app/app.hpp"
#include "framework/ipc/invoke.hpp"
#include "framework/ipc/route.hpp"
#include "src/commands.hpp"

namespace velmora {

// How the dispatcher reaches the two managed-state values.
struct StateAccess {
  std::shared_ptr<NativeInference> (*inference)(const fw::AppHandle&);
  std::shared_ptr<FoxSockets> (*sockets)(const fw::AppHandle&);
};

// True: the call is one of the eleven and has been answered, or handed to a
// task that will answer it. False: an unknown name (or a command without a
// body); the request is left untouched for the caller to answer.
// `app` and `bodies` must outlive every task started here.
bool dispatch_with(fw::AppHandle& app, const CommandBodies& bodies, fw::InvokeRequest& request,
                   const StateAccess& state);

// The dispatcher with the managed state of `app`. A template so that only the
// caller needs the complete state types.
template <class Inference = NativeInference, class Sockets = FoxSockets>
bool dispatch(fw::AppHandle& app, const CommandBodies& bodies, fw::InvokeRequest& request) {
  static constexpr StateAccess access{
      [](const fw::AppHandle& a) -> std::shared_ptr<NativeInference> {
        return a.state<Inference>();
      },
      [](const fw::AppHandle& a) -> std::shared_ptr<FoxSockets> { return a.state<Sockets>(); }};
  return dispatch_with(app, bodies, request, access);
}

// The dispatcher as the framework's invoke handler.
template <class Inference = NativeInference, class Sockets = FoxSockets>
fw::InvokeHandler invoke_handler(fw::AppHandle& app, std::shared_ptr<const CommandBodies> bodies) {
  return [&app, bodies = std::move(bodies)](fw::InvokeRequest& request) {
    return dispatch<Inference, Sockets>(app, *bodies, request);
  };
}

}  // namespace velmora
