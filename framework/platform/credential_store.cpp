/*
 * Turns a store error into the text shown to the page. NoEntry leaves out the description; the
 * other two kinds append the platform's own description.
 */
#include "framework/platform/credential_store.hpp"

#include <fmt/format.h>

namespace velmora::fw::platform {

std::string StoreError::text() const {
  switch (kind) {
    case Kind::NoEntry:
      return "No matching entry found in secure storage";
    case Kind::NoStorageAccess:
      return fmt::format("Couldn't access platform storage: {}", description);
    case Kind::PlatformFailure:
      break;
  }
  return fmt::format("Platform failure: {}", description);
}

}  // namespace velmora::fw::platform
