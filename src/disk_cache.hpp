// Bounds a cache folder to its most recently used entries.
#pragma once

#include <cstddef>
#include <filesystem>

#include "framework/runtime/error.hpp"

namespace velmora::disk_cache {

// Sets the entry's modification time to now, then deletes all but the `keep`
// most recently modified entries of its folder (dot-names and unreadable
// entries neither counted nor deleted; folders removed with their contents).
// A removal that fails is logged as "removing {}: {}" and skipped.
fw::Status keep_recent(const std::filesystem::path& entry, std::size_t keep);

}  // namespace velmora::disk_cache
