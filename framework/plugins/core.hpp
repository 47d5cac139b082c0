// The framework's core commands: "plugin:window|…", "plugin:event|…", "plugin:app|…",
// "plugin:path|…", "plugin:webview|…", "plugin:resources|close" (lets the
// updater's resources go); the menu, tray and image areas answer that they are
// not supported on this platform.
#pragma once

#include <vector>

#include "framework/app/app.hpp"

namespace velmora::fw::plugins::core {

// One plugin per core area, named as the area ("window", "event", ...).
std::vector<PluginPtr> plugins();

}  // namespace velmora::fw::plugins::core
