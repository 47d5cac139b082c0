/*
 * Runs one application window on GTK with a WebKit web view inside it: build() makes the window
 * and its view from the options, present() shows it, and GTK and WebKit signals are turned into
 * window events, title reports and page changes. A view the page asks for through window.open is
 * made at once but held, its navigations waiting, until "ready-to-show", when the opener's
 * callback decides whether it gets a window. Every query runs on the main thread through on_main,
 * blocking a caller on another thread; every command goes through post, which drops the work once
 * the window is destroyed. After the "destroy" signal the widget pointers are null and calls
 * report the window as closed.
 */
#include <future>

#include <libsoup/soup.h>

#include "framework/ipc/acl.hpp"
#include "framework/ipc/caller.hpp"
#include "framework/runtime/log.hpp"
#include "framework/runtime/panic.hpp"
#include "framework/webview/gtk/gtk_app.hpp"
#include "framework/webview/gtk/gtk_bridge.hpp"

namespace velmora::fw::gtk {

namespace {

// The status that post and the queries give once on_destroy has cleared window_.
Error closed_error() { return Error("the window is closed"); }

// What a window.open request keeps until the engine says the page is ready to show.
struct PendingRequest {
  // Weak, so a request still waiting for "ready-to-show" does not keep a closed opener alive; a
  // failed lock at that point refuses the request.
  std::weak_ptr<GtkWebviewWindow> opener;
  std::string url;
  // The proposed view, moved out on the first "ready-to-show"; if the signal comes again, the
  // empty pointer makes the handler return without deciding twice.
  std::shared_ptr<GtkPendingWebview> pending;
  // What the page asked for in window.open's features. The engine writes
  // them into the new view's geometry as soon as the view is made, before
  // anything else runs; later it also writes the frame it gives a request
  // without a size (the opener's), so only the first writes count.
  bool creating = true;
  // Counts as another origin's unless from_application_origin proves otherwise.
  bool other_origin = true;
  bool user_gesture = false;
  std::optional<std::pair<double, double>> size;
  std::optional<std::pair<double, double>> position;
  // Navigations of the new view wait until the request is decided.
  bool decided = false;
  bool allowed = false;
  // Navigations of the new view, each with a reference taken in on_pending_policy; decide or the
  // destructor answers each one and drops that reference.
  std::vector<WebKitPolicyDecision*> held;

