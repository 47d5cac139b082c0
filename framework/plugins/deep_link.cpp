// The deep-link plugin.
#include "framework/plugins/deep_link.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "framework/app/config.hpp"
#include "framework/codec/utf8.hpp"
#include "framework/runtime/log.hpp"

namespace velmora::fw::plugins {
namespace {

constexpr std::string_view kTarget = "velmora_framework::plugins::deep_link";

// Sizes must match before any byte is compared, so "VELMORA" equals "velmora" but "velmoras" does
// not; each byte is lowered as an unsigned char, so only what std::tolower folds in the current
// locale is treated alike.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_url_of(std::string_view arg, const std::vector<std::string>& schemes) {
  auto colon = arg.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = arg.substr(0, colon);
  if (std::none_of(schemes.begin(), schemes.end(),
                   [&](const std::string& s) { return iequals(s, scheme); }))
    return false;
  if (!utf8::is_valid(arg)) return false;
  // No controls or separators: C0, space and DEL, the C1 controls U+0080 to
  // U+009F (C2 80 to C2 9F) and the line and paragraph separators U+2028 and
  // U+2029 (E2 80 A8, E2 80 A9). The text is valid UTF-8 here, so a C2 or an
  // E2 starts a sequence.
  for (std::size_t i = 0; i < arg.size(); ++i) {
    auto u = static_cast<unsigned char>(arg[i]);
    if (u <= 0x20 || u == 0x7f) return false;
    auto next = [&](std::size_t k) { return static_cast<unsigned char>(arg[i + k]); };
    if (u == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) return false;
    if (u == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) return false;
  }
  return true;
}

}  // namespace

// Matching arguments are kept in their given order, and duplicates stay in.
std::vector<std::string> urls_from_args(const std::vector<std::string>& args,
                                        const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (is_url_of(a, schemes)) out.push_back(a);
  return out;
}

std::vector<std::string> args_of(int argc, char** argv) {
  std::vector<std::string> out;
  // Null argv entries are skipped rather than turned into strings.
  for (int i = 0; i < argc; ++i)
    if (argv[i]) out.emplace_back(argv[i]);
  return out;
}

DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> launch_args)
    : launch_args_(std::move(launch_args)) {}

// A missing "deep-link" entry, a missing "desktop" object or a missing "schemes" key keeps the
// default scheme list; only a schemes value of the wrong type fails setup.
Status DeepLinkPlugin::setup(AppHandle& app) {
  auto it = app.context().plugins.find("deep-link");
  if (it != app.context().plugins.end() && it->second.is_object()) {
    const auto& cfg = it->second;
    if (cfg.contains("desktop") && cfg.at("desktop").is_object() &&
        cfg.at("desktop").contains("schemes")) {
      const auto& list = cfg.at("desktop").at("schemes");
      if (!list.is_array()) return Error("invalid deep-link settings: `schemes` must be a list");
      // The list is built apart and moved in only after every entry is a string, so setup never
      // fails halfway through replacing the schemes.
      std::vector<std::string> schemes;
      for (const auto& s : list) {
        if (!s.is_string()) return Error("invalid deep-link settings: a scheme must be a string");
        schemes.push_back(s.get<std::string>());
      }
      // An empty array is accepted and leaves no scheme, so no argument will match afterwards.
      schemes_ = std::move(schemes);
    }
  }
  // Launch URLs are opened only after the schemes are read, so configured schemes apply to this
  // launch too.
  open_args(app, launch_args_);
  return {};
}

bool DeepLinkPlugin::open_args(AppHandle& app, const std::vector<std::string>& argv) {
  // This drops argv[0], the program name; an empty argv gives no arguments instead of starting
  // past the end.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  auto urls = urls_from_args(args, schemes_);
  // With no match, nothing is emitted and the current list stays as it was.
  if (urls.empty()) return false;
  open_urls(app, std::move(urls));
  return true;
}

void DeepLinkPlugin::open_urls(AppHandle& app, std::vector<std::string> urls) {
  log::debug(kTarget, "opened with {} URL(s)", urls.size());
  // The event goes out before the list is stored, and outside the lock.
  app.emit(kDeepLinkEvent, nlohmann::json(urls));
  auto locked = current_.lock();
  *locked.guard = std::move(urls);
}

// This returns a copy taken under the lock; it stays empty until the first open_urls call.
std::optional<std::vector<std::string>> DeepLinkPlugin::current() const {
  auto locked = current_.lock();
  return *locked.guard;
}

bool DeepLinkPlugin::invoke(AppHandle& app, const std::string& command, InvokeRequest& request) {
  (void)app;
  // Any other command returns false, which leaves it unhandled here.
  if (command != "get_current") return false;
  auto urls = current();
  // Before any URL arrives, the page receives null, not an empty list.
  request.responder->resolve(urls ? nlohmann::json(*urls) : nlohmann::json(nullptr));
  return true;
}

void open_urls(AppHandle& app, std::vector<std::string> urls) {
  // The plugin is found by the name "deep-link"; if it is missing or of another type, the URLs are
  // dropped.
  auto plugin = std::dynamic_pointer_cast<DeepLinkPlugin>(app.plugin("deep-link"));
  if (plugin) plugin->open_urls(app, std::move(urls));
}

std::vector<std::string> urls_from_launch(AppHandle& app, const std::vector<std::string>& argv) {
  auto plugin = std::dynamic_pointer_cast<DeepLinkPlugin>(app.plugin("deep-link"));
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  // Without the plugin, only the default "velmora" scheme is matched.
  return plugin ? urls_from_args(args, plugin->schemes()) : urls_from_args(args);
}

}  // namespace velmora::fw::plugins
