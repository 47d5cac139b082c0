// The notification plugin: shows notifications through the desktop's
// notification server and tells whether notifications can be shown.
// Commands (plugin:notification|...): notify, show, is_permission_granted,
// request_permission, permission_state, check_permissions; the rest of the
// plugin's commands are not supported on this platform.
#pragma once

#include <memory>
#include <string_view>

#include "framework/app/app.hpp"
#include "framework/platform/notification_center.hpp"

namespace velmora::fw::plugins::notification {

inline constexpr std::string_view kUnsupported = "not supported on this platform";

// With the notification server of the session bus, or of `center`'s bus.
PluginPtr init(std::shared_ptr<platform::DbusNotificationCenter> center = nullptr);

}  // namespace velmora::fw::plugins::notification