  // Answers the held navigations in the order they came. Once decided is set, on_pending_policy
  // answers later navigations itself from allowed.
  void decide(bool allow) {
    decided = true;
    allowed = allow;
    for (auto* d : held) {
      if (allow) {
        webkit_policy_decision_use(d);
      } else {
        webkit_policy_decision_ignore(d);
      }
      g_object_unref(d);
    }
    held.clear();
  }
  // The request dies when the last of its connections and its idle source drops its copy of the
  // pointer, for instance when the view goes before "ready-to-show"; any navigation still held is
  // refused, so none stays unanswered.
  ~PendingRequest() {
    for (auto* d : held) {
      webkit_policy_decision_ignore(d);
      g_object_unref(d);
    }
  }
};
using PendingRequestPtr = std::shared_ptr<PendingRequest>;

// The destroy notify of each connection: each one owns a heap copy of the shared pointer, so the
// request lives as long as any connection on the view.
void drop_request(gpointer data, GClosure*) { delete static_cast<PendingRequestPtr*>(data); }

// Only navigation actions are held; other decision types return FALSE and get the engine's default
// handling. Returning TRUE tells the engine this handler answers the decision, either now by
// ignoring it or later in decide.
gboolean on_pending_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer data) {
  auto& pr = *static_cast<PendingRequestPtr*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  if (pr->decided) {
    if (pr->allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  pr->held.push_back(WEBKIT_POLICY_DECISION(g_object_ref(decision)));
  return TRUE;
}

// Records the features of window.open, reading only while creating is set so that the opener's
// frame, written later for a request without a size, is not taken as a request.
void on_requested_geometry(WebKitWindowProperties* props, GParamSpec*, gpointer data) {
  auto& pr = *static_cast<PendingRequestPtr*>(data);
  if (!pr->creating) return;
  GdkRectangle g{};
  webkit_window_properties_get_geometry(props, &g);
  // Any size written now was asked for, whatever its number: the request is a
  // sized one, fitted like any other. The engine writes a number past the
  // range of an int as the int's minimum.
  if (g.width != 0 || g.height != 0) {
    // G_MININT becomes G_MAXINT, so a request past the range of an int asks for the largest size
    // rather than a negative one and is then fitted like any other.
    auto side = [](int v) { return v == G_MININT ? double(G_MAXINT) : double(v); };
    pr->size = std::pair<double, double>(side(g.width), side(g.height));
  }
  // A position is kept only when some coordinate is non-zero, so a request for exactly (0, 0)
  // looks the same as a request without a position.
  if (g.x != 0 || g.y != 0) pr->position = std::pair<double, double>(g.x, g.y);
}

// Whether a new-window request comes from a document of the application's own
// origin, a frame or the top document alike: whatever page the opener shows
// now (one of another origin may have been put into it) is not asked. The
// engine names no requesting frame; the request's referrer is that frame's
// address or origin, so a request without one (a page may send none) counts
// as another origin's.
bool from_application_origin(const Context& ctx, WebKitURIRequest* req) {
  // Either lookup can come up empty; a missing referrer is then parsed from an empty string, and
  // without an origin the request counts as another origin's.
  SoupMessageHeaders* h = req ? webkit_uri_request_get_http_headers(req) : nullptr;
  const char* referrer = h ? soup_message_headers_get_one(h, "Referer") : nullptr;
  auto from = serialized_origin(referrer ? referrer : "");
  if (!from) return false;
  return is_application_origin(ctx.grants.get(), OriginClassifier(ctx.app_url()), *from);
}

// History navigations load their page afresh: a document brought back from the
// engine's back/forward cache would not run its start-up scripts again, so it
// would report no delivery token and hear nothing after its commit.
void disable_page_cache(WebKitWebView* view) {
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);
}

// GDK reports logical pixels; each field is multiplied by the monitor's integer scale to give
// device pixels. A 1920 by 1080 monitor at scale 2 gives 3840 by 2160. Negative sizes clamp to 0
// before the unsigned cast.
Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int s = gdk_monitor_get_scale_factor(m);
  Monitor out;
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  out.x = g.x * s;
  out.y = g.y * s;
  out.width = unsigned(std::max(0, g.width * s));
  out.height = unsigned(std::max(0, g.height * s));
  out.scale_factor = s;
  GdkRectangle work;
  gdk_monitor_get_workarea(m, &work);
  out.work_x = work.x * s;
  out.work_y = work.y * s;
  out.work_width = unsigned(std::max(0, work.width * s));
  out.work_height = unsigned(std::max(0, work.height * s));
  return out;
}

}  // namespace

GtkWebviewWindow::GtkWebviewWindow(GtkApp& app, std::string label)
    : app_(app), label_(std::move(label)) {
  core_->label = label_;
}

GtkWebviewWindow::~GtkWebviewWindow() = default;

// On the main thread f runs directly. From any other thread the caller blocks on the future until
// the main loop has run f; the promise is shared so that the posted closure keeps it alive.
template <class T>
T GtkWebviewWindow::on_main(std::function<T()> f) const {
  if (is_main_thread()) return f();
  auto p = std::make_shared<std::promise<T>>();
  auto fut = p->get_future();
  post_main([p, f = std::move(f)] { p->set_value(f()); });
  return fut.get();
}

// On the main thread f runs at once, or the closed status comes back. From another thread the
// returned status is that of the posting alone: the closure locks the weak pointer and checks
// window_, so a window destroyed in between drops f without a report.
Status GtkWebviewWindow::post(std::function<void(GtkWebviewWindow&)> f) {
  if (is_main_thread()) {
    if (!window_) return closed_error();
    f(*this);
    return {};
  }
  std::weak_ptr<GtkWebviewWindow> weak = shared_from_this();
  return app_.run_on_main_thread([weak, f = std::move(f)] {
    if (auto self = weak.lock(); self && self->window_) f(*self);
  });
}

