// The program's entry into its library: builds the application and runs it.
#pragma once

#include "framework/app/app.hpp"
#include "framework/runtime/error.hpp"
#include "src/commands.hpp"

namespace velmora {

// Builds the application (plugins, managed state, dispatcher, setup step) and
// runs its event loop; never returns.
[[noreturn]] void run();

// The setup step: panic recorder, secret store, inference service, main window.
fw::Status setup(fw::AppHandle& app);

// The command bodies of the running application.
CommandBodies command_bodies(fw::AppHandle& app);

}  // namespace velmora
