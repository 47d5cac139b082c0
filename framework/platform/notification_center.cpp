#include "framework/platform/notification_center.hpp"

#include <gio/gio.h>

#include <mutex>

#include "framework/runtime/async.hpp"

namespace velmora::fw::platform {
namespace {

constexpr int kCallTimeoutMs = 10'000;

std::mutex g_center_mu;
NotificationCenterPtr g_center;

std::string take_message(GError* e) {
  if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
  std::string out = e->message ? e->message : "unknown error";
  g_error_free(e);
  return out;
}

// Whether the notification server answers; the failure's text when it does not.
std::optional<std::string> ask_server(const std::optional<std::string>& address) {
  GError* err = nullptr;
  GDBusConnection* conn =
      address
          ? g_dbus_connection_new_for_address_sync(
                address->c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err)
          : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!conn) return take_message(err);
  GVariant* reply = g_dbus_connection_call_sync(
      conn, kNotificationsName, kNotificationsPath, kNotificationsName, "GetCapabilities", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (address) g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  if (!reply) return take_message(err);
  g_variant_unref(reply);
  return std::nullopt;
}

}  // namespace

void DbusNotificationCenter::request_authorization(unsigned options, Completion done) {
  // A server shows alerts and plays sounds alike; the options ask for nothing more.
  (void)options;
  Runtime::global().spawn_blocking_detached([address = address_, done = std::move(done)] {
    auto failure = ask_server(address);
    done(!failure, failure);
  });
}

NotificationCenterPtr current_notification_center() {
  std::lock_guard lock(g_center_mu);
  if (!g_center) g_center = std::make_shared<DbusNotificationCenter>();
  return g_center;
}

void set_current_notification_center(NotificationCenterPtr center) {
  std::lock_guard lock(g_center_mu);
  g_center = std::move(center);
}

}  // namespace velmora::fw::platform