// Must run on the main thread before present. The window's own flags are set first, then the title
// bar, whose height the size hints need, then the web view and the signal handlers.
Status GtkWebviewWindow::build(const WindowOptions& options) {
  const WindowConfig& c = options.config;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, c.title.c_str());
  gtk_window_set_resizable(window_, c.resizable);
  gtk_window_set_deletable(window_, c.closable);
  gtk_window_set_keep_above(window_, c.always_on_top);
  gtk_window_set_keep_below(window_, c.always_on_bottom);
  gtk_window_set_accept_focus(window_, c.focusable);

  // Stays 0 without decorations, so the hint then limits the whole window to max_height.
  double header_height = 0;
  if (c.decorations) {
    header_ = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_), TRUE);
    gtk_header_bar_set_title(GTK_HEADER_BAR(header_), c.title.c_str());
    if (c.hidden_title) {
      gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header_),
                                      gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    }
    if (c.title_bar_style == WindowConfig::TitleBarStyle::Overlay) {
      // The buttons at the left, placed from the requested offset.
      gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header_), "close,minimize,maximize:");
      if (c.traffic_light_position) {
        // The margin is the requested x offset less 6, never below 0: an offset of 20 gives a
        // margin of 14.
        gtk_widget_set_margin_start(header_, std::max(0, int(c.traffic_light_position->first) - 6));
      }
    }
    gtk_window_set_titlebar(window_, header_);
    gtk_widget_show_all(header_);
    int min = 0, nat = 0;
    // Measured after show_all so that the header has its real natural height; for a max_height of
    // 600 and a 37 pixel header the hint becomes 637.
    gtk_widget_get_preferred_height(header_, &min, &nat);
    header_height = nat;
  } else {
    gtk_window_set_decorated(window_, FALSE);
  }

  // Geometry hints count the whole window: the maximum adds the title bar's
  // height (not the frame's border, which is known only once shown).
  if (c.max_width || c.max_height) {
    GdkGeometry hints{};
    // An axis without a maximum gets G_MAXSHORT, since the hint always sets both.
    hints.max_width = c.max_width ? int(*c.max_width) : G_MAXSHORT;
    hints.max_height = c.max_height ? int(*c.max_height + header_height) : G_MAXSHORT;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MAX_SIZE);
  }
  // Sizes of a window with client-side decorations are those of its content:
  // GTK adds the title bar itself.
  gtk_window_set_default_size(window_, int(c.width), int(c.height));
  // Both coordinates are needed to move; with only one of them the window falls back to centering
  // when center is set.
  if (c.x && c.y) {
    gtk_window_move(window_, int(*c.x), int(*c.y));
  } else if (c.center) {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }

  if (options.related) {
    // A related view must be one made by this backend's on_create; it is adopted as it stands,
    // with the key, settings and content manager given to it there.
    auto pending = std::dynamic_pointer_cast<GtkPendingWebview>(options.related);
    if (!pending || !pending->view)
      return Error("the proposed web view belongs to another backend");
    view_ = pending->view;
    // Marks the window as one a page opened, which lets on_view_close destroy it when its page
    // calls window.close().
    opened_by_page_ = true;
  } else {
    std::string key = new_page_key();
    WebKitUserContentManager* ucm = app_.new_content_manager(true);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                         "user-content-manager", ucm, nullptr));
    // The view holds its own reference to the manager, so this one is released.
    g_object_unref(ucm);
    attach_page_key(view_, key);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, app_.context().dev);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    disable_page_cache(view_);
  }
  core_->view = view_;
  // The minimum inner size is the web view's own: the window then never gets
  // smaller than it plus whatever title bar and frame it has, at any scale.
  if (c.min_width || c.min_height) {
    // -1 leaves that axis without a minimum.
    gtk_widget_set_size_request(GTK_WIDGET(view_), int(c.min_width.value_or(-1)),
                                int(c.min_height.value_or(-1)));
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  on_new_window_ = options.on_new_window;
  on_document_title_ = options.on_document_title;

  // The handlers get the raw pointer; on_destroy clears window_, header_ and view_ so no later
  // call uses the destroyed widgets.
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebviewWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebviewWindow::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWebviewWindow::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWebviewWindow::on_window_state),
                   this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWebviewWindow::on_create), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(&GtkWebviewWindow::on_title), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebviewWindow::on_load_changed), this);
  g_signal_connect(view_, "close", G_CALLBACK(&GtkWebviewWindow::on_view_close), this);

  // A related view already has the navigation the opener asked for, so only a window the program
  // made loads a URL here.
  if (!options.related && !options.url.empty())
    webkit_web_view_load_uri(view_, options.url.c_str());
  return {};
}

