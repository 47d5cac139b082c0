/*
 * Lets the page restart or exit the program; each command answers the page before acting.
 */
#include "framework/plugins/process.hpp"

#include "framework/ipc/args.hpp"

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
      std::int32_t code = 0;
      // The code is optional and defaults to 0. A code given but not readable as an i32 rejects
      // the call, and the program does not exit.
      if (arg_optional(req, "code")) {
        auto given = arg_i32(req, "code", command);
        if (reject_failure(req, given)) return true;
        code = *given;
      }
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
