/*
 * Serves the page's notification commands. notify and show take a title, body and icon from the
 * page's options and pass them to the notification center on a blocking worker. The four
 * permission commands answer from the center's probe on such a worker. The plugin's other known
 * commands are refused as unsupported. Each worker answers through the request's responder after
 * invoke has already returned true.
 */
#include "framework/plugins/notification.hpp"

#include <set>

#include "framework/app/config.hpp"
#include "framework/ipc/args.hpp"
#include "framework/runtime/async.hpp"

namespace velmora::fw::plugins::notification {
namespace {

// These are known commands that this plugin claims only to refuse with kUnsupported, so invoke
// does not return false for them.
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

// A text field of the options: absent or null give "", another type fails
// with the "invalid args" text for `options`.
Result<std::string> text_field(const nlohmann::json& options, const char* key,
                               std::string_view command) {
  auto it = options.find(key);
  // For example, {} and {"title": null} both give an empty title, while {"title": 5} is refused.
  if (it == options.end() || it->is_null()) return std::string();
  if (!it->is_string()) return invalid_args("options", command, json_type_error(*it, "a string"));
  return it->get<std::string>();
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
      if (req.raw) {
        responder->reject(arg_value(req, "options", command).error().message());
        return true;
      }
      const nlohmann::json* given = arg_optional(req, "options");
      // Without an "options" key the whole argument object is read, so {"title": "Hi"} and
      // {"options": {"title": "Hi"}} give the same notification.
      const nlohmann::json& options = given ? *given : req.args;
      if (!options.is_object()) {
        responder->reject(
            invalid_args("options", command, json_type_error(options, "a map")).message());
        return true;
      }
      std::string fields[3];
      const char* keys[3] = {"title", "body", "icon"};
      for (int i = 0; i < 3; ++i) {
        auto v = text_field(options, keys[i], command);
        if (!v) {
          responder->reject(v.error().message());
          return true;
        }
        fields[i] = std::move(*v);
      }
      std::string title = std::move(fields[0]);
      std::string body = std::move(fields[1]);
      std::string icon = std::move(fields[2]);
      std::string app_name = app.context().product_name;
      // The call to the notification server runs on a blocking worker with copies of the texts.
      // The worker resolves with null, or rejects with the error text that notify returns.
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
            // The state is the negation of probe()'s result, and no command changes it:
            // request_permission reports the same state as permission_state.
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
    // False means the command is not one of this plugin's.
    return false;
  }

 private:
  std::shared_ptr<platform::DbusNotificationCenter> center_;
};

}  // namespace

PluginPtr init(std::shared_ptr<platform::DbusNotificationCenter> center) {
  // A null center is replaced by a default-constructed one, so invoke never works with a null
  // center_.
  if (!center) center = std::make_shared<platform::DbusNotificationCenter>();
  return std::make_shared<NotificationPlugin>(std::move(center));
}

}  // namespace velmora::fw::plugins::notification
