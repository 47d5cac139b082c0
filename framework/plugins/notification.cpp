#include "framework/plugins/notification.hpp"

#include <set>

#include "framework/app/config.hpp"
#include "framework/runtime/async.hpp"

namespace velmora::fw::plugins::notification {
namespace {

const std::set<std::string, std::less<>> kOtherCommands = {
    "batch",
    "cancel",
    "create_channel",
    "delete_channel",
    "get_active",
    "get_pending",
    "list_channels",
    "register_action_types",
    "register_listener",
    "remove_active",
    "remove_listener",
};

std::string text_field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class NotificationPlugin : public Plugin {
 public:
  explicit NotificationPlugin(std::shared_ptr<platform::DbusNotificationCenter> center)
      : center_(std::move(center)) {}

  std::string name() const override { return "notification"; }

  bool invoke(AppHandle& app, const std::string& command, InvokeRequest& req) override {
    auto responder = req.responder;
    if (command == "notify" || command == "show") {
      // The options come as {"options": {...}} or as the arguments themselves.
      const nlohmann::json& options =
          req.args.is_object() && req.args.contains("options") ? req.args["options"] : req.args;
      if (!options.is_object()) {
        responder->reject("invalid args `options` for command `" + command +
                          "`: expected an object");
        return true;
      }
      std::string title = text_field(options, "title");
      std::string body = text_field(options, "body");
      std::string icon = text_field(options, "icon");
      std::string app_name = app.context().product_name;
      Runtime::global().spawn_blocking_detached(
          Pool::Waiting, [center = center_, responder, app_name, title, body, icon] {
            auto id = center->notify(app_name, title, body, icon);
            if (auto* e = std::get_if<std::string>(&id))
              responder->reject(*e);
            else
              responder->resolve(nullptr);
          });
      return true;
    }
    if (command == "is_permission_granted" || command == "request_permission" ||
        command == "permission_state" || command == "check_permissions") {
      Runtime::global().spawn_blocking_detached(
          Pool::Waiting, [center = center_, responder, command] {
            bool granted = !center->probe();
            std::string state = granted ? "granted" : "denied";
            if (command == "is_permission_granted")
              responder->resolve(granted);
            else if (command == "check_permissions")
              responder->resolve(nlohmann::json{{"display", state}});
            else
              responder->resolve(state);
          });
      return true;
    }
    if (kOtherCommands.contains(command)) {
      responder->reject(std::string(kUnsupported));
      return true;
    }
    return false;
  }

 private:
  std::shared_ptr<platform::DbusNotificationCenter> center_;
};

}  // namespace

PluginPtr init(std::shared_ptr<platform::DbusNotificationCenter> center) {
  if (!center) center = std::make_shared<platform::DbusNotificationCenter>();
  return std::make_shared<NotificationPlugin>(std::move(center));
}

}  // namespace velmora::fw::plugins::notification
