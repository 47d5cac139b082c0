// The GTK 3 + WebKitGTK backend of the application and its windows.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app/builder.hpp"
#include "framework/ipc/channel_queue.hpp"
#include "framework/ipc/page_ends.hpp"
#include "framework/webview/gtk/gtk_calls.hpp"
#include "framework/webview/window.hpp"

namespace velmora::fw::gtk {

class GtkApp;

// JSON channel messages handed to a page and not yet evaluated there, counted
// per channel and per web view so that neither grows without a bound.
struct JsonBacklog {
  std::atomic<std::size_t> messages{0};
  std::atomic<std::size_t> bytes{0};
  // Takes room for one message of `size` bytes; false, and nothing taken, past
  // `max_messages` or `max_bytes` (a lone message may pass `max_bytes`).
  bool take(std::size_t size, std::size_t max_messages, std::size_t max_bytes);
  void give_back(std::size_t size);
};
using JsonBacklogPtr = std::shared_ptr<JsonBacklog>;

// What outlives a web view for the channels that point at it: whether it is
// still alive, which page it shows and the binary messages waiting for that page.
struct WebviewCore {
  WebKitWebView* view = nullptr;  // main thread only; null once destroyed
  std::string label;
  std::atomic<std::uint64_t> page{0};  // bumped when a new page is committed
  // The token the document of the current page made for itself and reported
  // (see deliver_to_page); empty until it did (main thread only).
  std::string document_token;

  // Told of each new page and of the web view's end.
  ChannelQueue channel_data;
  PageEnds page_ends;

  // The page's calls whose bodies are being read (main thread only).
  CallQueuePtr calls = std::make_shared<CallQueue>();

  // The JSON channel messages of this web view waiting to be evaluated.
  JsonBacklogPtr json_backlog = std::make_shared<JsonBacklog>();
};
using WebviewCorePtr = std::shared_ptr<WebviewCore>;

// The proposed web view of a window.open request.
class GtkPendingWebview : public PendingWebview {
 public:
  explicit GtkPendingWebview(WebKitWebView* view) : view(view) { g_object_ref_sink(view); }
  ~GtkPendingWebview() override {
    if (view) g_object_unref(view);
  }
  WebKitWebView* view;  // a reference of our own
};

class GtkWebviewWindow final : public WebviewWindow,
                               public std::enable_shared_from_this<GtkWebviewWindow> {
 public:
  GtkWebviewWindow(GtkApp& app, std::string label);
  ~GtkWebviewWindow() override;

  // Builds the widgets; main thread.
  Status build(const WindowOptions& options);
  void present(const WindowOptions& options);

  std::string label() const override { return label_; }
  Status unminimize() override;
  Status show() override;
  Status set_focus() override;
  Status set_title(std::string title) override;
  Status close() override;
  Status set_buttons_hidden(bool hidden) override;
  Result<double> scale_factor() const override;
  Result<std::pair<int, int>> outer_position() const override;
  Result<std::pair<unsigned, unsigned>> outer_size() const override;
  Result<std::pair<unsigned, unsigned>> inner_size() const override;

  std::string title() const override;
  std::string url() const override;
  Result<std::pair<int, int>> inner_position() const override;
  bool is_maximized() const override;
  bool is_minimized() const override;
  bool is_fullscreen() const override;
  bool is_visible() const override;
  bool is_focused() const override;
  bool is_decorated() const override;
  bool is_resizable() const override;
  bool buttons_hidden() const override;
  Status minimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Status hide() override;
  Status set_fullscreen(bool on) override;
  Status start_dragging() override;
  Status set_position(int x, int y) override;
  Status set_size(unsigned width, unsigned height) override;
  std::optional<Monitor> current_monitor() const override;
  std::vector<Monitor> available_monitors() const override;
  Status toggle_devtools() override;
  Status eval(std::string script) override;
  Status deliver_event(std::string_view event, const nlohmann::json& payload,
                       std::uint64_t page) override;
  // `call` as deliver_to_page takes it.
  Status deliver(std::uint64_t page, std::string call);
  void on_event(std::function<void(WindowEvent)> listener) override;
  bool opened_by_page() const override { return opened_by_page_; }

  const WebviewCorePtr& core() const { return core_; }
  ::GtkWindow* widget() const { return window_; }
  void fire(WindowEvent event);

  // Signal handlers (main thread).
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_title(GObject*, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);

 private:
  template <class T>
  T on_main(std::function<T()> f) const;
  Status post(std::function<void(GtkWebviewWindow&)> f);

  GtkApp& app_;
  std::string label_;
  ::GtkWindow* window_ = nullptr;
  GtkWidget* header_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebviewCorePtr core_ = std::make_shared<WebviewCore>();
  GdkWindowState state_ = GdkWindowState(0);
  bool opened_by_page_ = false;
  std::function<NewWindowResponse(NewWindowRequest&)> on_new_window_;
  std::function<void(WebviewWindow&, const std::string&)> on_document_title_;
  std::vector<std::function<void(WindowEvent)>> listeners_;
};

class GtkApp final : public AppHandle {
 public:
  GtkApp(Context context, std::vector<PluginPtr> plugins, IpcEntry entry, SetupHook setup);

  // Builds and runs; returns only when the build fails.
  Error run(const std::vector<std::function<void(AppHandle&)>>& state);

  const Context& context() const override { return context_; }
  Result<std::filesystem::path> path(BaseDir dir) const override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  WindowPtr window(std::string_view label) const override;
  Status run_on_main_thread(std::function<void()> task) override;
  PluginPtr plugin(std::string_view name) const override;
  void exit(int code) override;
  void restart() override;
  Result<WindowPtr> create_window(const WindowOptions& options) override;
  std::vector<WindowPtr> windows() const override;

  // Backend internals.
  WebKitWebContext* web_context() const { return web_context_; }
  // A page's scripts: the bridge, and the plugins' scripts when `with_plugin_scripts`.
  WebKitUserContentManager* new_content_manager(bool with_plugin_scripts) const;
  void window_destroyed(const std::string& label);
  void handle_scheme_request(WebKitURISchemeRequest* request);
  void take_document_token(WebKitWebView* view, std::string_view token);
  std::shared_ptr<GtkWebviewWindow> window_of(WebKitWebView* view) const;

 private:
  void quit(int code, bool restart);
  void run_setup();

  Context context_;
  std::vector<PluginPtr> plugins_;
  PluginPtr internal_;
  IpcEntry entry_;
  SetupHook setup_;
  WebKitWebContext* web_context_ = nullptr;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<GtkWebviewWindow>> windows_;
  std::atomic<bool> loop_closed_{false};
  bool quitting_ = false;
  int exit_code_ = 0;
  bool restart_ = false;
};

// Posts `f` to the main loop (runs it at once on the main thread when `now` is true).
void post_main(std::function<void()> f);

// Hands `call` (the text of a JSON array: the bridge's hook and its
// arguments) to the bridge of the document of page `page` of the web view,
// and to no other document: nothing when that page is no longer shown or its
// document has not reported its token yet. Main thread only.
void deliver_to_page(const WebviewCore& core, std::uint64_t page, std::string_view call);
// The same, calling `evaluated` once the page has run the call, or at once when
// it is not handed over. Main thread only.
void deliver_to_page(const WebviewCore& core, std::uint64_t page, std::string_view call,
                     std::function<void()> evaluated);
// The call that hands an event to a page's listeners.
std::string event_call(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace velmora::fw::gtk
