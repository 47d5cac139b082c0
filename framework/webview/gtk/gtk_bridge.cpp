#include "framework/webview/gtk/gtk_bridge.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "framework/ipc/caller.hpp"
#include "framework/ipc/json_body.hpp"
#include "framework/runtime/log.hpp"
#include "framework/runtime/panic.hpp"
#include "framework/webview/gtk/gtk_app.hpp"

// The stream an answer is read from: a memory stream whose reads return at
// most kAnswerChunk bytes. The engine reads an answer 8 KiB at a time and
// sends each read to the web process as one message; a message of more than
// 4 KiB goes through a shared memory segment made for it, which costs far
// more than a few small messages (a 24 KiB answer reached the page in about
// a third of the time once read in chunks that stay below that size).
namespace {

constexpr gsize kAnswerChunk = 3584;

struct VelmoraAnswerStream {
  GMemoryInputStream parent;
};
struct VelmoraAnswerStreamClass {
  GMemoryInputStreamClass parent_class;
};

G_DEFINE_TYPE(VelmoraAnswerStream, velmora_answer_stream, G_TYPE_MEMORY_INPUT_STREAM)

// Memory streams serve their non-blocking (pollable) reads, which the
// engine's asynchronous reads use, through this same function.
gssize velmora_answer_stream_read(GInputStream* stream, void* buffer, gsize count,
                                  GCancellable* cancellable, GError** error) {
  return G_INPUT_STREAM_CLASS(velmora_answer_stream_parent_class)
      ->read_fn(stream, buffer, std::min(count, kAnswerChunk), cancellable, error);
}

void velmora_answer_stream_class_init(VelmoraAnswerStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = velmora_answer_stream_read;
}

void velmora_answer_stream_init(VelmoraAnswerStream*) {}

}  // namespace

namespace velmora::fw::gtk {

GInputStream* answer_stream(GBytes* bytes) {
  GInputStream* stream = G_INPUT_STREAM(g_object_new(velmora_answer_stream_get_type(), nullptr));
  g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
  return stream;
}

namespace {

constexpr const char* kTarget = "velmora_fw::ipc";
constexpr std::string_view kChannelMarker = "__CHANNEL__:";
// Where a web view keeps the key of its page's bridge.
constexpr const char* kPageKeyData = "velmora-page-key";

// Answers one scheme request once, on the main thread.
// `allow_origin`: the one origin the answer may be read by (the calling
// page's), or empty for none.
class GtkResponder final : public Responder {
 public:
  GtkResponder(WebKitURISchemeRequest* request, std::string allow_origin)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        allow_origin_(std::move(allow_origin)) {}
  ~GtkResponder() override {
    if (!done_.exchange(true)) {
      WebKitURISchemeRequest* r = request_;
      post_main([r, origin = std::move(allow_origin_)] {
        finish(r, 500, "application/json", json_text("the command ended without an answer"),
               origin);
        g_object_unref(r);
      });
    } else if (!handed_over_) {
      g_object_unref(request_);
    }
  }

  void resolve(nlohmann::json value) override { answer(200, "application/json", json_text(value)); }
  void reject(std::string text) override { answer(400, "application/json", json_text(text)); }
  void resolve_bytes(std::string bytes) {
    answer(200, "application/octet-stream", std::move(bytes));
  }

  static void finish(WebKitURISchemeRequest* r, int status, const char* type, std::string body,
                     const std::string& allow_origin, const std::string& allow_headers = {}) {
    auto* copy = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        copy->data(), copy->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, copy);
    GInputStream* stream = answer_stream(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!allow_origin.empty()) {
      soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
      if (!allow_headers.empty()) {
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", allow_headers.c_str());
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
      }
    }
    soup_message_headers_append(headers, "Vary", "Origin");
    soup_message_headers_append(headers, "Content-Type", type);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(r, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

 private:
  void answer(int status, const char* type, std::string body) {
    if (done_.exchange(true)) return;
    handed_over_ = true;
    WebKitURISchemeRequest* r = request_;
    post_main([r, status, type, body = std::move(body), origin = allow_origin_]() mutable {
      finish(r, status, type, std::move(body), origin);
      g_object_unref(r);
    });
  }

  WebKitURISchemeRequest* request_;
  std::string allow_origin_;
  std::atomic<bool> done_{false};
  bool handed_over_ = false;
};

// What may wait to be evaluated in a page of JSON channel messages: per
// channel, and for all channels of one web view.
constexpr std::size_t kChannelJsonMessages = 256;
constexpr std::size_t kChannelJsonBytes = std::size_t(4) << 20;
constexpr std::size_t kViewJsonMessages = 1024;
constexpr std::size_t kViewJsonBytes = std::size_t(16) << 20;
// The room a message takes besides its JSON text: the call around it.
constexpr std::size_t kJsonCallOverhead = 64;

class GtkChannel final : public Channel {
 public:
  GtkChannel(std::weak_ptr<WebviewCore> core, std::uint64_t page, std::uint32_t id)
      : core_(std::move(core)), page_(page), id_(id) {}

