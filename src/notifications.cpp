#include "src/notifications.hpp"

#include "framework/platform/notification_center.hpp"
#include "framework/runtime/log.hpp"

namespace velmora::notifications {

void request_notification_permission() {
  fw::platform::current_notification_center()->request_authorization(
      kRequestOptions,
      [](bool granted, std::optional<std::string> error) { on_permission_answer(granted, error); });
}

void on_permission_answer(bool granted, const std::optional<std::string>& error) {
  (void)error;  // only the answer is recorded
  fw::log::info(kLogTarget, "notification permission granted: {}", granted);
}

}  // namespace velmora::notifications
