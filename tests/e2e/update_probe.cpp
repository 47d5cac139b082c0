// A program on the real framework, built once per version, that checks for an
// update at start and installs it: the first version restarts after the
// install, later ones do not. Each start appends what it saw to the file named
// by PROBE_REPORT, one JSON object per line. Settings come from the
// environment: PROBE_ENDPOINT (manifest URL), PROBE_PUBKEY (Base64 public
// key), PROBE_CA (certificate authority of the test server), PROBE_FAIL_SETUP
// (when set, the setup step fails with that text). An install's line tells the
// peak resident size before and after it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "framework/app/builder.hpp"
#include "framework/app/config.hpp"
#include "framework/app/paths.hpp"
#include "framework/plugins/process.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/runtime/panic.hpp"
#include "framework/runtime/program.hpp"

#ifndef PROBE_VERSION
#error PROBE_VERSION must name the version of this build
#endif

namespace {

namespace fw = velmora::fw;
using nlohmann::json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void report(json line) {
  std::string text = line.dump() + "\n";
  int fd = open(env("PROBE_REPORT").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

// The peak resident size of this process so far, in KiB (VmHWM), or -1.
long peak_resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

class Answer : public fw::Responder {
 public:
  void resolve(json value) override { settle({{"ok", true}, {"value", std::move(value)}}); }
  void reject(std::string text) override { settle({{"ok", false}, {"error", std::move(text)}}); }
  json wait() { return promise_.get_future().get(); }

 private:
  void settle(json a) {
    if (!done_.exchange(true)) promise_.set_value(std::move(a));
  }
  std::atomic<bool> done_{false};
  std::promise<json> promise_;
};

class Progress : public fw::Channel {
 public:
  std::uint32_t id() const override { return 1; }
  fw::Status send_json(const json&) override { return {}; }
  fw::Status send_binary(std::vector<std::uint8_t>) override { return {}; }
};

json call(fw::AppHandle& app, fw::Plugin& updater, const std::string& command, json args) {
  auto answer = std::make_shared<Answer>();
  fw::InvokeRequest req;
  req.command = "plugin:updater|" + command;
  req.window_label = "main";
  req.args = std::move(args);
  req.responder = answer;
  req.channel_from = [](const json&) -> fw::Result<fw::ChannelPtr> {
    return fw::ChannelPtr(std::make_shared<Progress>());
  };
  if (!updater.invoke(app, command, req)) return {{"ok", false}, {"error", "unknown command"}};
  return answer->wait();
}

void check_and_install(fw::AppHandle& app, fw::Plugin& updater) {
  json check = call(app, updater, "check", json::object());
  report({{"version", PROBE_VERSION}, {"check", check}});
  if (!check.value("ok", false) || check["value"].is_null()) {
    app.exit(0);
    return;
  }
  bool restart = std::string(PROBE_VERSION) == "1.0.0";
  long peak_before = peak_resident_kib();
  json install = call(app, updater, "download_and_install",
                      {{"rid", check["value"]["rid"]},
                       {"onEvent", "__CHANNEL__:1"},
                       {"restartAfterInstall", restart}});
  report({{"version", PROBE_VERSION},
          {"install", install},
          {"peak_kib", {{"before", peak_before}, {"after", peak_resident_kib()}}}});
  // With a restart the updater ends this process itself.
  if (!restart || !install.value("ok", false)) app.exit(0);
}

}  // namespace

int main() {
  auto program = fw::program_path();
  auto args = fw::process_arguments();
  report({{"version", PROBE_VERSION},
          {"program", program ? program->string() : program.error().message()},
          {"args", std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end())},
          {"pid", getpid()}});

  fw::Context ctx;
  ctx.product_name = "Update Probe";
  ctx.identifier = "org.velmora.update-probe";
  ctx.version = PROBE_VERSION;
  ctx.package.version = PROBE_VERSION;
  ctx.plugins["updater"] = {{"endpoints", {env("PROBE_ENDPOINT")}},
                            {"pubkey", env("PROBE_PUBKEY")}};

  fw::plugins::UpdaterOptions options;
  options.ca_file = env("PROBE_CA");
  options.bundle_type = "appimage";
  auto updater = std::make_shared<fw::plugins::UpdaterPlugin>(options);

  fw::Builder builder;
  builder.plugin(fw::plugins::process::init());
  builder.plugin(updater);
  builder.setup([updater](fw::AppHandle& app) -> fw::Status {
    if (std::string fail = env("PROBE_FAIL_SETUP"); !fail.empty()) return fw::Error(fail);
    fw::AppHandle* handle = &app;
    std::thread([handle, updater] { check_and_install(*handle, *updater); }).detach();
    return {};
  });
  fw::Error failed = std::move(builder).run(std::move(ctx));
  report({{"version", PROBE_VERSION}, {"build_failed", failed.alternate()}});
  return 2;
}