// Shows the window built by build; nothing happens if it was destroyed in between.
void GtkWebviewWindow::present(const WindowOptions& options) {
  const WindowConfig& c = options.config;
  if (!window_) return;
  if (c.maximized) gtk_window_maximize(window_);
  if (c.fullscreen) gtk_window_fullscreen(window_);
  if (c.visible) {
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (c.focus) gtk_window_present(window_);
  }
}

void GtkWebviewWindow::fire(WindowEvent event) {
  // The listeners are copied, so a listener that adds another through on_event does not disturb
  // the loop; a panic in one listener is caught and the rest still run.
  auto listeners = listeners_;
  for (auto& l : listeners) catch_panic([&] { l(event); });
}

gboolean GtkWebviewWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  abort_on_panic([&] { static_cast<GtkWebviewWindow*>(self)->fire(WindowEvent::CloseRequested); });
  // FALSE lets GTK go on with its default handling of the close; the event only informs the
  // listeners.
  return FALSE;
}

void GtkWebviewWindow::on_destroy(GtkWidget*, gpointer self) {
  abort_on_panic([&] {
    auto* w = static_cast<GtkWebviewWindow*>(self);
    // Keeps the object alive to the end of the handler, since window_destroyed may drop the
    // application's last reference.
    auto keep = w->shared_from_this();
    w->fire(WindowEvent::Destroyed);
    // From here on post and every query see a closed window.
    w->window_ = nullptr;
    w->header_ = nullptr;
    w->view_ = nullptr;
    w->core_->view = nullptr;
    w->core_->channel_data.shut();
    w->core_->page_ends.end();
    w->app_.window_destroyed(w->label_);
  });
}

// Both events are fired on every configure event, whether or not position or size changed.
gboolean GtkWebviewWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  abort_on_panic([&] {
    auto* w = static_cast<GtkWebviewWindow*>(self);
    w->fire(WindowEvent::Moved);
    w->fire(WindowEvent::Resized);
  });
  return FALSE;
}

gboolean GtkWebviewWindow::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  abort_on_panic([&] {
    auto* w = static_cast<GtkWebviewWindow*>(self);
    // Cached so that is_minimized and is_fullscreen read the last reported state without asking
    // GDK.
    w->state_ = e->new_window_state;
    w->fire(WindowEvent::StateChanged);
  });
  return FALSE;
}

