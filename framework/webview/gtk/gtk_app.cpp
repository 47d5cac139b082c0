/*
 * Runs the GTK and WebKitGTK application: Builder::run hands the context and plugins to a GtkApp
 * that initialises GTK, sets up the plugins, creates the configured windows, then runs the main
 * loop until a quit, after which it exits or re-executes the program. Work from other threads
 * reaches the loop through one queue drained by an idle source, each task under abort_on_panic. A
 * mutex guards the label-to-window map, which any thread may read, while window creation, quitting
 * and event delivery run on the main thread. Quitting destroys every window, and closing the last
 * window quits.
 */
#include "framework/webview/gtk/gtk_app.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>

#include "framework/app/paths.hpp"
#include "framework/plugins/core.hpp"
#include "framework/runtime/log.hpp"
#include "framework/runtime/panic.hpp"
#include "framework/webview/gtk/gtk_bridge.hpp"

namespace velmora::fw {

Error Builder::run(Context context) && {
  // app->run returns only when the start-up fails; otherwise the process ends inside it.
  gtk::GtkApp* app = new gtk::GtkApp(std::move(context), std::move(plugins_), std::move(entry_),
                                     std::move(setup_));
  // The application lives until the process ends.
  return app->run(state_);
}

}  // namespace velmora::fw

namespace velmora::fw::gtk {

namespace {

constexpr const char* kTarget = "velmora_fw::app";

// Tasks handed to the main loop, run in the order posted by one idle source.
struct MainQueue {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  // True while an idle source is pending, so post_main adds only one source however many tasks are
  // queued before it runs.
  bool scheduled = false;
};
MainQueue& main_queue() {
  // Allocated and never freed, so tasks posted while static destructors run still find a live
  // queue.
  static MainQueue* q = new MainQueue;
  return *q;
}

gboolean drain_main_queue(gpointer) {
  auto& q = main_queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mu);
    // The batch is taken and scheduled cleared under the lock, so a task posted while this batch
    // runs schedules a fresh idle source; the tasks run outside the lock and may post more.
    batch.swap(q.tasks);
    q.scheduled = false;
  }
  // A panicking task ends the program once the panic hook has run.
  for (auto& task : batch) abort_on_panic(task);
  return G_SOURCE_REMOVE;
}

gboolean on_signal(gpointer app) {
  static_cast<GtkApp*>(app)->exit(0);
  // The signal source stays installed; a second signal only posts another quit, which quit
  // ignores.
  return G_SOURCE_CONTINUE;
}

}  // namespace

void post_main(std::function<void()> f) {
  auto& q = main_queue();
  bool schedule = false;
  {
    std::lock_guard lock(q.mu);
    q.tasks.push_back(std::move(f));
    // Only the first post since the last drain schedules: three posts before the loop turns add
    // one idle source that runs all three in order.
    if (!q.scheduled) q.scheduled = schedule = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain_main_queue, nullptr, nullptr);
}

