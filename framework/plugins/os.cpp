/*
 * Answers the os plugin's queries from uname, the locale variables and gethostname; platform,
 * os_type, family and exe_extension are fixed strings.
 */
#include "framework/plugins/os.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::fw::plugins::os {

namespace {

nlohmann::json locale() {
  // The first set, non-empty variable decides. "en_US.UTF-8" gives "en-US" and "de_DE@euro" gives
  // "de-DE". "C" or "POSIX" gives null without looking at the later variables.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string s(v);
    s = s.substr(0, s.find_first_of(".@"));
    if (s == "C" || s == "POSIX") return nullptr;
    for (auto& c : s) {
      if (c == '_') c = '-';
    }
    return s;
  }
  return nullptr;
}

class Os : public Plugin {
 public:
  std::string name() const override { return "os"; }
  bool invoke(AppHandle&, const std::string& command, InvokeRequest& req) override {
    utsname u{};
    uname(&u);
    if (command == "platform" || command == "os_type") {
      req.responder->resolve("linux");
    } else if (command == "family") {
      req.responder->resolve("unix");
    } else if (command == "arch") {
      req.responder->resolve(std::string(u.machine));
    } else if (command == "version") {
      req.responder->resolve(std::string(u.release));
    } else if (command == "exe_extension") {
      req.responder->resolve("");
    } else if (command == "locale") {
      req.responder->resolve(locale());
    } else if (command == "hostname") {
      char host[256] = {};
      // One byte is kept back from gethostname, so the zeroed buffer stays terminated even when
      // the name is cut.
      gethostname(host, sizeof host - 1);
      req.responder->resolve(std::string(host));
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

PluginPtr init() { return std::make_shared<Os>(); }

}  // namespace velmora::fw::plugins::os