// Returns the new view to the engine at once, or null to refuse the request when there is no
// new-window callback; whether the view gets a window is decided later, in "ready-to-show".
GtkWidget* GtkWebviewWindow::on_create(WebKitWebView* view, WebKitNavigationAction* action,
                                       gpointer self) {
  GtkWidget* out = nullptr;
  abort_on_panic([&] {
    auto* w = static_cast<GtkWebviewWindow*>(self);
    if (!w->on_new_window_) return;
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    // The window's size is known only once the page is ready to show, so the
    // decision waits for "ready-to-show". The new view gets a fresh
    // user-content manager with the bridge script alone; the engine runs the
    // opener's scripts in it all the same, so what keeps the two apart is the
    // key, which is the new view's own.
    std::string key = new_page_key();
    WebKitUserContentManager* ucm = w->app_.new_content_manager(false);
    auto* nv = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view,
                                            "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    attach_page_key(nv, key);
    disable_page_cache(nv);
    auto pr = std::make_shared<PendingRequest>();
    pr->opener = w->shared_from_this();
    pr->url = uri ? uri : "";
    pr->other_origin = !from_application_origin(w->app_.context(), req);
    pr->user_gesture = webkit_navigation_action_is_user_gesture(action);
    pr->pending = std::make_shared<GtkPendingWebview>(nv);
    g_signal_connect_data(webkit_web_view_get_window_properties(nv), "notify::geometry",
                          G_CALLBACK(on_requested_geometry), new PendingRequestPtr(pr),
                          drop_request, GConnectFlags(0));
    // Runs before the page can answer the engine's creation of the view.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer data) -> gboolean {
          (*static_cast<PendingRequestPtr*>(data))->creating = false;
          return G_SOURCE_REMOVE;
        },
        new PendingRequestPtr(pr),
        [](gpointer data) { delete static_cast<PendingRequestPtr*>(data); });
    g_signal_connect_data(nv, "decide-policy", G_CALLBACK(on_pending_policy),
                          new PendingRequestPtr(pr), drop_request, GConnectFlags(0));
    g_signal_connect_data(
        nv, "ready-to-show", G_CALLBACK(+[](WebKitWebView* nv, gpointer data) {
          abort_on_panic([&] {
            auto& pr = *static_cast<PendingRequestPtr*>(data);
            auto pending = std::move(pr->pending);
            if (!pending) return;
            auto opener = pr->opener.lock();
            // With the opener gone or its callback cleared, the request is refused and its held
            // navigations ignored.
            if (!opener || !opener->on_new_window_) {
              pr->decide(false);
              post_main([pending = std::move(pending)] {});
              return;
            }
            NewWindowRequest request;
            request.url = pr->url;
            if (request.url.empty()) {
              const char* u = webkit_web_view_get_uri(nv);
              request.url = u ? u : "";
            }
            request.size = pr->size;
            // A position is only passed along together with a size.
            if (pr->size) request.position = pr->position;
            request.opener_label = opener->label_;
            request.from_other_origin = pr->other_origin;
            request.user_gesture = pr->user_gesture;
            request.proposed = pending;
            NewWindowResponse answer = opener->on_new_window_(request);
            // Create counts as opened only when the callback returned a window; Allow makes a
            // child window here with the requested size or 800 by 600, labelled after the opener
            // and the monotonic clock. Any other answer refuses.
            bool opened = answer.kind == NewWindowResponse::Kind::Create && answer.window;
            if (answer.kind == NewWindowResponse::Kind::Allow) {
              WindowOptions o;
              o.config.label = fmt::format("{}-child-{}", opener->label_, g_get_monotonic_time());
              o.config.width = request.size ? request.size->first : 800;
              o.config.height = request.size ? request.size->second : 600;
              o.related = pending;
              opened = bool(opener->app_.create_window(o));
            }
            pr->decide(opened);
            // Dropped later, outside the engine's signal.
            post_main([pending = std::move(pending)] {});
          });
        }),
        new PendingRequestPtr(pr), drop_request, GConnectFlags(0));
    out = GTK_WIDGET(nv);
  });
  return out;
}

void GtkWebviewWindow::on_title(GObject*, GParamSpec*, gpointer self) {
  abort_on_panic([&] {
    auto* w = static_cast<GtkWebviewWindow*>(self);
    // An empty title is not reported, so a page without one leaves the window's title as it is.
    if (!w->view_ || !w->on_document_title_) return;
    const char* t = webkit_web_view_get_title(w->view_);
    if (t && *t) w->on_document_title_(*w, t);
  });
}

void GtkWebviewWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  // Only commit and finish matter: the key is sent on both, and a bridge keeps the first key it
  // gets, so the second send changes nothing.
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  // The key of this web view, for the bridge of the page it now shows (run
  // in its top frame only; a bridge takes the first key it is given).
  std::string script = fmt::format("window.__velmora_ipc&&window.__velmora_ipc.key({})",
                                   nlohmann::json(std::string(page_key_of(view))).dump());
  webkit_web_view_evaluate_javascript(view, script.data(), gssize(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<GtkWebviewWindow*>(self);
  // fetch_add returns the old count, so a counter at 4 gives this commit page 5; every holder
  // below is told that same number.
  std::uint64_t page = w->core_->page.fetch_add(1) + 1;
  w->core_->channel_data.new_page(page);
  // The new page starts without listeners, without its document's token
  // (its document reports it), and the calls of the page before it that
  // still wait in the queue will not be dispatched.
  w->core_->document_token.clear();
  w->page_listeners().new_page(page);
  w->core_->calls->new_page(page);
  w->core_->page_ends.new_page(page);
}

void GtkWebviewWindow::on_view_close(WebKitWebView*, gpointer self) {
  auto* w = static_cast<GtkWebviewWindow*>(self);
  // A page's window.close() closes only a window a page opened: whatever page
  // comes to show in a window the program built, that window stays.
  if (!w->opened_by_page_) {
    log::debug("velmora_fw::window", "the page of window {} asked to close it; it stays open",
               w->label_);
    return;
  }
  if (w->window_) gtk_widget_destroy(GTK_WIDGET(w->window_));
}

Status GtkWebviewWindow::unminimize() {
  return post([](GtkWebviewWindow& w) { gtk_window_deiconify(w.window_); });
}
Status GtkWebviewWindow::show() {
  return post([](GtkWebviewWindow& w) { gtk_widget_show_all(GTK_WIDGET(w.window_)); });
}
Status GtkWebviewWindow::set_focus() {
  return post([](GtkWebviewWindow& w) { gtk_window_present(w.window_); });
}
Status GtkWebviewWindow::set_title(std::string title) {
  return post([title](GtkWebviewWindow& w) { gtk_window_set_title(w.window_, title.c_str()); });
}
// A synthesized delete event takes the same path as a user's close, so on_delete fires
// CloseRequested; the window is destroyed unless a handler stops the event. An unrealized window
// has no GdkWindow, so the listeners are told directly and the window destroyed.
Status GtkWebviewWindow::close() {
  return post([](GtkWebviewWindow& w) {
    GdkEvent* e = gdk_event_new(GDK_DELETE);
    bool handled = false;
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window_))) {
      e->any.window = GDK_WINDOW(g_object_ref(gw));
      handled = gtk_widget_event(GTK_WIDGET(w.window_), e);
    } else {
      w.fire(WindowEvent::CloseRequested);
    }
    gdk_event_free(e);
    if (!handled && w.window_) gtk_widget_destroy(GTK_WIDGET(w.window_));
  });
}
Status GtkWebviewWindow::set_buttons_hidden(bool hidden) {
  return post([hidden](GtkWebviewWindow& w) {
    // With a header bar only its close button is hidden; without one the window manager's close
    // button is turned off through deletable.
    if (w.header_) {
      gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(w.header_), !hidden);
    } else {
      gtk_window_set_deletable(w.window_, !hidden);
    }
  });
}
bool GtkWebviewWindow::buttons_hidden() const {
  return on_main<bool>([this] {
    // After destroy header_ and window_ are null, so a closed window reports its buttons as shown.
    if (header_) return !gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(header_));
    return window_ && !gtk_window_get_deletable(window_);
  });
}

