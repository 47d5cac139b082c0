// The page's request for permission to show notifications. The answer only
// reaches the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::notifications {

inline constexpr std::string_view kLogTarget = "velmora_lib::notifications";
// Alerts and sounds; no badge.
inline constexpr unsigned kRequestOptions = 6;

// Starts the request with the process's notification centre and returns at once.
void request_notification_permission();

// The completion: logs "notification permission granted: {}" at Info.
void on_permission_answer(bool granted, const std::optional<std::string>& error);

}  // namespace velmora::notifications