  std::uint32_t id() const override { return id_; }

  Status send_json(const nlohmann::json& message) override {
    auto core = core_.lock();
    if (!core || core->page.load() != page_) return gone();
    std::string text = json_text(message);
    const std::size_t size = text.size() + kJsonCallOverhead;
    // A page that does not keep up gets no more than the bound; the sender is
    // told, and the message takes no index, so later ones still arrive in order.
    if (!backlog_->take(size, kChannelJsonMessages, kChannelJsonBytes))
      return behind(fmt::format("{} messages of channel {}", backlog_->messages.load(), id_));
    JsonBacklogPtr view = core->json_backlog;
    if (!view->take(size, kViewJsonMessages, kViewJsonBytes)) {
      backlog_->give_back(size);
      return behind(fmt::format("{} channel messages", view->messages.load()));
    }
    auto evaluated = [channel = backlog_, view, size] {
      channel->give_back(size);
      view->give_back(size);
    };
    std::uint32_t index = next_.fetch_add(1);
    std::string call = fmt::format("[\"channel\",{},{},{}]", id_, index, text);
    post_main([weak = core_, page = page_, call = std::move(call), evaluated] {
      if (auto core = weak.lock())
        deliver_to_page(*core, page, call, evaluated);
      else
        evaluated();
    });
    return {};
  }

  ~GtkChannel() override {
    if (auto core = core_.lock()) core->channel_data.release(*sender_);
  }

  Status send_binary(std::vector<std::uint8_t> bytes) override {
    auto core = core_.lock();
    if (!core) return gone();
    switch (core->channel_data.push(sender_, page_, next_, std::move(bytes))) {
      case ChannelQueue::Pushed::Gone:
        return gone();
      case ChannelQueue::Pushed::Stopped:
        return closed();
      case ChannelQueue::Pushed::TooLarge:
        return too_large();
      case ChannelQueue::Pushed::Queued:
        return {};
      case ChannelQueue::Pushed::QueuedFirst:
        break;
    }
    tell_page();
    return {};
  }

  Status hold_room(std::size_t bytes) override {
    auto core = core_.lock();
    if (!core) return gone();
    auto h = held(core->channel_data.reserve(sender_, page_, bytes));
    if (!h) return std::move(h).error();
    return {};
  }

  Result<bool> grow_room(std::size_t bytes) override {
    auto core = core_.lock();
    if (!core) return gone();
    return held(core->channel_data.try_grow(sender_, page_, bytes));
  }

  void release_room() override {
    if (auto core = core_.lock()) core->channel_data.release(*sender_);
  }

  void stop_waiting() override {
    stopped_ = true;
    if (auto core = core_.lock()) core->channel_data.stop(*sender_);
  }

  void discard() override {
    stopped_ = true;
    auto core = core_.lock();
    if (core && core->channel_data.discard(*sender_)) tell_page();
  }

  bool stopped() const override { return stopped_; }
  std::shared_ptr<void> when_page_ends(std::function<void()> ended) override {
    auto core = core_.lock();
    if (!core) {
      ended();
      return nullptr;
    }
    return core->page_ends.add(page_, std::move(ended));
  }

