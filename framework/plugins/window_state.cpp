#include "framework/plugins/window_state.hpp"

#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>

#include "framework/codec/json_read.hpp"
#include "framework/runtime/file.hpp"
#include "framework/runtime/log.hpp"
#include "framework/webview/window.hpp"

namespace velmora::fw::plugins::window_state {

namespace {

// The first monitor the saved place overlaps, or null.
const Monitor* monitor_under(const WindowState& s, const std::vector<Monitor>& monitors) {
  if (s.width == 0 || s.height == 0) return nullptr;
  std::int64_t left = s.x, top = s.y, right = left + s.width, bottom = top + s.height;
  for (const auto& m : monitors) {
    std::int64_t ml = m.x, mt = m.y, mr = ml + m.width, mb = mt + m.height;
    if (left < mr && right > ml && top < mb && bottom > mt) return &m;
  }
  return nullptr;
}

constexpr const char* kTarget = "velmora_fw::window_state";
// Far more than the windows of a program; a larger file is not read.
constexpr std::uint64_t kMaxFileSize = 4 * 1024 * 1024;

class Plugin final : public fw::Plugin, public std::enable_shared_from_this<Plugin> {
 public:
  Plugin(std::uint32_t flags, std::function<bool(const std::string&)> filter, std::string filename)
      : flags_(flags), filter_(std::move(filter)), filename_(std::move(filename)) {}

  std::string name() const override { return "window-state"; }

  Status setup(AppHandle& app) override {
    auto dir = app.path(BaseDir::AppConfig);
    if (!dir) return {};
    file_ = *dir / filename_;
    // Never through a link, never waiting on a FIFO; a missing file is the first run.
    auto text = file::read_text(file_, kMaxFileSize);
    if (!text) {
      // Told with the first window, when the log is there to take it.
      if (text.error().os_code() != ENOENT) unread_ = text.error().message();
      return {};
    }
    std::lock_guard lock(mu_);
    table_ = decode_file(*text);
    return {};
  }

  void on_window_created(AppHandle&, const WindowPtr& handle) override {
    tell_unread();
    auto w = as_webview_window(handle);
    if (!w || !passes(w->label())) return;
    const std::string label = w->label();
    std::optional<WindowState> saved;
    {
      std::lock_guard lock(mu_);
      if (auto it = table_.find(label); it != table_.end() && !(it->second == WindowState{})) {
        saved = it->second;
      }
    }
    if (saved) {
      restore(*w, *saved);
    } else {
      record(*w);
    }
    std::weak_ptr<WebviewWindow> weak = w;
    auto self = shared_from_this();
    w->on_event([self, weak](WindowEvent e) {
      auto w = weak.lock();
      if (!w) return;
      if (e == WindowEvent::Moved) {
        if (w->is_maximized() || w->is_minimized()) return;
        if (auto p = w->outer_position()) {
          std::lock_guard lock(self->mu_);
          auto& s = self->table_[w->label()];
          s.prev_x = p->first;
          s.prev_y = p->second;
        }
      } else if (e == WindowEvent::CloseRequested) {
        self->record(*w);
      }
    });
  }

