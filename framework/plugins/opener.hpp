// The opener plugin: opens addresses with the system's default handler, and
// gives every page the link interception script.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/app/app.hpp"

namespace velmora::fw::plugins::opener {

inline constexpr std::string_view kPluginName = "opener";

// Opens `url` with the desktop's default handler for its scheme (no particular program).
Status open_default(std::string_view url);

// `intercept_links`: give every page the script that sends new-window links here.
PluginPtr init(bool intercept_links);

}  // namespace velmora::fw::plugins::opener
