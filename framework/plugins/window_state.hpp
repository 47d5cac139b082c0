// The window-state plugin: remembers the size, place and state of windows in a
// JSON file in the configuration directory, restores them at creation and
// writes the file at exit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/app/app.hpp"
#include "framework/webview/window.hpp"

namespace velmora::fw::plugins::window_state {

enum StateFlags : std::uint32_t {
  kSize = 1,
  kPosition = 2,
  kMaximized = 4,
  kVisible = 8,
  kDecorations = 16,
  kFullscreen = 32,
  kAll = 63,
};

inline constexpr const char* kDefaultFilename = ".window-state.json";

struct WindowState {
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0, prev_x = 0, prev_y = 0;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;

  bool operator==(const WindowState&) const = default;
};

// The file: label -> state, pretty-printed, keys of a state in their fixed order.
std::string encode_file(const std::map<std::string, WindowState>& table);
// A malformed file gives an empty table; a malformed entry is skipped.
std::map<std::string, WindowState> decode_file(std::string_view text);

// Whether a saved rectangle (physical pixels) overlaps one of the monitors.
bool on_some_monitor(const WindowState& state, const std::vector<Monitor>& monitors);

// Where a saved window goes back: "x", "y", or "prev_x", "prev_y" for one saved maximized,
// when a window of the saved size there overlaps a monitor (the first such is `monitor`).
struct RestoredPlace {
  int x = 0, y = 0;
  Monitor monitor;
};
std::optional<RestoredPlace> restored_place(const WindowState& state,
                                            const std::vector<Monitor>& monitors);

// A window at `position` whose outer frame (`outer`, physical pixels) is wider or taller than
// `area`: on each such side the page (`inner`) gets what the area leaves beside the frame and
// the frame starts at the area's edge; a side that fits keeps its size and place. Nothing when
// the frame fits both ways.
struct FrameFit {
  std::pair<unsigned, unsigned> inner;
  std::pair<int, int> position;
};
std::optional<FrameFit> fit_frame(std::pair<int, int> position, std::pair<unsigned, unsigned> inner,
                                  std::pair<unsigned, unsigned> outer, const Area& area);

class Builder {
 public:
  Builder& with_state_flags(std::uint32_t flags) {
    flags_ = flags;
    return *this;
  }
  Builder& with_filter(std::function<bool(const std::string& label)> filter) {
    filter_ = std::move(filter);
    return *this;
  }
  Builder& with_filename(std::string name) {
    filename_ = std::move(name);
    return *this;
  }
  PluginPtr build() const;

 private:
  std::uint32_t flags_ = kAll;
  std::function<bool(const std::string&)> filter_;
  std::string filename_ = kDefaultFilename;
};

}  // namespace velmora::fw::plugins::window_state