  void on_exit(AppHandle& app) override {
    for (const auto& handle : app.windows()) {
      auto w = as_webview_window(handle);
      if (w && passes(w->label())) record(*w);
    }
    if (file_.empty()) return;
    std::string text;
    {
      std::lock_guard lock(mu_);
      text = encode_file(table_);
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (auto written = file::replace(file_, text); !written)
      log::debug(kTarget, "writing {} failed: {}", file_.string(), written.error());
  }

 private:
  bool passes(const std::string& label) const { return !filter_ || filter_(label); }

  void tell_unread() {
    if (unread_.empty()) return;
    log::warn(kTarget, "the window-state file is not read: {}", unread_);
    unread_.clear();
  }

  void restore(WebviewWindow& w, const WindowState& s) {
    const auto monitors = w.available_monitors();
    const Monitor* under = monitor_under(s, monitors);
    if ((flags_ & kPosition) && under) {
      if (s.maximized) {
        (void)w.set_position(s.prev_x, s.prev_y);
      } else {
        (void)w.set_position(s.x, s.y);
      }
    }
    if ((flags_ & kSize) && s.width > 0 && s.height > 0) {
      auto [width, height] =
          restored_size(s, under ? std::optional<Monitor>(*under) : w.current_monitor());
      (void)w.set_size(width, height);
    }
    if ((flags_ & kMaximized) && s.maximized) (void)w.maximize();
    if (flags_ & kFullscreen) (void)w.set_fullscreen(s.fullscreen);
    if ((flags_ & kVisible) && !s.visible) (void)w.hide();
  }

  // The saved size, no larger than the work area of `monitor` (the one the saved place is on,
  // else the window's own); the window's minimum size is its own to keep.
  static std::pair<unsigned, unsigned> restored_size(const WindowState& s,
                                                      const std::optional<Monitor>& monitor) {
    if (!monitor) return {s.width, s.height};
    Area a = work_area(*monitor);
    auto [width, height] =
        fit_size({double(s.width), double(s.height)}, {a.width, a.height}, {1, 1});
    return {unsigned(width), unsigned(height)};
  }

  void record(WebviewWindow& w) {
    bool maximized = w.is_maximized();
    bool minimized = w.is_minimized();
    std::optional<std::pair<unsigned, unsigned>> size;
    std::optional<std::pair<int, int>> pos;
    if (!maximized && !minimized) {
      if (auto r = w.inner_size()) size = *r;
      if (auto r = w.outer_position()) pos = *r;
    }
    bool fullscreen = w.is_fullscreen();
    bool visible = w.is_visible();
    bool decorated = w.is_decorated();
    std::lock_guard lock(mu_);
    auto& s = table_[w.label()];
    if (flags_ & kMaximized) s.maximized = maximized;
    if (flags_ & kFullscreen) s.fullscreen = fullscreen;
    if (flags_ & kVisible) s.visible = visible;
    if (flags_ & kDecorations) s.decorated = decorated;
    if ((flags_ & kSize) && size && size->first > 0 && size->second > 0) {
      s.width = size->first;
      s.height = size->second;
    }
    if ((flags_ & kPosition) && pos) {
      s.x = pos->first;
      s.y = pos->second;
    }
  }

  std::uint32_t flags_;
  std::function<bool(const std::string&)> filter_;
  std::string filename_;
  std::filesystem::path file_;
  std::string unread_;  // why the file was not read, until it is told
  std::mutex mu_;
  std::map<std::string, WindowState> table_;
};

template <class T>
bool read_field(const nlohmann::json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else {
    // Read unsigned numbers as such: a value past the i64 range must not wrap.
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (!std::in_range<T>(v)) return false;
      out = T(v);
    } else if (it->is_number_integer()) {
      auto v = it->get<std::int64_t>();
      if (!std::in_range<T>(v)) return false;
      out = T(v);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string encode_file(const std::map<std::string, WindowState>& table) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [label, s] : table) {
    nlohmann::ordered_json o;
    o["width"] = s.width;
    o["height"] = s.height;
    o["x"] = s.x;
    o["y"] = s.y;
    o["prev_x"] = s.prev_x;
    o["prev_y"] = s.prev_y;
    o["maximized"] = s.maximized;
    o["visible"] = s.visible;
    o["decorated"] = s.decorated;
    o["fullscreen"] = s.fullscreen;
    root[label] = std::move(o);
  }
  return root.dump(2);
}

std::map<std::string, WindowState> decode_file(std::string_view text) {
  std::map<std::string, WindowState> out;
  JsonRead read = read_json(text);
  if (read.too_deep)
    log::warn(kTarget, "the window-state file is nested deeper than {} levels; it is not read",
              kJsonMaxDepth);
  if (!read.value || !read.value->is_object()) return out;
  for (const auto& [label, o] : read.value->items()) {
    if (!o.is_object()) continue;
    WindowState s;
    bool ok = read_field(o, "width", s.width) && read_field(o, "height", s.height) &&
              read_field(o, "x", s.x) && read_field(o, "y", s.y) &&
              read_field(o, "prev_x", s.prev_x) && read_field(o, "prev_y", s.prev_y) &&
              read_field(o, "maximized", s.maximized) && read_field(o, "visible", s.visible) &&
              read_field(o, "decorated", s.decorated) && read_field(o, "fullscreen", s.fullscreen);
    if (ok) out[label] = s;
  }
  return out;
}

bool on_some_monitor(const WindowState& s, const std::vector<Monitor>& monitors) {
  return monitor_under(s, monitors) != nullptr;
}

PluginPtr Builder::build() const { return std::make_shared<Plugin>(flags_, filter_, filename_); }

}  // namespace velmora::fw::plugins::window_state
