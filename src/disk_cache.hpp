// Bounds a cache folder to its most recently used entries.
#pragma once

#include <cstddef>
#include <filesystem>

#include "framework/runtime/error.hpp"

namespace velmora::disk_cache {

// Sets the entry's modification time to now, then deletes all but the `keep`
// most recently modified entries of its folder (dot-names and unreadable
// entries neither counted nor deleted; folders removed with their contents).
// A removal that fails is logged as "removing {}: {}" and skipped. The folder
// and the one above it are never followed (kOwnedSteps).
// The steps of a cache folder's path that are the program's own ("{identifier}/nets"):
// opened without following a link, so a link there fails the call.
inline constexpr std::size_t kOwnedSteps = 2;

fw::Status keep_recent(const std::filesystem::path& entry, std::size_t keep);

}  // namespace velmora::disk_cache
