#include "framework/plugins/process.hpp"

namespace velmora::fw::plugins::process {

namespace {

class Process : public Plugin {
 public:
  std::string name() const override { return "process"; }
  bool invoke(AppHandle& app, const std::string& command, InvokeRequest& req) override {
    if (command == "restart") {
      req.responder->resolve(nullptr);
      app.restart();
      return true;
    }
    if (command == "exit") {
      int code = req.args.is_object() ? req.args.value("code", 0) : 0;
      req.responder->resolve(nullptr);
      app.exit(code);
      return true;
    }
    return false;
  }
};

}  // namespace

PluginPtr init() { return std::make_shared<Process>(); }

}  // namespace velmora::fw::plugins::process
