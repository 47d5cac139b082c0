#include "framework/plugins/opener.hpp"

#include <gio/gio.h>

#include "framework/app/config.hpp"
#include "framework/ipc/acl.hpp"

namespace velmora::fw::plugins::opener {

namespace {

class Opener : public Plugin {
 public:
  explicit Opener(bool intercept) : intercept_(intercept) {}
  std::string name() const override { return std::string(kPluginName); }

  std::string page_script() const override {
    if (!intercept_) return {};
    static const std::string script =
#include "framework/plugins/opener_script.inc"
        ;
    return script;
  }

  bool invoke(AppHandle& app, const std::string& command, InvokeRequest& req) override {
    if (command == "open_url") {
      if (!req.args.is_object() || !req.args.contains("url") || !req.args["url"].is_string()) {
        req.responder->reject("invalid args `url` for command `open_url`: expected a string");
        return true;
      }
      std::string url = req.args["url"].get<std::string>();
      std::optional<std::string> with;
      if (auto it = req.args.find("with"); it != req.args.end() && it->is_string()) {
        with = it->get<std::string>();
      }
      const GrantTable* table = app.context().grants.get();
      const ScopeLists* scope = table ? table->global_scope(kPluginName) : nullptr;
      if (auto st = check_open_url(scope, url, with); !st) {
        req.responder->reject(st.error().message());
        return true;
      }
      if (auto st = open_default(url); !st) {
        req.responder->reject(st.error().message());
      } else {
        req.responder->resolve(nullptr);
      }
      return true;
    }
    if (command == "open_path" || command == "reveal_item_in_dir") {
      std::string path =
          req.args.is_object() ? req.args.value("path", std::string()) : std::string();
      req.responder->reject(fmt::format("Not allowed to open path {}", path));
      return true;
    }
    return false;
  }

 private:
  bool intercept_;
};

}  // namespace

Status open_default(std::string_view url) {
  std::string u(url);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
    Error e(err ? err->message : "no application can open this address");
    if (err) g_error_free(err);
    return e;
  }
  return {};
}

PluginPtr init(bool intercept_links) { return std::make_shared<Opener>(intercept_links); }

}  // namespace velmora::fw::plugins::opener
