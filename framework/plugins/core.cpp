#include "framework/plugins/core.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "framework/app/config.hpp"
#include "framework/app/paths.hpp"
#include "framework/ipc/args.hpp"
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

// The window a window command acts on: the "label" argument, else the caller's.
WebviewWindowPtr target(AppHandle& app, InvokeRequest& req) {
  std::string label = req.window_label;
  if (req.args.is_object() && req.args.contains("label") && req.args["label"].is_string()) {
    label = req.args["label"].get<std::string>();
  }
  auto w = as_webview_window(app.window(label));
  if (!w) req.responder->reject(fmt::format("window not found: {}", label));
  return w;
}

Body with_window(std::function<json(WebviewWindow&, InvokeRequest&)> f) {
  return [f = std::move(f)](AppHandle& app, InvokeRequest& req) {
    if (auto w = target(app, req)) req.responder->resolve(f(*w, req));
  };
}

Body with_window_status(std::function<Status(WebviewWindow&, InvokeRequest&)> f) {
  return [f = std::move(f)](AppHandle& app, InvokeRequest& req) {
    auto w = target(app, req);
    if (!w) return;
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

std::optional<std::string> string_arg(const InvokeRequest& req, const char* key) {
  if (!req.args.is_object()) return std::nullopt;
  auto it = req.args.find(key);
  if (it == req.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool require_string(InvokeRequest& req, const char* key, std::string& out) {
  auto v = string_arg(req, key);
  if (!v) {
    req.responder->reject(
        fmt::format("invalid args `{}` for command `{}`: expected a string", key, req.command));
    return false;
  }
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
  c["is_closable"] =
      with_window([](WebviewWindow& w, InvokeRequest&) { return json(!w.buttons_hidden()); });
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
    return all.empty() ? json(nullptr) : monitor_json(all.front());
  });
  c["available_monitors"] = with_window([](WebviewWindow& w, InvokeRequest&) {
    json out = json::array();
    for (const auto& m : w.available_monitors()) out.push_back(monitor_json(m));
    return out;
  });
  c["monitor_from_point"] = with_window([](WebviewWindow& w, InvokeRequest& req) {
    double x = req.args.value("x", 0.0), y = req.args.value("y", 0.0);
    for (const auto& m : w.available_monitors()) {
      if (x >= m.x && y >= m.y && x < m.x + double(m.width) && y < m.y + double(m.height)) {
        return monitor_json(m);
      }
    }
    return json(nullptr);
  });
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
    with_window_status([title](WebviewWindow& w, InvokeRequest&) { return w.set_title(title); })(
        app, req);
  };
  c["set_fullscreen"] = with_window_status([](WebviewWindow& w, InvokeRequest& req) {
    return w.set_fullscreen(req.args.value("value", false));
  });
  return std::make_shared<Area>("window", std::move(c));
}

PluginPtr event_area() {
  std::map<std::string, Body> c;
  c["emit"] = [](AppHandle& app, InvokeRequest& req) {
    std::string event;
    if (!require_string(req, "event", event)) return;
    app.emit(event, req.args.value("payload", json(nullptr)));
    req.responder->resolve(nullptr);
  };
  c["emit_to"] = [](AppHandle& app, InvokeRequest& req) {
    std::string event;
    if (!require_string(req, "event", event)) return;
    std::string label;
    const json& t = req.args.value("target", json(nullptr));
    if (t.is_string()) label = t.get<std::string>();
    if (t.is_object() && t.contains("label") && t["label"].is_string())
      label = t["label"].get<std::string>();
    if (auto w = as_webview_window(app.window(label))) {
      json payload = req.args.value("payload", json(nullptr));
      (void)w->eval(fmt::format("window.__velmora_ipc&&window.__velmora_ipc.event({},{})",
                                json(event).dump(),
                                payload.dump(-1, ' ', false, json::error_handler_t::replace)));
    }
    req.responder->resolve(nullptr);
  };
  // Pages keep their listeners themselves; these only acknowledge.
  c["listen"] = [](AppHandle&, InvokeRequest& req) {
    static std::atomic<std::uint32_t> next{1};
    req.responder->resolve(next.fetch_add(1));
  };
  c["unlisten"] = [](AppHandle&, InvokeRequest& req) { req.responder->resolve(nullptr); };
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
    if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
    return Error("unknown home directory");
  };
  auto xdg = [&](const char* var, const char* rel) -> Result<fs::path> {
    if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
    auto h = home();
    if (!h) return h;
    return *h / rel;
  };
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
    int dir = req.args.is_object() ? req.args.value("directory", -1) : -1;
    auto base = base_directory(app, dir);
    if (!base) return req.responder->reject(base.error().message());
    fs::path p = *base;
    if (auto rel = string_arg(req, "path")) p /= *rel;
    req.responder->resolve(p.lexically_normal().string());
  };
  auto one = [](std::function<json(const fs::path&, InvokeRequest&)> f) -> Body {
    return [f = std::move(f)](AppHandle&, InvokeRequest& req) {
      std::string path;
      if (!require_string(req, "path", path)) return;
      req.responder->resolve(f(fs::path(path), req));
    };
  };
  c["basename"] = one([](const fs::path& p, InvokeRequest& req) {
    std::string name = p.filename().string();
    if (auto ext = string_arg(req, "ext");
        ext && name.size() > ext->size() &&
        name.compare(name.size() - ext->size(), ext->size(), *ext) == 0) {
      name.resize(name.size() - ext->size());
    }
    return json(name);
  });
  c["dirname"] =
      one([](const fs::path& p, InvokeRequest&) { return json(p.parent_path().string()); });
  c["extname"] = one([](const fs::path& p, InvokeRequest&) {
    std::string e = p.extension().string();
    return json(e.empty() ? e : e.substr(1));
  });
  c["is_absolute"] = one([](const fs::path& p, InvokeRequest&) { return json(p.is_absolute()); });
  c["normalize"] =
      one([](const fs::path& p, InvokeRequest&) { return json(p.lexically_normal().string()); });
  auto paths = [](bool absolute) -> Body {
    return [absolute](AppHandle&, InvokeRequest& req) {
      const json& list =
          req.args.is_object() ? req.args.value("paths", json::array()) : json::array();
      fs::path out = absolute ? fs::current_path() : fs::path();
      for (const auto& item : list) {
        if (!item.is_string()) {
          return req.responder->reject(fmt::format(
              "invalid args `paths` for command `{}`: expected a list of strings", req.command));
        }
        out /= item.get<std::string>();
      }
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
    if (!updater || !updater->release(*rid)) {
      return req.responder->reject(fmt::format("resource id {} is invalid", *rid));
    }
    req.responder->resolve(nullptr);
  };
  return std::make_shared<Area>("resources", std::move(c));
}

}  // namespace

std::vector<PluginPtr> plugins() {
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
