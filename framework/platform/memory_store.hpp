// A credential store in memory, for tests of the code that uses a store.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/platform/credential_store.hpp"

namespace velmora::fw::platform {

class MemoryStore : public CredentialStore {
 public:
  StoreResult<std::string> get(std::string_view service, std::string_view account) override;
  StoreStatus set(std::string_view service, std::string_view account,
                  std::string_view data) override;
  StoreStatus remove(std::string_view service, std::string_view account) override;

  // Every later call fails with `error` until cleared with nullopt.
  void fail_with(std::optional<StoreError> error);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<StoreError> failure_;
};

}  // namespace velmora::fw::platform
