// The application context: the configuration record, package information,
// default window icon and grant table, built once at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velmora::fw {

// One window entry, keyed as the framework's window configuration keys.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // relative to the frontend origin (or the development URL)
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, focusable = true, visible = true, decorations = true, shadow = true;
  bool drag_drop_enabled = true, allow_link_preview = true, general_autofill_enabled = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false;
  bool hidden_title = false;
  enum class TitleBarStyle {
    Visible,
    Transparent,
    Overlay
  } title_bar_style = TitleBarStyle::Visible;
  std::optional<std::pair<double, double>> traffic_light_position;
  nlohmann::ordered_json raw;  // the entry as written, every key
};

struct PackageInfo {
  std::string name;
  std::string version;  // "1.0.0"
  unsigned major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string program_name;
};

struct Icon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

class GrantTable;  // framework/ipc/acl.hpp

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string dev_url;          // parsed and normalised, "http://localhost:5173/"
  std::string frontend_origin;  // parsed and normalised, ends in "/"
  bool dev = false;             // development build: the main window loads dev_url
  std::vector<std::string> icons;
  std::map<std::string, nlohmann::json> plugins;  // plugin settings by plugin name
  PackageInfo package;
  Icon default_icon;
  std::shared_ptr<const GrantTable> grants;
  // Embedded web assets by path (empty: pages come from the frontend origin).
  std::map<std::string, std::vector<std::uint8_t>> assets;
  // The configuration record as written.
  nlohmann::ordered_json config;

  // The URL pages of the application come from: dev_url in development builds.
  const std::string& app_url() const { return dev ? dev_url : frontend_origin; }
};

}  // namespace velmora::fw
