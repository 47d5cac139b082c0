/*
 * Keeps the items in a map keyed by the (service, account) pair and takes one mutex for every
 * call. A test can inject a failure, which each store call returns before it touches the map.
 */
#include "framework/platform/memory_store.hpp"

namespace velmora::fw::platform {

StoreResult<std::string> MemoryStore::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  // An injected failure wins over the map's contents, so even an item that is present reads as
  // that error.
  if (failure_) return *failure_;
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return StoreError{StoreError::Kind::NoEntry, {}};
  return it->second;
}

StoreStatus MemoryStore::set(std::string_view service, std::string_view account,
                             std::string_view data) {
  std::lock_guard lock(mu_);
  if (failure_) return *failure_;
  // operator[] adds the item when it is absent and overwrites it otherwise, so set never reports
  // NoEntry.
  items_[{std::string(service), std::string(account)}] = std::string(data);
  return std::monostate{};
}

StoreStatus MemoryStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (failure_) return *failure_;
  if (items_.erase({std::string(service), std::string(account)}) == 0)
    return StoreError{StoreError::Kind::NoEntry, {}};
  return std::monostate{};
}

void MemoryStore::fail_with(std::optional<StoreError> error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

std::size_t MemoryStore::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace velmora::fw::platform
