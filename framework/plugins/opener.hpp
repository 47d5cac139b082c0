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

// The address parsed as a URL and written back with a lower-case scheme, escapes as given.
// An address with a control character or a space, or one that does not parse, is refused.
Result<std::string> normalise_url(std::string_view url);

// The normal form of `url` when the application's opener scope admits it (and no program
// is named); otherwise the refusal open_in_scope gives.
Result<std::string> admit(const AppHandle& app, std::string_view url,
                          const std::optional<std::string>& with = std::nullopt);

// Opens `url` as the page's open_url does: parsed and normalised, then refused with the
// opener's text unless the application's opener scope admits its normal form (and no
// program is named); the desktop is handed the normal form.
Status open_in_scope(const AppHandle& app, std::string_view url,
                     const std::optional<std::string>& with = std::nullopt);

// `intercept_links`: give every page the script that sends new-window links here.
PluginPtr init(bool intercept_links);

}  // namespace velmora::fw::plugins::opener
