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

// The first monitor a window of the saved size at (x, y) overlaps, or null.
const Monitor* monitor_under(const WindowState& s, std::int32_t x, std::int32_t y,
                             const std::vector<Monitor>& monitors) {
  if (s.width == 0 || s.height == 0) return nullptr;
  std::int64_t left = x, top = y, right = left + s.width, bottom = top + s.height;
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
    std::optional<Area> fit;
    if (saved) {
      fit = restore(*w, *saved);
    } else {
      record(*w);
    }
    std::weak_ptr<WebviewWindow> weak = w;
    auto self = shared_from_this();
    w->on_event([self, weak, fit](WindowEvent e) mutable {
      auto w = weak.lock();
      if (!w) return;
      if (e == WindowEvent::Resized) {
        fit_whole(*w, fit);
      } else if (e == WindowEvent::Moved) {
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

  // Puts back the saved state; the work area the window's whole frame is to fit in once the
  // frame is known, when the size was restored.
  std::optional<Area> restore(WebviewWindow& w, const WindowState& s) {
    const auto place = restored_place(s, w.available_monitors());
    if ((flags_ & kPosition) && place) (void)w.set_position(place->x, place->y);
    std::optional<Area> fit;
    if ((flags_ & kSize) && s.width > 0 && s.height > 0) {
      auto monitor = place ? std::optional<Monitor>(place->monitor) : w.current_monitor();
      auto [width, height] = restored_size(s, monitor);
      (void)w.set_size(width, height);
      if (monitor) fit = work_area(*monitor);
    }
    if ((flags_ & kMaximized) && s.maximized) (void)w.maximize();
    if (flags_ & kFullscreen) (void)w.set_fullscreen(s.fullscreen);
    if ((flags_ & kVisible) && !s.visible) (void)w.hide();
    return fit;
  }

  // The saved size, no larger than the work area of `monitor` (the one the saved place is on,
  // else the window's own); the window's minimum size is its own to keep. The frame is not
  // known yet: it is taken off once it is (fit_whole).
  static std::pair<unsigned, unsigned> restored_size(const WindowState& s,
                                                      const std::optional<Monitor>& monitor) {
    if (!monitor) return {s.width, s.height};
    Area a = work_area(*monitor);
    auto [width, height] =
        fit_size({double(s.width), double(s.height)}, {a.width, a.height}, {1, 1});
    return {unsigned(width), unsigned(height)};
  }

  // Once a restored window in its normal state shows a frame (outer size past the inner one),
  // a frame larger than the work area is brought within it, once.
  static void fit_whole(WebviewWindow& w, std::optional<Area>& area) {
    if (!area || w.is_maximized() || w.is_minimized() || w.is_fullscreen()) return;
    auto pos = w.outer_position();
    auto inner = w.inner_size();
    auto outer = w.outer_size();
    if (!pos || !inner || !outer) return;
    if (outer->first <= inner->first && outer->second <= inner->second) return;
    auto fit = fit_frame(*pos, *inner, *outer, *area);
    area.reset();
    if (!fit) return;
    if (fit->inner != *inner) (void)w.set_size(fit->inner.first, fit->inner.second);
    if (fit->position != *pos) (void)w.set_position(fit->position.first, fit->position.second);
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
  return monitor_under(s, s.x, s.y, monitors) != nullptr;
}

std::optional<RestoredPlace> restored_place(const WindowState& s,
                                            const std::vector<Monitor>& monitors) {
  const std::int32_t x = s.maximized ? s.prev_x : s.x;
  const std::int32_t y = s.maximized ? s.prev_y : s.y;
  const Monitor* m = monitor_under(s, x, y, monitors);
  if (!m) return std::nullopt;
  return RestoredPlace{x, y, *m};
}

std::optional<FrameFit> fit_frame(std::pair<int, int> position, std::pair<unsigned, unsigned> inner,
                                  std::pair<unsigned, unsigned> outer, const Area& area) {
  if (!(area.width > 0 && area.height > 0)) return std::nullopt;
  auto frame = [](unsigned in, unsigned out) { return out > in ? double(out - in) : 0.0; };
  // The page takes what the area leaves beside the frame, as a pop-up's does.
  auto [w, h] = fit_size({double(inner.first), double(inner.second)},
                         {area.width - frame(inner.first, outer.first),
                          area.height - frame(inner.second, outer.second)},
                         {1, 1});
  // A frame cut to the area starts at its edge.
  int x = double(outer.first) > area.width ? int(area.x) : position.first;
  int y = double(outer.second) > area.height ? int(area.y) : position.second;
  FrameFit fit{{unsigned(w), unsigned(h)}, {x, y}};
  if (fit.inner == inner && fit.position == position) return std::nullopt;
  return fit;
}

PluginPtr Builder::build() const { return std::make_shared<Plugin>(flags_, filter_, filename_); }

}  // namespace velmora::fw::plugins::window_state