 private:
  static Error gone() { return Error("the page of this channel is gone"); }
  static Error behind(const std::string& waiting) {
    return Error(fmt::format(
        "the page is not keeping up: {} wait to be evaluated, so this message was not sent",
        waiting));
  }
  static Error closed() { return Error("the channel was closed"); }
  static Error too_large() { return Error("the message is larger than the page may hold"); }
  static Result<bool> held(ChannelQueue::Held h) {
    switch (h) {
      case ChannelQueue::Held::Held:
        return true;
      case ChannelQueue::Held::Busy:
        return false;
      case ChannelQueue::Held::Gone:
        return gone();
      case ChannelQueue::Held::Stopped:
        return closed();
      case ChannelQueue::Held::TooLarge:
        break;
    }
    return too_large();
  }
  // Something waits for the page to collect it.
  void tell_page() {
    post_main([weak = core_, page = page_] {
      if (auto core = weak.lock()) deliver_to_page(*core, page, "[\"pending\"]");
    });
  }
  std::weak_ptr<WebviewCore> core_;
  std::uint64_t page_;
  std::uint32_t id_;
  std::atomic<std::uint32_t> next_{0};
  ChannelQueue::SenderPtr sender_ = std::make_shared<ChannelQueue::Sender>(id_);
  std::atomic<bool> stopped_{false};
  JsonBacklogPtr backlog_ = std::make_shared<JsonBacklog>();
};

class InternalPlugin final : public Plugin {
 public:
  std::string name() const override { return kInternalPlugin; }
  bool invoke(AppHandle& app, const std::string& command, InvokeRequest& request) override {
    if (command != "fetch_channel_data") return false;
    auto window = std::dynamic_pointer_cast<GtkWebviewWindow>(app.window(request.window_label));
    auto* responder = dynamic_cast<GtkResponder*>(request.responder.get());
    if (!window || !responder) {
      request.responder->reject("no channel data for this caller");
      return true;
    }
    // One batch: a word that tells whether more is queued, then the messages
    // or a piece of one (channel, index, the message's size, the piece's
    // offset and size, the piece's bytes).
    ChannelQueue::Batch taken = window->core()->channel_data.take();
    std::size_t total = 4;
    for (const auto& p : taken.messages) total += 20 + p.bytes.size();
    std::string out;
    out.reserve(total);
    auto put32 = [&](std::uint32_t v) {
      char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff),
                   char((v >> 24) & 0xff)};
      out.append(b, 4);
    };
    put32(taken.more ? 1 : 0);
    // News that a closed channel's messages were dropped: the first index,
    // the count in place of the size, an offset of all ones and no bytes.
    for (auto& p : taken.messages) {
      put32(p.channel);
      put32(p.index);
      put32(p.dropped > 0 ? p.dropped : std::uint32_t(p.size));
      put32(p.dropped > 0 ? 0xFFFFFFFFu : std::uint32_t(p.offset));
      put32(std::uint32_t(p.bytes.size()));
      out.append(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
      p.bytes = {};
    }
    responder->resolve_bytes(std::move(out));
    return true;
  }
};

}  // namespace

CallHeaders call_headers(SoupMessageHeaders* headers) {
  CallHeaders out;
  if (!headers) return out;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer data) {
        std::string key(name);
        for (auto& c : key) c = char(g_ascii_tolower(c));
        static_cast<CallHeaders*>(data)->for_command.emplace(std::move(key), value);
      },
      &out);
  // The key is the bridge's business alone: no command ever sees it.
  auto key = out.for_command.find(std::string(kPageKeyHeader));
  if (key != out.for_command.end()) {
    out.page_key = std::move(key->second);
    out.for_command.erase(key);
  }
  return out;
}

namespace {

// The header names a pre-flight asks to send, when they are plain tokens.
std::string requested_headers(SoupMessageHeaders* h) {
  const char* v = h ? soup_message_headers_get_one(h, "Access-Control-Request-Headers") : nullptr;
  std::string out = v ? v : "";
  for (char c : out) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '_' && c != ',' && c != ' ') return {};
  }
  return out.empty() ? "content-type" : out;
}

