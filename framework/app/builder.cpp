/*
 * Runs the application's setup hook and turns a failing Status into a panic whose message carries
 * the hook's own error text, while an empty hook does nothing.
 */
#include "framework/app/builder.hpp"

#include <fmt/format.h>

#include "framework/runtime/panic.hpp"

namespace velmora::fw {

void run_setup_hook(const SetupHook& hook, AppHandle& app) {
  if (!hook) return;
  Status st = hook(app);
  if (!st) {
    panic(fmt::format("Failed to setup app: error encountered during setup hook: {}",
                      st.error().message()));
  }
}

}  // namespace velmora::fw
