/*
 * Builds the framework's built-in plugins. Each is an area that maps command names to bodies, and
 * each body answers through the request's responder. Window and webview commands first find a
 * target window, refusing to act on another window when the caller was opened by a page, then
 * resolve with JSON or reject with an error's text. The event area registers page listeners per
 * page, the path area maps directory numbers to XDG and application directories and does lexical
 * path work, and the resources area releases updater resources. The menu, tray and image areas
 * reject every command.
 */
#include "framework/plugins/core.hpp"

#include <unistd.h>

#include <filesystem>

#include "framework/app/config.hpp"
#include "framework/app/paths.hpp"
#include "framework/ipc/args.hpp"
#include "framework/ipc/json_body.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/webview/window.hpp"

namespace velmora::fw::plugins::core {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A command body: answers through the request's responder.
using Body = std::function<void(AppHandle&, InvokeRequest&)>;

class Area : public Plugin {
 public:
  Area(std::string name, std::map<std::string, Body> commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}
  std::string name() const override { return name_; }
  // An unknown command returns false, so the router answers that it was not found; a known command
  // returns true whatever its body does.
  bool invoke(AppHandle& app, const std::string& command, InvokeRequest& request) override {
    auto it = commands_.find(command);
    if (it == commands_.end()) return false;
    it->second(app, request);
    return true;
  }

