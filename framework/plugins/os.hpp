// The OS information plugin: platform, architecture, version, locale, host name.
#pragma once

#include "framework/app/app.hpp"

namespace velmora::fw::plugins::os {

PluginPtr init();

}  // namespace velmora::fw::plugins::os
