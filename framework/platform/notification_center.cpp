/*
 * Talks to the notification server over D-Bus with blocking calls. Each call opens a connection
 * (the shared session bus, or a private connection to the given address), makes one method call
 * with a ten-second time-out, and releases the connection again. probe asks the server for its
 * capabilities and notify sends one notification. request_authorization runs probe on a worker
 * pool and reports the request as granted when the server answers. A process-wide centre, guarded
 * by a mutex, is created on first use and can be replaced.
 */
#include "framework/platform/notification_center.hpp"

#include <gio/gio.h>

#include <mutex>

#include "framework/runtime/async.hpp"

namespace velmora::fw::platform {
namespace {

constexpr int kCallTimeoutMs = 10'000;

std::mutex g_center_mu;
NotificationCenterPtr g_center;

// Strips the remote-error prefix from a D-Bus error, copies its message and frees the error, so
// callers never free it themselves.
std::string take_message(GError* e) {
  if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
  std::string out = e->message ? e->message : "unknown error";
  g_error_free(e);
  return out;
}

// With an address, a private connection is opened that authenticates as a client and registers on
// the bus; without one, the shared session bus is taken. On failure, `error` holds the message and
// null is returned.
GDBusConnection* open_bus(const std::optional<std::string>& address, std::string& error) {
  GError* err = nullptr;
  GDBusConnection* conn =
      address
          ? g_dbus_connection_new_for_address_sync(
                address->c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err)
          : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!conn) error = take_message(err);
  return conn;
}

void disconnect(GDBusConnection* conn, const std::optional<std::string>& address) {
  // The session bus connection is shared; a private one is closed here.
  if (address) g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

// Calls one method of the server; its reply or the failure's text.
std::variant<GVariant*, std::string> call(const std::optional<std::string>& address,
                                          const char* method, GVariant* args,
                                          const GVariantType* reply_type) {
  std::string error;
  GDBusConnection* conn = open_bus(address, error);
  if (!conn) {
    // The args variant may be floating. Sinking it and then unreffing it frees it, because the
    // call that would have consumed it is never made.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return error;
  }
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, kNotificationsName, kNotificationsPath, kNotificationsName, method, args, reply_type,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  // The connection is released before the reply is examined. A returned reply variant belongs to
  // the caller, who must unref it.
  disconnect(conn, address);
  if (!reply) return take_message(err);
  return reply;
}

}  // namespace

std::optional<std::string> DbusNotificationCenter::probe() const {
  auto r = call(address_, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  // Only reachability matters, so the capability list is dropped at once.
  g_variant_unref(std::get<GVariant*>(r));
  return std::nullopt;
}

std::variant<std::uint32_t, std::string> DbusNotificationCenter::notify(
    const std::string& app_name, const std::string& title, const std::string& body,
    const std::string& icon) const {
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Replaces-id 0 asks for a new notification, the action and hint lists are empty, and the expiry
  // -1 leaves the display time to the server.
  GVariant* args = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, icon.c_str(),
                                 title.c_str(), body.c_str(), &actions, &hints, -1);
  auto r = call(address_, "Notify", args, G_VARIANT_TYPE("(u)"));
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  GVariant* reply = std::get<GVariant*>(r);
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

void DbusNotificationCenter::request_authorization(unsigned options, Completion done) {
  // A server shows alerts and plays sounds alike; the options ask for nothing more.
  (void)options;
  // The notification server may take its full call time-out to answer.
  Runtime::global().spawn_blocking_detached(Pool::Waiting, [self = *this, done = std::move(done)] {
    auto failure = self.probe();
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
