// The embedded application context: the configuration record, package
// information, default window icon and grant table, compiled into the program
// from config/ and assembled once at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app/config.hpp"
#include "framework/runtime/error.hpp"

namespace velmora {

// The files of config/ (and the raw default icon) as embedded by the build.
namespace embedded {
struct File {
  std::string_view name;  // relative to the source tree: "config/app.json"
  std::span<const unsigned char> data;
};
std::span<const File> files();
}  // namespace embedded

using Assets = std::map<std::string, std::vector<std::uint8_t>>;

// The constant inputs of the context.
struct ContextSources {
  std::string app;                     // config/app.json
  std::string package;                 // config/package.json
  std::string capabilities;            // config/capabilities.json
  std::vector<std::string> manifests;  // config/permissions/*.json
  std::vector<std::uint8_t> icon;      // 32 x 32 RGBA
  bool dev = false;                    // VELMORA_DEV build
};

// The sources embedded in this build.
ContextSources embedded_sources();

// Assembles the context from `sources`. A constant that does not parse is a
// broken assumption: panics with "called `Result::unwrap()` on an `Err` value: ..."
fw::Context build_context(const ContextSources& sources, Assets assets);

// The context of this build; `assets` is the (empty) embedded asset table.
fw::Context run_inner(Assets assets);

// A semantic version "major.minor.patch[-pre][+build]".
struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
fw::Result<SemVer> parse_semver(std::string_view text);

}  // namespace velmora