Result<double> GtkWebviewWindow::scale_factor() const {
  return on_main<Result<double>>([this]() -> Result<double> {
    if (!window_) return closed_error();
    return double(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  });
}

// GTK gives logical coordinates; they are multiplied by the window's integer scale to give device
// pixels.
Result<std::pair<int, int>> GtkWebviewWindow::outer_position() const {
  return on_main<Result<std::pair<int, int>>>([this]() -> Result<std::pair<int, int>> {
    if (!window_) return closed_error();
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return std::pair<int, int>(x * s, y * s);
  });
}

Result<std::pair<int, int>> GtkWebviewWindow::inner_position() const {
  return on_main<Result<std::pair<int, int>>>([this]() -> Result<std::pair<int, int>> {
    if (!window_) return closed_error();
    // The view's origin on screen; a view without a window of its own adds its allocation offset
    // inside its parent's window.
    GdkWindow* gw = view_ ? gtk_widget_get_window(GTK_WIDGET(view_)) : nullptr;
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    // A view not yet realized has no GdkWindow, so the outer position is returned; the nested call
    // runs directly as this is the main thread.
    if (!gw) return outer_position();
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    return std::pair<int, int>((x + (gtk_widget_get_has_window(GTK_WIDGET(view_)) ? 0 : a.x)) * s,
                               (y + (gtk_widget_get_has_window(GTK_WIDGET(view_)) ? 0 : a.y)) * s);
  });
}

Result<std::pair<unsigned, unsigned>> GtkWebviewWindow::outer_size() const {
  return on_main<Result<std::pair<unsigned, unsigned>>>(
      [this]() -> Result<std::pair<unsigned, unsigned>> {
        if (!window_) return closed_error();
        int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
        if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) {
          GdkRectangle r;
          // Once realized, the frame extents include the window manager's frame; before that only
          // GTK's own size is known.
          gdk_window_get_frame_extents(gw, &r);
          return std::pair<unsigned, unsigned>(unsigned(r.width * s), unsigned(r.height * s));
        }
        int w = 0, h = 0;
        gtk_window_get_size(window_, &w, &h);
        return std::pair<unsigned, unsigned>(unsigned(w * s), unsigned(h * s));
      });
}

Result<std::pair<unsigned, unsigned>> GtkWebviewWindow::inner_size() const {
  return on_main<Result<std::pair<unsigned, unsigned>>>(
      [this]() -> Result<std::pair<unsigned, unsigned>> {
        if (!window_) return closed_error();
        int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
        // The content's size: GTK leaves out the title bar.
        int w = 0, h = 0;
        gtk_window_get_size(window_, &w, &h);
        return std::pair<unsigned, unsigned>(unsigned(std::max(0, w) * s),
                                             unsigned(std::max(0, h) * s));
      });
}

std::string GtkWebviewWindow::title() const {
  return on_main<std::string>([this] {
    const char* t = window_ ? gtk_window_get_title(window_) : nullptr;
    return std::string(t ? t : "");
  });
}
std::string GtkWebviewWindow::url() const {
  return on_main<std::string>([this] {
    const char* u = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return std::string(u ? u : "");
  });
}

bool GtkWebviewWindow::is_maximized() const {
  return on_main<bool>([this] { return window_ && gtk_window_is_maximized(window_); });
}
bool GtkWebviewWindow::is_minimized() const {
  // Read from state_, so it follows the last window-state event, not the live window.
  return on_main<bool>([this] { return window_ && (state_ & GDK_WINDOW_STATE_ICONIFIED); });
}
bool GtkWebviewWindow::is_fullscreen() const {
  return on_main<bool>([this] { return window_ && (state_ & GDK_WINDOW_STATE_FULLSCREEN); });
}
bool GtkWebviewWindow::is_visible() const {
  return on_main<bool>([this] { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); });
}
bool GtkWebviewWindow::is_focused() const {
  return on_main<bool>([this] { return window_ && gtk_window_has_toplevel_focus(window_); });
}
bool GtkWebviewWindow::is_decorated() const {
  return on_main<bool>([this] { return window_ && gtk_window_get_decorated(window_); });
}
bool GtkWebviewWindow::is_resizable() const {
  return on_main<bool>([this] { return window_ && gtk_window_get_resizable(window_); });
}