 private:
  std::string name_;
  std::map<std::string, Body> commands_;
};

// Every command of an area answers that the area is missing here.
class Unsupported : public Plugin {
 public:
  explicit Unsupported(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  // This plugin takes every call, so the page is told the feature is missing instead of "not
  // found". For example, "plugin:tray|new" is rejected with "tray.new is not supported on this
  // platform".
  bool invoke(AppHandle&, const std::string& command, InvokeRequest& request) override {
    request.responder->reject(
        fmt::format("{}.{} is not supported on this platform", name_, command));
    return true;
  }

 private:
  std::string name_;
};

template <class T>
json to_json(const Result<T>& r, const std::function<json(const T&)>& f) {
  // A failed result becomes JSON null rather than a rejection of the call.
  return r ? f(*r) : json(nullptr);
}

json size_json(const std::pair<unsigned, unsigned>& s) {
  return {{"width", s.first}, {"height", s.second}};
}
json position_json(const std::pair<int, int>& p) { return {{"x", p.first}, {"y", p.second}}; }
json monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  return {{"name", m->name},
          {"size", {{"width", m->width}, {"height", m->height}}},
          {"position", {{"x", m->x}, {"y", m->y}}},
          {"scaleFactor", m->scale_factor}};
}

// The command's own name, as its argument errors give it ("title" for
// "plugin:window|title").
std::string_view name_of(const InvokeRequest& req) {
  std::string_view name = req.command;
  // The name is taken after the last "|"; a name with no "|" is used whole.
  if (auto bar = name.rfind('|'); bar != std::string_view::npos) name.remove_prefix(bar + 1);
  return name;
}

// The window a window command acts on: the "label" argument, else the caller's.
// A window that a page opened acts on itself alone.
WebviewWindowPtr target(AppHandle& app, InvokeRequest& req) {
  auto given = arg_opt_string(req, "label", name_of(req));
  // When reject_failure reports a bad "label" argument, the call has already been answered, so
  // null is returned and the body does nothing more.
  if (reject_failure(req, given)) return nullptr;
  std::string label = given->value_or(req.window_label);
  // Acting on another window needs a caller that is a web view window and was not opened by a
  // page. For example, window "main" naming "settings" passes only if "main" was not opened by a
  // page.
  if (label != req.window_label) {
    auto caller = as_webview_window(req.window);
    if (!caller || caller->opened_by_page()) {
      req.responder->reject(fmt::format("window {} may act only on itself, not on window {}",
                                        req.window_label, label));
      return nullptr;
    }
  }
  auto w = as_webview_window(app.window(label));
  // A window that is missing, or is not a web view window, is rejected here, so callers only need
  // to check for null.
  if (!w) req.responder->reject(fmt::format("window not found: {}", label));
  return w;
}

Body with_window(std::function<json(WebviewWindow&, InvokeRequest&)> f) {
  return [f = std::move(f)](AppHandle& app, InvokeRequest& req) {
    // Resolves with whatever f returns. A null target has already been answered.
    if (auto w = target(app, req)) req.responder->resolve(f(*w, req));
  };
}

Body with_window_status(std::function<Status(WebviewWindow&, InvokeRequest&)> f) {
  return [f = std::move(f)](AppHandle& app, InvokeRequest& req) {
    auto w = target(app, req);
    if (!w) return;
    // A failed status rejects the call with its message; success resolves with null.
    if (auto st = f(*w, req); !st) {
      req.responder->reject(st.error().message());
    } else {
      req.responder->resolve(nullptr);
    }
  };
}

Body unsupported(std::string what) {
  return [what = std::move(what)](AppHandle&, InvokeRequest& req) {
    req.responder->reject(fmt::format("{} is not supported on this platform", what));
  };
}

// Reads a required string argument into out. False means the call has already been rejected.
bool require_string(InvokeRequest& req, const char* key, std::string& out) {
  auto v = arg_string(req, key, name_of(req));
  if (reject_failure(req, v)) return false;
  out = std::move(*v);
  return true;
}

PluginPtr window_area() {
  std::map<std::string, Body> c;
  c["title"] = with_window([](WebviewWindow& w, InvokeRequest&) { return json(w.title()); });
  c["inner_size"] = with_window([](WebviewWindow& w, InvokeRequest&) {
    return to_json<std::pair<unsigned, unsigned>>(w.inner_size(), size_json);
  });
  c["outer_size"] = with_window([](WebviewWindow& w, InvokeRequest&) {
    return to_json<std::pair<unsigned, unsigned>>(w.outer_size(), size_json);
  });
  c["inner_position"] = with_window([](WebviewWindow& w, InvokeRequest&) {
    return to_json<std::pair<int, int>>(w.inner_position(), position_json);
  });
  c["outer_position"] = with_window([](WebviewWindow& w, InvokeRequest&) {
    return to_json<std::pair<int, int>>(w.outer_position(), position_json);
  });
  c["scale_factor"] = with_window([](WebviewWindow& w, InvokeRequest&) {
    auto s = w.scale_factor();
    // A missing or failed scale factor is reported as 1.0.
    return s ? json(*s) : json(1.0);
  });
  c["is_maximized"] =
      with_window([](WebviewWindow& w, InvokeRequest&) { return json(w.is_maximized()); });
  c["is_minimized"] =
      with_window([](WebviewWindow& w, InvokeRequest&) { return json(w.is_minimized()); });
  c["is_fullscreen"] =
      with_window([](WebviewWindow& w, InvokeRequest&) { return json(w.is_fullscreen()); });
  c["is_focused"] =
      with_window([](WebviewWindow& w, InvokeRequest&) { return json(w.is_focused()); });
  c["is_decorated"] =
      with_window([](WebviewWindow& w, InvokeRequest&) { return json(w.is_decorated()); });
  c["is_resizable"] =
      with_window([](WebviewWindow& w, InvokeRequest&) { return json(w.is_resizable()); });
  c["is_visible"] =
      with_window([](WebviewWindow& w, InvokeRequest&) { return json(w.is_visible()); });
  // A window counts as closable when its buttons are not hidden.
  c["is_closable"] =
      with_window([](WebviewWindow& w, InvokeRequest&) { return json(!w.buttons_hidden()); });
  // Maximizable follows resizability. Minimizable, enabled, always-on-top and theme give fixed
  // answers.
  c["is_maximizable"] =
      with_window([](WebviewWindow& w, InvokeRequest&) { return json(w.is_resizable()); });
  c["is_minimizable"] = with_window([](WebviewWindow&, InvokeRequest&) { return json(true); });
  c["is_enabled"] = with_window([](WebviewWindow&, InvokeRequest&) { return json(true); });
  c["is_always_on_top"] = with_window([](WebviewWindow&, InvokeRequest&) { return json(false); });
  c["theme"] = with_window([](WebviewWindow&, InvokeRequest&) { return json("light"); });
  c["current_monitor"] = with_window(
      [](WebviewWindow& w, InvokeRequest&) { return monitor_json(w.current_monitor()); });
  c["primary_monitor"] = with_window([](WebviewWindow& w, InvokeRequest&) {
    auto all = w.available_monitors();
    // The first listed monitor is answered as the primary one; an empty list gives null.
    return all.empty() ? json(nullptr) : monitor_json(all.front());
  });
  c["available_monitors"] = with_window([](WebviewWindow& w, InvokeRequest&) {
    json out = json::array();
    for (const auto& m : w.available_monitors()) out.push_back(monitor_json(m));
    return out;
  });
  c["monitor_from_point"] = [](AppHandle& app, InvokeRequest& req) {
    // Both coordinates are read before any window is resolved, so a bad coordinate is rejected
    // first.
    auto x = arg_f64(req, "x", name_of(req));
    if (reject_failure(req, x)) return;
    auto y = arg_f64(req, "y", name_of(req));
    if (reject_failure(req, y)) return;
    with_window([x = *x, y = *y](WebviewWindow& w, InvokeRequest&) {
      for (const auto& m : w.available_monitors()) {
        // Left and top edges are inclusive, right and bottom edges exclusive. A monitor at x 0
        // that is 1920 wide holds x 1919.5 but not x 1920.
        if (x >= m.x && y >= m.y && x < m.x + double(m.width) && y < m.y + double(m.height)) {
          return monitor_json(m);
        }
      }
      // A point that lies on no monitor resolves with null.
      return json(nullptr);
    })(app, req);
  };
  c["cursor_position"] = unsupported("window.cursor_position");
  c["activity_name"] = unsupported("window.activity_name");
  c["scene_identifier"] = unsupported("window.scene_identifier");
  c["get_all_windows"] = [](AppHandle& app, InvokeRequest& req) {
    json out = json::array();
    for (const auto& w : app.windows()) out.push_back(w->label());
    req.responder->resolve(out);
  };
  c["close"] = with_window_status([](WebviewWindow& w, InvokeRequest&) { return w.close(); });
  c["minimize"] = with_window_status([](WebviewWindow& w, InvokeRequest&) { return w.minimize(); });
  c["maximize"] = with_window_status([](WebviewWindow& w, InvokeRequest&) { return w.maximize(); });
  c["unmaximize"] =
      with_window_status([](WebviewWindow& w, InvokeRequest&) { return w.unmaximize(); });
  c["unminimize"] =
      with_window_status([](WebviewWindow& w, InvokeRequest&) { return w.unminimize(); });
  c["show"] = with_window_status([](WebviewWindow& w, InvokeRequest&) { return w.show(); });
  c["hide"] = with_window_status([](WebviewWindow& w, InvokeRequest&) { return w.hide(); });
  c["set_focus"] =
      with_window_status([](WebviewWindow& w, InvokeRequest&) { return w.set_focus(); });
  // One body serves both toggle names. It unmaximizes a maximized window and maximizes any other.
  auto toggle = with_window_status([](WebviewWindow& w, InvokeRequest&) {
    return w.is_maximized() ? w.unmaximize() : w.maximize();
  });
  c["toggle_maximize"] = toggle;
  c["internal_toggle_maximize"] = toggle;
  c["start_dragging"] =
      with_window_status([](WebviewWindow& w, InvokeRequest&) { return w.start_dragging(); });
  c["set_title"] = [](AppHandle& app, InvokeRequest& req) {
    std::string title;
    if (!require_string(req, "value", title)) return;
    // The window body is built anew for each call and holds its own copy of the title.
    with_window_status([title](WebviewWindow& w, InvokeRequest&) { return w.set_title(title); })(
        app, req);
  };
  c["set_fullscreen"] = [](AppHandle& app, InvokeRequest& req) {
    auto on = arg_bool(req, "value", name_of(req));
    if (reject_failure(req, on)) return;
    with_window_status(
        [on = *on](WebviewWindow& w, InvokeRequest&) { return w.set_fullscreen(on); })(app, req);
  };
  return std::make_shared<Area>("window", std::move(c));
}

PluginPtr event_area() {
  std::map<std::string, Body> c;
  c["emit"] = [](AppHandle& app, InvokeRequest& req) {
    std::string event;
    if (!require_string(req, "event", event)) return;
    const json* payload = arg_optional(req, "payload");
    // A missing payload is emitted as null.
    app.emit(event, payload ? *payload : json(nullptr));
    req.responder->resolve(nullptr);
  };
  c["emit_to"] = [](AppHandle& app, InvokeRequest& req) {
    std::string event;
    if (!require_string(req, "event", event)) return;
    // The target: a window label, or an object that may hold one as "label".
    std::string label;
    // With no target, the label stays empty and is passed to app.window unchanged.
    if (const json* t = arg_optional(req, "target")) {
      const json* l = t;
      if (t->is_object()) {
        auto it = t->find("label");
        l = it == t->end() || it->is_null() ? nullptr : &*it;
      }
      // For example, a target of 5 or {"label": 5} is rejected as an argument error, while
      // {"label": null} leaves the label empty.
      if (l && !l->is_string()) {
        return req.responder->reject(
            invalid_args("target", name_of(req), json_type_error(*l, "a window label")).message());
      }
      if (l) label = l->get<std::string>();
    }
    auto w = as_webview_window(app.window(label));
    // The event is delivered only when the window's current page listens to it. Otherwise the call
    // still resolves with null, so emitting to nobody is not an error.
    if (w && w->page_listeners().listens(event)) {
      const json* payload = arg_optional(req, "payload");
      (void)w->deliver_event(event, payload ? *payload : json(nullptr), w->page_listeners().page());
    }
    req.responder->resolve(nullptr);
  };
  // Pages keep their handlers themselves; the calling web view's page is
  // registered as listening to the event, and events reach only such pages.
  // A call the page made before it was replaced registers nothing, and
  // removes nothing.
  c["listen"] = [](AppHandle&, InvokeRequest& req) {
    std::string event;
    if (!require_string(req, "event", event)) return;
    // The handler number is only checked to be a valid u32; it is not stored here.
    if (reject_failure(req, arg_u32(req, "handler", name_of(req)))) return;
    auto caller = as_webview_window(req.window);
    if (!caller) return req.responder->reject("only a page in a window can listen to events");
    // add is given the page that made the call. When it gives no id, the call is rejected with
    // kPageGone.
    auto id = caller->page_listeners().add(std::move(event), req.page);
    if (!id) return req.responder->reject(kPageGone);
    req.responder->resolve(*id);
  };
  c["unlisten"] = [](AppHandle&, InvokeRequest& req) {
    std::string event;
    if (!require_string(req, "event", event)) return;
    auto id = arg_u32(req, "eventId", name_of(req));
    if (reject_failure(req, id)) return;
    if (auto caller = as_webview_window(req.window)) {
      // A call from a page that has since been replaced is rejected before anything is removed. A
      // caller that is not a web view window gets a null answer and removes nothing.
      if (caller->page_listeners().page() != req.page) return req.responder->reject(kPageGone);
      caller->page_listeners().remove(*id, req.page);
    }
    req.responder->resolve(nullptr);
  };
  return std::make_shared<Area>("event", std::move(c));
}

PluginPtr app_area() {
  std::map<std::string, Body> c;
  c["version"] = [](AppHandle& app, InvokeRequest& req) {
    req.responder->resolve(app.context().version);
  };
  c["name"] = [](AppHandle& app, InvokeRequest& req) {
    req.responder->resolve(app.context().product_name);
  };
  c["identifier"] = [](AppHandle& app, InvokeRequest& req) {
    req.responder->resolve(app.context().identifier);
  };
  // Fixed answers: the framework version, no bundle type, and support for multiple windows.
  c["framework_version"] = [](AppHandle&, InvokeRequest& req) { req.responder->resolve("1.0.0"); };
  c["bundle_type"] = [](AppHandle&, InvokeRequest& req) { req.responder->resolve(nullptr); };
  c["supports_multiple_windows"] = [](AppHandle&, InvokeRequest& req) {
    req.responder->resolve(true);
  };
  c["register_listener"] = unsupported("app.register_listener");
  c["remove_listener"] = unsupported("app.remove_listener");
  return std::make_shared<Area>("app", std::move(c));
}

// Directory numbers as pages name them.
Result<fs::path> base_directory(AppHandle& app, int n) {
  auto env = process_env();
  auto home = [&]() -> Result<fs::path> {
    // An unset or empty HOME is an error rather than a relative path.
    if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
    return Error("unknown home directory");
  };
  auto xdg = [&](const char* var, const char* rel) -> Result<fs::path> {
    // An XDG variable counts only when it is set, non-empty and absolute. For example, with
    // XDG_CACHE_HOME unset and HOME=/home/u, number 2 gives /home/u/.cache.
    if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
    auto h = home();
    if (!h) return h;
    return *h / rel;
  };
  // Numbers not listed here, such as 1 or 20, fail with "unknown path". Numbers 4 and 5 give the
  // same directory, as do 14 and 15.
  switch (n) {
    case 2:
      return xdg("XDG_CACHE_HOME", ".cache");
    case 3:
      return xdg("XDG_CONFIG_HOME", ".config");
    case 4:
    case 5:
      return xdg("XDG_DATA_HOME", ".local/share");
    case 11:
      return app.path(BaseDir::Resource);
    case 12:
      return fs::temp_directory_path();
    case 13:
      return app.path(BaseDir::AppConfig);
    case 14:
    case 15:
      return app.path(BaseDir::AppData);
    case 16:
      return app.path(BaseDir::AppCache);
    case 17:
      return app.path(BaseDir::AppLog);
    case 19:
      return executable_dir();
    case 21:
      return home();
    default:
      return Error("unknown path");
  }
}

PluginPtr path_area() {
  std::map<std::string, Body> c;
  c["resolve_directory"] = [](AppHandle& app, InvokeRequest& req) {
    auto dir = arg_u16(req, "directory", name_of(req));
    if (reject_failure(req, dir)) return;
    auto rel = arg_opt_string(req, "path", name_of(req));
    if (reject_failure(req, rel)) return;
    auto base = base_directory(app, *dir);
    if (!base) return req.responder->reject(base.error().message());
    fs::path p = *base;
    // Example: directory 3 with path "app/../x" and XDG_CONFIG_HOME=/c gives /c/app/../x,
    // normalised to /c/x. An absolute path replaces the base, as fs::path's /= does.
    if (*rel) p /= **rel;
    req.responder->resolve(p.lexically_normal().string());
  };
  auto one = [](std::function<json(const fs::path&)> f) -> Body {
    return [f = std::move(f)](AppHandle&, InvokeRequest& req) {
      std::string path;
      if (!require_string(req, "path", path)) return;
      req.responder->resolve(f(fs::path(path)));
    };
  };
  c["basename"] = [](AppHandle&, InvokeRequest& req) {
    std::string path;
    if (!require_string(req, "path", path)) return;
    auto ext = arg_opt_string(req, "ext", name_of(req));
    if (reject_failure(req, ext)) return;
    std::string name = fs::path(path).filename().string();
    // The extension is stripped only when the name is strictly longer than it. For example,
    // "a.txt" with ext ".txt" gives "a", but "a.txt" with ext "a.txt" stays whole.
    if (*ext && name.size() > (*ext)->size() &&
        name.compare(name.size() - (*ext)->size(), (*ext)->size(), **ext) == 0) {
      name.resize(name.size() - (*ext)->size());
    }
    req.responder->resolve(name);
  };
  c["dirname"] = one([](const fs::path& p) { return json(p.parent_path().string()); });
  c["extname"] = one([](const fs::path& p) {
    std::string e = p.extension().string();
    // extension() keeps the leading dot, which is dropped here. For example, "x.tar.gz" gives
    // "gz", and a name with no extension gives "".
    return json(e.empty() ? e : e.substr(1));
  });
  c["is_absolute"] = one([](const fs::path& p) { return json(p.is_absolute()); });
  c["normalize"] = one([](const fs::path& p) { return json(p.lexically_normal().string()); });
  auto paths = [](bool absolute) -> Body {
    return [absolute](AppHandle&, InvokeRequest& req) {
      auto list = arg_string_list(req, "paths", name_of(req));
      if (reject_failure(req, list)) return;
      // resolve starts from the current directory and join from an empty path. An absolute item
      // restarts the path, so join of ["a", "/b", "c"] gives "/b/c".
      fs::path out = absolute ? fs::current_path() : fs::path();
      for (const auto& item : *list) out /= item;
      req.responder->resolve(out.lexically_normal().string());
    };
  };
  c["join"] = paths(false);
  c["resolve"] = paths(true);
  return std::make_shared<Area>("path", std::move(c));
}

PluginPtr webview_area() {
  std::map<std::string, Body> c;
  c["get_all_webviews"] = [](AppHandle& app, InvokeRequest& req) {
    json out = json::array();
    // Each window is reported as one web view, with the window's own label in both fields.
    for (const auto& w : app.windows())
      out.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
    req.responder->resolve(out);
  };
  c["webview_position"] = with_window([](WebviewWindow& w, InvokeRequest&) {
    return to_json<std::pair<int, int>>(w.inner_position(), position_json);
  });
  c["webview_size"] = with_window([](WebviewWindow& w, InvokeRequest&) {
    return to_json<std::pair<unsigned, unsigned>>(w.inner_size(), size_json);
  });
  c["internal_toggle_devtools"] =
      with_window_status([](WebviewWindow& w, InvokeRequest&) { return w.toggle_devtools(); });
  return std::make_shared<Area>("webview", std::move(c));
}

// Resources the page holds an id of: the updater's updates and downloaded bytes.
PluginPtr resources_area() {
  std::map<std::string, Body> c;
  c["close"] = [](AppHandle& app, InvokeRequest& req) {
    auto rid = arg_u32(req, "rid", "close");
    if (!rid) return req.responder->reject(rid.error().message());
    auto updater = std::dynamic_pointer_cast<UpdaterPlugin>(app.plugin("updater"));
    // Only updater resources are handled. Without the updater plugin, or with an id it does not
    // release, the call is rejected, for example with "resource id 7 is invalid".
    if (!updater || !updater->release(*rid)) {
      return req.responder->reject(fmt::format("resource id {} is invalid", *rid));
    }
    req.responder->resolve(nullptr);
  };
  return std::make_shared<Area>("resources", std::move(c));
}

}  // namespace

std::vector<PluginPtr> plugins() {
  // Each call builds new plugin objects, each with its own command map.
  return {window_area(),
          event_area(),
          app_area(),
          path_area(),
          webview_area(),
          std::make_shared<Unsupported>("menu"),
          std::make_shared<Unsupported>("tray"),
          std::make_shared<Unsupported>("image"),
          resources_area()};
}

}  // namespace velmora::fw::plugins::core
