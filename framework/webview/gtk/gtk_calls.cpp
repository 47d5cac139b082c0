#include "framework/webview/gtk/gtk_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "framework/ipc/json_body.hpp"
#include "framework/ipc/route.hpp"
#include "framework/runtime/async.hpp"
#include "framework/runtime/log.hpp"
#include "framework/runtime/panic.hpp"
#include "framework/webview/gtk/gtk_app.hpp"

namespace velmora::fw::gtk {

namespace {

constexpr const char* kTarget = "velmora_fw::ipc";

}  // namespace

std::optional<std::string> read_arguments(InvokeRequest& request, std::string body) {
  const std::string* type = request.header("content-type");
  if (!type || type->rfind("application/json", 0) != 0) {
    request.raw = std::vector<std::uint8_t>(body.begin(), body.end());
    return std::nullopt;
  }
  JsonRead parsed = parse_json_body(body);
  if (parsed.too_deep)
    return fmt::format("the arguments of {} are nested too deeply", request.command);
  if (!parsed.value) return fmt::format("the arguments of {} are not valid JSON", request.command);
  request.args = std::move(*parsed.value);
  return std::nullopt;
}

struct CallQueue::Call {
  InvokeRequest request;
  Dispatch dispatch;
  GInputStream* stream = nullptr;
  std::string body;  // the bytes read so far, then room for the next read
  std::size_t length = 0;
  bool settled = false;
  bool failed = false;

  ~Call() {
    if (stream) g_object_unref(stream);
  }
};

// What an unfinished read holds on to.
struct CallQueue::PendingRead {
  std::shared_ptr<CallQueue> queue;
  CallPtr call;
};

void CallQueue::push(InvokeRequest request, GInputStream* body, Dispatch dispatch) {
  auto call = std::make_shared<Call>();
  call->request = std::move(request);
  call->dispatch = std::move(dispatch);
  call->stream = body;
  calls_.push_back(call);
  if (body) {
    read_first(call);
  } else {
    parse(call);
  }
}

// The first chunk is read at once, as the old synchronous reading did: an
// ordinary call's body, which the engine already holds, is then complete
// without waiting for turns of the main loop (a move sent while the page
// queues evaluations would otherwise wait for every queued body's turns).
// A body larger than a chunk goes on chunk by chunk.
void CallQueue::read_first(const CallPtr& call) {
  if (!make_room(call)) return;
  GError* error = nullptr;
  gssize n = 0;
  do {
    n = g_input_stream_read(call->stream, call->body.data() + call->length,
                            kBodyChunk - call->length, nullptr, &error);
    if (n > 0) call->length += std::size_t(n);
  } while (n > 0 && call->length < kBodyChunk);
  after_read(call, n, error);
}

bool CallQueue::make_room(const CallPtr& call) {
  std::string& body = call->body;
  try {
    if (body.capacity() < call->length + kBodyChunk)
      body.reserve(std::max(body.capacity() * 2, call->length + kBodyChunk));
    body.resize(call->length + kBodyChunk);
  } catch (const std::exception& e) {
    body = {};
    settle(call, call_failure(call->request.command, e));
    return false;
  }
  return true;
}

void CallQueue::read_next(const CallPtr& call) {
  if (!make_room(call)) return;
  std::string& body = call->body;
  // At idle priority: every other source of the main loop (input, redraws,
  // the web engine's messages, other calls) goes first between two reads.
  g_input_stream_read_async(call->stream, body.data() + call->length, kBodyChunk,
                            G_PRIORITY_DEFAULT_IDLE, nullptr, on_read,
                            new PendingRead{shared_from_this(), call});
}

void CallQueue::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingRead> pending(static_cast<PendingRead*>(data));
  // As in the scheme handler: a library exception is logged, a panic ends the
  // program once its hook has run.
  abort_on_panic([&] {
    try {
      pending->queue->read_done(pending->call, G_INPUT_STREAM(source), result);
    } catch (const Panic&) {
      throw;
    } catch (const std::exception& e) {
      log::error(kTarget, "reading the body of {} failed: {}", pending->call->request.command,
                 e.what());
    }
  });
}

void CallQueue::read_done(const CallPtr& call, GInputStream* stream, GAsyncResult* result) {
  GError* error = nullptr;
  gssize n = g_input_stream_read_finish(stream, result, &error);
  if (n > 0) call->length += std::size_t(n);
  after_read(call, n, error);
}

void CallQueue::after_read(const CallPtr& call, gssize n, GError* error) {
  if (n > 0) {
    read_next(call);
    return;
  }
  g_object_unref(call->stream);
  call->stream = nullptr;
  if (n < 0) {
    log::debug(kTarget, "reading the body of {} failed: {}", call->request.command,
               error ? error->message : "unknown error");
    g_clear_error(&error);
    call->body = {};
    settle(call, fmt::format("the arguments of {} could not be read", call->request.command));
    return;
  }
  call->body.resize(call->length);
  parse(call);
}

void CallQueue::parse(const CallPtr& call) {
  // The worker alone touches the call until it hands it back.
  auto run = [call]() -> std::optional<std::string> {
    try {
      return read_arguments(call->request, std::move(call->body));
    } catch (const Panic&) {
      throw;
    } catch (const std::exception& e) {
      return call_failure(call->request.command, e);
    }
  };
  if (call->length <= kParseOnMainThread) {
    settle(call, run());
    return;
  }
  Runtime::global().spawn_blocking_detached([self = shared_from_this(), call, run] {
    std::optional<std::string> failure = run();
    post_main([self, call, failure = std::move(failure)]() mutable {
      self->settle(call, std::move(failure));
    });
  });
}

void CallQueue::settle(const CallPtr& call, std::optional<std::string> failure) {
  call->settled = true;
  if (failure) {
    call->failed = true;
    if (call->request.responder) call->request.responder->reject(std::move(*failure));
  }
  drain();
}

void CallQueue::drain() {
  // A dispatch that leads back here leaves the rest to the loop below.
  if (draining_) return;
  struct Draining {
    bool& flag;
    explicit Draining(bool& f) : flag(f) { flag = true; }
    ~Draining() { flag = false; }
  } draining(draining_);
  while (!calls_.empty() && calls_.front()->settled) {
    CallPtr call = std::move(calls_.front());
    calls_.pop_front();
    if (call->failed) continue;
    if (call->request.page != page_) {
      log::debug(kTarget, "dropping {}: its page is gone", call->request.command);
      if (call->request.responder) call->request.responder->reject(kPageGone);
      continue;
    }
    call->dispatch(call->request);
  }
}

void CallQueue::new_page(std::uint64_t page) { page_ = page; }

void admit_and_queue(AppHandle& app, const IpcEntry& entry, CallQueue& queue, InvokeRequest request,
                     const std::function<GInputStream*()>& open_body) {
  if (!entry.admit(app, request)) return;
  queue.push(std::move(request), open_body(),
             [app = &app, entry = &entry](InvokeRequest& call) { entry->dispatch(*app, call); });
}

}  // namespace velmora::fw::gtk
