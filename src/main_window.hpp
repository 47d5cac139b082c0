// The main window "main", pop-up windows opened by its page, the window-state
// settings and the window buttons command.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "framework/app/app.hpp"
#include "framework/runtime/error.hpp"
#include "framework/webview/window.hpp"

namespace velmora::main_window {

// Numbers of pop-up windows; one is taken for every attempt.
extern std::atomic<std::uint32_t> POPUPS;

// The name of the file the window configuration comes from (error messages).
inline constexpr const char* kConfigFileName = "config/app.json";

// Builds window "main" from its configuration entry with the overlay title
// bar and the new-window handler.
fw::Status create(fw::AppHandle& app);

// The new-window handler of the main window's web view.
fw::NewWindowResponse on_new_window(fw::AppHandle& app, fw::NewWindowRequest& request);

// A pop-up labelled "popup-{n}" for a request with a size, centred over "main".
fw::Result<fw::WindowPtr> open_popup(fw::AppHandle& app, fw::NewWindowRequest& request);

// Where a pop-up of logical size (w, h) goes over a window at physical (px, py)
// of physical size (pw, ph) with scale factor s, in logical pixels.
std::pair<double, double> centred(double s, std::pair<int, int> pos,
                                  std::pair<unsigned, unsigned> size, double w, double h);

// The smallest side a pop-up gets, logical pixels.
inline constexpr double kPopupMinSize = 100;

// How large pop-ups may be, logical pixels: the work area of the monitor that shows `main`,
// less what its frame and title bar add to its size. None when the monitor is unknown.
std::optional<fw::Area> popup_area(const fw::WindowPtr& main);

// A requested pop-up size fitted into `area` (when known), each side at least kPopupMinSize.
std::pair<double, double> fit_popup_size(std::pair<double, double> requested,
                                         const std::optional<fw::Area>& area);

// Unminimises, shows and focuses "main"; from any thread.
void bring_forward(fw::AppHandle& app);

// The window-state plugin: size, position, maximized and fullscreen of "main" only.
fw::PluginPtr state_plugin();

// Hides or shows the window buttons of `window`; done by the time it returns
// on the main thread.
fw::Status set_window_buttons_hidden(fw::AppHandle& app, const fw::WindowPtr& window, bool hidden);

}  // namespace velmora::main_window