Status GtkWebviewWindow::minimize() {
  return post([](GtkWebviewWindow& w) { gtk_window_iconify(w.window_); });
}
Status GtkWebviewWindow::maximize() {
  return post([](GtkWebviewWindow& w) { gtk_window_maximize(w.window_); });
}
Status GtkWebviewWindow::unmaximize() {
  return post([](GtkWebviewWindow& w) { gtk_window_unmaximize(w.window_); });
}
Status GtkWebviewWindow::hide() {
  return post([](GtkWebviewWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window_)); });
}
Status GtkWebviewWindow::set_fullscreen(bool on) {
  return post([on](GtkWebviewWindow& w) {
    if (on) {
      gtk_window_fullscreen(w.window_);
    } else {
      gtk_window_unfullscreen(w.window_);
    }
  });
}
Status GtkWebviewWindow::start_dragging() {
  return post([](GtkWebviewWindow& w) {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.window_));
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w.window_, 1, x, y, GDK_CURRENT_TIME);
  });
}
// Device pixels are divided by the scale with integer division: x 301 at scale 2 moves to 150,
// which reads back as 300.
Status GtkWebviewWindow::set_position(int x, int y) {
  return post([x, y](GtkWebviewWindow& w) {
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.window_));
    gtk_window_move(w.window_, x / s, y / s);
  });
}
Status GtkWebviewWindow::set_size(unsigned width, unsigned height) {
  return post([width, height](GtkWebviewWindow& w) {
    // 1000 by 700 device pixels at scale 2 become 500 by 350; each side is at least 1.
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.window_));
    // Content sizes, as gtk_window_get_size reads them back.
    int lw = std::max(1, int(width) / s), lh = std::max(1, int(height) / s);
    // Before the window is realized the size only sets the default that build also sets;
    // afterwards the window is resized.
    if (gtk_widget_get_realized(GTK_WIDGET(w.window_))) {
      gtk_window_resize(w.window_, lw, lh);
    } else {
      gtk_window_set_default_size(w.window_, lw, lh);
    }
  });
}

std::optional<Monitor> GtkWebviewWindow::current_monitor() const {
  return on_main<std::optional<Monitor>>([this]() -> std::optional<Monitor> {
    if (!window_) return std::nullopt;
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    // Falls back from the window's monitor to the primary and then to the first one; with no
    // monitor at all the result is empty.
    GdkMonitor* m =
        gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    return monitor_of(m);
  });
}

std::vector<Monitor> GtkWebviewWindow::available_monitors() const {
  return on_main<std::vector<Monitor>>([] {
    std::vector<Monitor> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      out.push_back(monitor_of(gdk_display_get_monitor(d, i)));
    }
    return out;
  });
}

Status GtkWebviewWindow::toggle_devtools() {
  return post([](GtkWebviewWindow& w) {
    if (!w.view_) return;
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view_);
    // The inspector counts as open when attached or when it has its own web view, and is then
    // closed, otherwise shown.
    if (webkit_web_inspector_is_attached(inspector) ||
        webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
  });
}

Status GtkWebviewWindow::eval(std::string script) {
  return post([script = std::move(script)](GtkWebviewWindow& w) {
    if (!w.view_) return;
    // Runs without a callback: neither result nor failure of the script is reported.
    webkit_web_view_evaluate_javascript(w.view_, script.data(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

Status GtkWebviewWindow::deliver_event(std::string_view event, const nlohmann::json& payload,
                                       std::uint64_t page) {
  // The payload is converted into an ordered JSON value before the call text is built.
  return deliver(page, event_call(event, nlohmann::ordered_json(payload)));
}

Status GtkWebviewWindow::deliver(std::uint64_t page, std::string call) {
  return post([page, call = std::move(call)](GtkWebviewWindow& w) {
    deliver_to_page(*w.core_, page, call);
  });
}

void GtkWebviewWindow::on_event(std::function<void(WindowEvent)> listener) {
  auto add = [this, listener = std::move(listener)]() mutable {
    listeners_.push_back(std::move(listener));
  };
  if (is_main_thread()) {
    add();
  } else {
    // From another thread the caller waits until the listener was added on the main thread; the
    // bool only serves on_main.
    on_main<bool>([&] {
      add();
      return true;
    });
  }
}

}  // namespace velmora::fw::gtk