std::string event_call(std::string_view event, const nlohmann::ordered_json& payload) {
  // The name is JSON-encoded as a string and the payload dumped compactly, with invalid UTF-8
  // replaced instead of throwing: event "ready" with payload {"a":1} gives
  // ["event","ready",{"a":1}].
  return fmt::format("[\"event\",{},{}]", nlohmann::json(std::string(event)).dump(),
                     payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

GtkApp::GtkApp(Context context, std::vector<PluginPtr> plugins, IpcEntry entry, SetupHook setup)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      internal_(make_internal_plugin()),
      entry_(std::move(entry)),
      setup_(std::move(setup)) {
  // Core plugins follow the caller's, so they are set up after them, and a caller's plugin of the
  // same name is the one plugin() finds.
  for (auto& p : plugins::core::plugins()) plugins_.push_back(std::move(p));
}

Error GtkApp::run(const std::vector<std::function<void(AppHandle&)>>& state) {
  // Taken before anything can replace the program file.
  (void)program_path();
  if (!gtk_init_check(nullptr, nullptr)) {
    // As any GTK program without a display: one line, status 1.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // The display named is DISPLAY when set and non-empty, else WAYLAND_DISPLAY, else a note that
    // neither is set.
    std::string which = x11 && *x11           ? x11
                        : wayland && *wayland ? wayland
                                              : "neither DISPLAY nor WAYLAND_DISPLAY is set";
    std::fprintf(stderr, "%s: cannot open display: %s\n", program_invocation_short_name,
                 which.c_str());
    std::fflush(nullptr);
    // _Exit skips atexit handlers and static destructors, which is why stdio is flushed just
    // before.
    std::_Exit(1);
  }
  web_context_ = webkit_web_context_get_default();
  register_ipc_scheme(*this);

  // State initialisers run before any plugin set-up, in the order given.
  for (const auto& add : state) add(*this);

  for (const auto& p : plugins_) {
    Status st;
    // A plugin that panics or returns a failing status stops the start-up; later plugins are not
    // set up and no window is created.
    if (!catch_panic([&] { st = p->setup(*this); })) {
      return Error(fmt::format("plugin {} panicked during set-up", p->name()));
    }
    if (!st) return std::move(st).error().context(fmt::format("setting up plugin {}", p->name()));
  }

  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);

  for (const auto& entry : context_.windows) {
    if (!entry.create) continue;
    // Entries with create false are skipped; the first window that fails ends the run, with its
    // label in the error's context.
    if (auto w = create_window(window_options_from_config(context_, entry)); !w) {
      return std::move(w).error().context(fmt::format("creating window {}", entry.label));
    }
  }

  // The setup hook runs on the main loop's first idle turn, after the configured windows exist; a
  // panic there aborts the program.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        abort_on_panic([&] { static_cast<GtkApp*>(self)->run_setup(); });
        return G_SOURCE_REMOVE;
      },
      this, nullptr);

  gtk_main();
  // From here run_on_main_thread refuses tasks.
  loop_closed_ = true;
  std::fflush(nullptr);
  if (restart_) {
    // The program file at the path this process started from: after an
    // update that is the new version.
    Error failed = exec_program(process_arguments());
    // Reached only when exec fails; the process then exits with the stored code.
    log::error(kTarget, "restarting failed: {:#}", failed);
  }
  std::exit(exit_code_);
}

void GtkApp::run_setup() { run_setup_hook(setup_, *this); }

Result<std::filesystem::path> GtkApp::path(BaseDir dir) const {
  return resolve_dir(dir, context_.identifier, process_env());
}

void GtkApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // Only pages that listen to the event get it; whether they do is read when
  // it is delivered, on the main thread, where pages load.
  post_main([this, name = std::string(event), call = event_call(event, payload)] {
    for (const auto& w : windows()) {
      auto ww = std::dynamic_pointer_cast<GtkWebviewWindow>(w);
      if (ww && ww->page_listeners().listens(name))
        (void)ww->deliver(ww->page_listeners().page(), call);
    }
  });
}

WindowPtr GtkApp::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  // The key is copied to a std::string because the map's ordering compares std::string keys.
  auto it = windows_.find(std::string(label));
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<WindowPtr> GtkApp::windows() const {
  std::lock_guard lock(mu_);
  std::vector<WindowPtr> out;
  // A snapshot, so callers can walk it without holding mu_ while windows come and go.
  for (const auto& [_, w] : windows_) out.push_back(w);
  return out;
}

std::shared_ptr<GtkWebviewWindow> GtkApp::window_of(WebKitWebView* view) const {
  std::lock_guard lock(mu_);
  for (const auto& [_, w] : windows_) {
    // A linear scan under the lock; null when no window owns the view.
    if (w->core()->view == view) return w;
  }
  return nullptr;
}

