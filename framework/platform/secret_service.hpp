// The credential store over the Secret Service (libsecret): items of the
// default collection whose attributes "service" and "account" name the pair.
#pragma once

#include <memory>

#include "framework/platform/credential_store.hpp"

namespace velmora::fw::platform {

class SecretServiceStore : public CredentialStore {
 public:
  // Connects to the Secret Service on the session bus; fails with
  // NoStorageAccess when there is no bus or no service on it.
  static StoreResult<std::shared_ptr<SecretServiceStore>> open();

  ~SecretServiceStore() override;

  StoreResult<std::string> get(std::string_view service, std::string_view account) override;
  StoreStatus set(std::string_view service, std::string_view account,
                  std::string_view data) override;
  StoreStatus remove(std::string_view service, std::string_view account) override;

  struct Impl;
  explicit SecretServiceStore(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::fw::platform
