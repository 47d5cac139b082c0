// The page bridge on WebKitGTK: the "ipc" URI scheme, responders and channels.
#pragma once

#include <string>

#include "framework/app/app.hpp"

namespace velmora::fw::gtk {

class GtkApp;

const std::string& bridge_script();
void register_ipc_scheme(GtkApp& app);
// The framework's internal plugin, which serves pending channel data.
PluginPtr make_internal_plugin();

}  // namespace velmora::fw::gtk
