// The process plugin: restart (and exit) of the program.
#pragma once

#include "framework/app/app.hpp"

namespace velmora::fw::plugins::process {

PluginPtr init();

}  // namespace velmora::fw::plugins::process
