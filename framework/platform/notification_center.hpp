// The system's notification centre: asking the user for permission to show
// notifications. On Linux the answer is whether a notification server
// (org.freedesktop.Notifications) answers on the session bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace velmora::fw::platform {

// Authorisation options, as the notification centre numbers them.
inline constexpr unsigned kNotifyBadge = 1;
inline constexpr unsigned kNotifySound = 2;
inline constexpr unsigned kNotifyAlert = 4;

inline constexpr char kNotificationsName[] = "org.freedesktop.Notifications";
inline constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";

class NotificationCenter {
 public:
  // The user's answer and, when the request itself failed, why.
  using Completion = std::function<void(bool granted, std::optional<std::string> error)>;
  virtual ~NotificationCenter() = default;
  // Returns at once; `done` runs later, on a thread of the centre's choosing.
  virtual void request_authorization(unsigned options, Completion done) = 0;
};
using NotificationCenterPtr = std::shared_ptr<NotificationCenter>;

// The notification server on a D-Bus bus: the session bus, or the bus at `address`.
class DbusNotificationCenter : public NotificationCenter {
 public:
  explicit DbusNotificationCenter(std::optional<std::string> address = std::nullopt)
      : address_(std::move(address)) {}
  void request_authorization(unsigned options, Completion done) override;
  const std::optional<std::string>& address() const { return address_; }

  // Blocking calls, for a thread that may wait.
  // Null when the server answers, else why it does not.
  std::optional<std::string> probe() const;
  // Shows a notification; the server's id for it, or the failure's text.
  std::variant<std::uint32_t, std::string> notify(const std::string& app_name,
                                                  const std::string& title, const std::string& body,
                                                  const std::string& icon) const;

 private:
  std::optional<std::string> address_;
};

// The process's centre: the one set last, else the session bus's.
NotificationCenterPtr current_notification_center();
void set_current_notification_center(NotificationCenterPtr center);

}  // namespace velmora::fw::platform
