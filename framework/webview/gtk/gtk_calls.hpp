// The admitted calls of one web view on their way from the request body to the
// dispatcher: the body is read without holding up the main loop, parsed off
// the main thread when it is large, and each call is dispatched on the main
// thread in the order its web view made the calls.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app/builder.hpp"
#include "framework/ipc/invoke.hpp"

namespace velmora::fw::gtk {

// Bytes a body is read in: one read per turn of the main loop, when nothing
// else is waiting.
inline constexpr std::size_t kBodyChunk = std::size_t(256) << 10;
// Bodies up to this size are parsed on the main thread as soon as they are
// read (a few milliseconds at most, and less than a turn through the
// blocking pool, where a call would queue behind inference jobs while the
// page's later calls wait for it); larger ones on the blocking pool.
inline constexpr std::size_t kParseOnMainThread = std::size_t(1) << 20;

// Fills in the arguments of `request` from its body: JSON when the content
// type is application/json, raw bytes otherwise. The failure is the answer
// the call gets ("the arguments of {} are not valid JSON", "... are nested
// too deeply").
std::optional<std::string> read_arguments(InvokeRequest& request, std::string body);

// Main thread only. A call waits here from its admission until every call
// queued before it was dispatched or failed; a page that fires A then B has
// A dispatched first, whatever the sizes of their bodies. A call whose body
// cannot be read or parsed is answered at once and dispatched never. A call
// admitted under a page (InvokeRequest::page) that is no longer the web
// view's page when its turn comes is answered with kPageGone and dispatched
// never: it affects nothing of the page that replaced it.
class CallQueue : public std::enable_shared_from_this<CallQueue> {
 public:
  using Dispatch = std::function<void(InvokeRequest&)>;

  CallQueue() = default;
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  // `body`: the call's body stream, whose reference the queue takes; null
  // for a call without a body (its body is empty).
  void push(InvokeRequest request, GInputStream* body, Dispatch dispatch);

  // Calls queued and neither dispatched nor failed yet.
  std::size_t waiting() const { return calls_.size(); }

  // The web view committed the page `page`: calls admitted under another one
  // are dispatched no more.
  void new_page(std::uint64_t page);

 private:
  struct Call;
  struct PendingRead;
  using CallPtr = std::shared_ptr<Call>;

  void read_first(const CallPtr& call);
  // Room for one more chunk after what was read; false when there is none
  // (the call was answered).
  bool make_room(const CallPtr& call);
  void read_next(const CallPtr& call);
  static void on_read(GObject* source, GAsyncResult* result, gpointer data);
  void read_done(const CallPtr& call, GInputStream* stream, GAsyncResult* result);
  // `n`: what the last read returned; more to read, the end, or a failure.
  void after_read(const CallPtr& call, gssize n, GError* error);
  void parse(const CallPtr& call);
  void settle(const CallPtr& call, std::optional<std::string> failure);
  void drain();

  std::deque<CallPtr> calls_;
  bool draining_ = false;
  std::uint64_t page_ = 0;
};
using CallQueuePtr = std::shared_ptr<CallQueue>;

// The road of one call from its request line and headers, on the main thread:
// the entry's grant check first; a refused call is answered there and its
// body never opened. An admitted call's body, which `open_body` opens (a new
// reference, or null for none), is read through `queue`, and the call handed
// to the entry's dispatch in its turn. `app` and `entry` outlive the call.
void admit_and_queue(AppHandle& app, const IpcEntry& entry, CallQueue& queue, InvokeRequest request,
                     const std::function<GInputStream*()>& open_body);

}  // namespace velmora::fw::gtk