void scheme_callback(WebKitURISchemeRequest* request, gpointer app) {
  // Commands fail alone on library exceptions (see serve_call). One raised
  // while the request itself is taken apart is logged here, and the call is
  // answered by its responder as it goes.
  abort_on_panic([&] {
    try {
      static_cast<GtkApp*>(app)->handle_scheme_request(request);
    } catch (const Panic&) {
      throw;
    } catch (const std::exception& e) {
      log::error(kTarget, "serving {} failed: {}", webkit_uri_scheme_request_get_uri(request),
                 e.what());
    }
  });
}

}  // namespace

const std::string& bridge_script() {
  static const std::string script =
#include "framework/webview/bridge_script.inc"
      ;
  return script;
}

const std::string& document_script() {
  static const std::string script =
#include "framework/webview/document_script.inc"
      ;
  return script;
}

bool well_formed_document_token(std::string_view token) {
  return token.size() == 32 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

namespace {

bool deliverable(const WebviewCore& core, std::uint64_t page) {
  return core.view && core.page.load() == page && !core.document_token.empty();
}

std::string delivery_script(const WebviewCore& core, std::string_view call) {
  return fmt::format(
      "globalThis.__velmora_document&&globalThis.__velmora_document.deliver({},{})",
      nlohmann::json(core.document_token).dump(),
      nlohmann::json(std::string(call))
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void()>> evaluated(static_cast<std::function<void()>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  (*evaluated)();
}

}  // namespace

void deliver_to_page(const WebviewCore& core, std::uint64_t page, std::string_view call) {
  if (!deliverable(core, page)) return;
  std::string script = delivery_script(core, call);
  webkit_web_view_evaluate_javascript(core.view, script.data(), gssize(script.size()),
                                      kDeliveryWorld, nullptr, nullptr, nullptr, nullptr);
}

void deliver_to_page(const WebviewCore& core, std::uint64_t page, std::string_view call,
                     std::function<void()> evaluated) {
  if (!deliverable(core, page)) {
    evaluated();
    return;
  }
  std::string script = delivery_script(core, call);
  webkit_web_view_evaluate_javascript(core.view, script.data(), gssize(script.size()),
                                      kDeliveryWorld, nullptr, nullptr, on_evaluated,
                                      new std::function<void()>(std::move(evaluated)));
}

bool JsonBacklog::take(std::size_t size, std::size_t max_messages, std::size_t max_bytes) {
  if (messages.fetch_add(1) >= max_messages) {
    messages.fetch_sub(1);
    return false;
  }
  std::size_t before = bytes.fetch_add(size);
  if (before > 0 && before + size > max_bytes) {
    bytes.fetch_sub(size);
    messages.fetch_sub(1);
    return false;
  }
  return true;
}

void JsonBacklog::give_back(std::size_t size) {
  bytes.fetch_sub(size);
  messages.fetch_sub(1);
}

void attach_page_key(WebKitWebView* view, const std::string& key) {
  g_object_set_data_full(G_OBJECT(view), kPageKeyData, g_strdup(key.c_str()), g_free);
}

std::string_view page_key_of(WebKitWebView* view) {
  const char* key =
      view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kPageKeyData)) : nullptr;
  return key ? key : "";
}

PluginPtr make_internal_plugin() { return std::make_shared<InternalPlugin>(); }

void register_ipc_scheme(GtkApp& app) {
  webkit_web_context_register_uri_scheme(app.web_context(), "ipc", scheme_callback, &app, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(app.web_context());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "ipc");
  webkit_security_manager_register_uri_scheme_as_secure(sm, "ipc");
}

// A document's delivery token, reported by the document script from within
// the document: the engine hands the report over after the page's commit and
// before anything of a later document, so the first one after a commit is
// the current document's. The caller has checked that it came from the
// page's origin (not from a frame of another one); later ones are ignored.
void GtkApp::take_document_token(WebKitWebView* view, std::string_view token) {
  std::shared_ptr<GtkWebviewWindow> window = view ? window_of(view) : nullptr;
  if (!window || !well_formed_document_token(token)) return;
  WebviewCore& core = *window->core();
  if (!core.document_token.empty()) return;
  core.document_token = std::string(token);
}

// The engine tells the handler the web view but not the frame that made the
// request. The Origin header names the calling document's origin and cannot
// be set by page script; the page key is known only to the top frame's bridge
// (and to documents of the same origin, which can reach that bridge anyway).
// Only a call that carries both is served: anything framed in the page from
// another origin, sandboxed or not, never reaches a command, and the answers
// name no origin but the page's own.
void GtkApp::handle_scheme_request(WebKitURISchemeRequest* req) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  std::string page_url = uri ? uri : "";
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* origin_header =
      request_headers ? soup_message_headers_get_one(request_headers, "Origin") : nullptr;
  std::optional<std::string> origin;
  if (origin_header) origin = origin_header;
  // Requests that carry no key: the page's origin is all they can show.
  auto of_page_origin = [&] {
    return classify_caller(page_url, origin ? &*origin : nullptr, nullptr, {}) !=
           CallerKind::Foreign;
  };

  const char* method = webkit_uri_scheme_request_get_http_method(req);
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    if (of_page_origin()) {
      GtkResponder::finish(req, 204, "text/plain", "", *origin, requested_headers(request_headers));
    } else {
      GtkResponder::finish(req, 403, "text/plain", "", "");
    }
    return;
  }
  InvokeRequest r;
  const char* path = webkit_uri_scheme_request_get_path(req);
  std::string p = path ? path : "";
  if (!p.empty() && p[0] == '/') p.erase(0, 1);
  if (p.rfind(kDocumentReport, 0) == 0) {
    const bool own = of_page_origin();
    if (own) take_document_token(view, std::string_view(p).substr(kDocumentReport.size()));
    GtkResponder::finish(req, 204, "text/plain", "", own ? *origin : "");
    return;
  }
  if (char* unescaped = g_uri_unescape_string(p.c_str(), nullptr)) {
    r.command = unescaped;
    g_free(unescaped);
  } else {
    r.command = p;
  }

  std::shared_ptr<GtkWebviewWindow> window = view ? window_of(view) : nullptr;
  std::weak_ptr<WebviewCore> core;
  std::uint64_t page = 0;
  if (window) {
    r.window_label = window->label();
    r.webview_label = window->label();
    r.window = window;
    core = window->core();
    page = window->core()->page.load();
  }
  r.url = page_url;
  r.page = page;

  CallHeaders headers = call_headers(request_headers);
  r.headers = std::move(headers.for_command);
  CallerKind caller =
      classify_caller(page_url, origin ? &*origin : nullptr,
                      headers.page_key ? &*headers.page_key : nullptr, page_key_of(view));
  auto responder =
      std::make_shared<GtkResponder>(req, caller == CallerKind::Foreign ? "" : *origin);
  r.responder = responder;
  if (caller != CallerKind::Page) {
    log::debug(kTarget, "refusing {} from {} in the page {}", r.command,
               origin ? *origin : std::string("a request without an origin"), page_url);
    responder->reject(fmt::format("Command {} not allowed by ACL", r.command));
    return;
  }

  r.channel_from = [core, page](const nlohmann::json& value) -> Result<ChannelPtr> {
    if (!value.is_string()) return Error("expected a Channel");
    const std::string& s = value.get_ref<const std::string&>();
    std::uint32_t id = 0;
    if (s.rfind(kChannelMarker, 0) != 0) return Error("expected a Channel");
    const char* first = s.data() + kChannelMarker.size();
    const char* last = s.data() + s.size();
    auto [end, ec] = std::from_chars(first, last, id);
    if (ec != std::errc() || end != last || first == last) return Error("expected a Channel");
    return ChannelPtr(std::make_shared<GtkChannel>(core, page, id));
  };

  if (!entry_) {
    if (r.command == kFetchChannelData) {
      internal_->invoke(*this, "fetch_channel_data", r);
    } else {
      log::debug(kTarget, "no IPC entry installed; refusing {}", r.command);
      responder->reject(fmt::format("Command {} not allowed by ACL", r.command));
    }
    return;
  }
  // The grant check needs nothing of the body: a refused call's body is never
  // touched. An admitted one waits in its web view's queue while its body is
  // read and parsed, so that its web view's calls reach the dispatcher in the
  // order the page made them.
  CallQueuePtr queue = window ? window->core()->calls : std::make_shared<CallQueue>();
  admit_and_queue(*this, entry_, *queue, std::move(r),
                  [req] { return webkit_uri_scheme_request_get_http_body(req); });
}

}  // namespace velmora::fw::gtk
