// The deep-link plugin: URLs of the program's scheme that the system opens
// with the program reach the page as "deep-link://new-url" and through
// plugin:deep-link|get_current.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app/app.hpp"
#include "framework/runtime/mutex.hpp"

namespace velmora::fw::plugins {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The arguments that are URLs of one of `schemes` (compared without regard to
// case), in order. Arguments that are not valid UTF-8 or hold control
// characters or blanks are skipped.
std::vector<std::string> urls_from_args(const std::vector<std::string>& args,
                                        const std::vector<std::string>& schemes = {"velmora"});

class DeepLinkPlugin : public Plugin {
 public:
  // `launch_args`: the command line of this launch (argv, program name first).
  explicit DeepLinkPlugin(std::vector<std::string> launch_args = {});

  std::string name() const override { return "deep-link"; }
  // Reads the schemes from the "deep-link" settings, then takes the URLs of the launch arguments.
  Status setup(AppHandle& app) override;
  bool invoke(AppHandle& app, const std::string& command, InvokeRequest& request) override;

  // Sends the URLs to every page, then makes them the current list.
  void open_urls(AppHandle& app, std::vector<std::string> urls);
  // The URLs of the configured schemes among the arguments of a launch
  // (argv, program name first), opened as above; false when there were none.
  bool open_args(AppHandle& app, const std::vector<std::string>& argv);

  std::optional<std::vector<std::string>> current() const;
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> launch_args_;
  std::vector<std::string> schemes_{"velmora"};
  mutable Mutex<std::optional<std::vector<std::string>>> current_;
};

// For the single-instance callback: hands URLs of a later launch to the
// application's deep-link plugin (nothing when it has none).
void open_urls(AppHandle& app, std::vector<std::string> urls);
// The URLs of the deep-link plugin's schemes among a later launch's arguments
// (argv, program name first).
std::vector<std::string> urls_from_launch(AppHandle& app, const std::vector<std::string>& argv);

// argc/argv of main() as a list.
std::vector<std::string> args_of(int argc, char** argv);

}  // namespace velmora::fw::plugins