Status GtkApp::run_on_main_thread(std::function<void()> task) {
  // After the loop has closed the task is refused; on the main thread it runs at once, elsewhere
  // it is queued and this returns before it runs.
  if (loop_closed_) return Error("the event loop is not running");
  if (is_main_thread()) {
    task();
    return {};
  }
  post_main(std::move(task));
  return {};
}

PluginPtr GtkApp::plugin(std::string_view name) const {
  // The internal plugin is found only by this name; it is not in plugins_, so set-up, on_exit and
  // page scripts here pass it over.
  if (name == kInternalPlugin) return internal_;
  for (const auto& p : plugins_) {
    if (p->name() == name) return p;
  }
  return nullptr;
}

void GtkApp::exit(int code) {
  // Posted even from the main thread, so the quit runs from the loop and not inside the caller.
  post_main([this, code] { quit(code, false); });
}

void GtkApp::restart() {
  post_main([this] { quit(0, true); });
}

void GtkApp::quit(int code, bool restart) {
  // Only the first quit counts: later exit or restart requests, and window destructions during the
  // quit, change nothing.
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = code;
  restart_ = restart;
  // Each on_exit runs under catch_panic, so a panicking plugin stops neither the others nor the
  // quit.
  for (const auto& p : plugins_) catch_panic([&] { p->on_exit(*this); });
  std::vector<std::shared_ptr<GtkWebviewWindow>> all;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and destroyed without it, since window_destroyed takes mu_ and erases
    // from the map.
    for (const auto& [_, w] : windows_) all.push_back(w);
  }
  for (const auto& w : all) gtk_widget_destroy(GTK_WIDGET(w->widget()));
  gtk_main_quit();
}

void GtkApp::window_destroyed(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    windows_.erase(label);
    last = windows_.empty();
  }
  // Closing the last window quits with status 0 unless a quit is already under way.
  if (last && !quitting_) quit(0, false);
}

Result<WindowPtr> GtkApp::create_window(const WindowOptions& options) {
  // Off the main thread the build is posted, and this thread blocks on the future until the main
  // loop has made the window.
  if (!is_main_thread()) {
    auto done = std::make_shared<std::promise<Result<WindowPtr>>>();
    auto fut = done->get_future();
    post_main([this, options, done] { done->set_value(create_window(options)); });
    return fut.get();
  }
  const std::string& label = options.config.label;
  {
    std::lock_guard lock(mu_);
    // Labels are unique: a taken label fails before any widget is built.
    if (windows_.count(label))
      return Error(fmt::format("a window labelled {} already exists", label));
  }
  auto w = std::make_shared<GtkWebviewWindow>(*this, label);
  // A failed build leaves the map unchanged.
  if (auto st = w->build(options); !st) return std::move(st).error();
  {
    std::lock_guard lock(mu_);
    // Registered before plugins hear of it and before it is presented, so window(label) already
    // finds it.
    windows_[label] = w;
  }
  for (const auto& p : plugins_) catch_panic([&] { p->on_window_created(*this, w); });
  w->present(options);
  return WindowPtr(w);
}

WebKitUserContentManager* GtkApp::new_content_manager(bool with_plugin_scripts) const {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Each script goes into the top frame at document start, in the page's own world; the manager
  // keeps its own reference, so ours is dropped at once.
  auto add = [&](const std::string& source) {
    WebKitUserScript* s =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  };
  add(bridge_script());
  // The script that makes each document's delivery token, in a world of its
  // own that the page's scripts cannot reach.
  WebKitUserScript* document = webkit_user_script_new_for_world(
      document_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kDeliveryWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, document);
  webkit_user_script_unref(document);
  if (with_plugin_scripts) {
    for (const auto& p : plugins_) {
      // Plugins with an empty script add nothing; scripts follow the order of plugins_.
      std::string s = p->page_script();
      if (!s.empty()) add(s);
    }
  }
  // The caller receives the new manager's reference.
  return ucm;
}

}  // namespace velmora::fw::gtk
