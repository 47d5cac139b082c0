// A credential store: secret items keyed by (service, account), each holding
// one blob of data. A missing item is told apart from other failures.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velmora::fw::platform {

struct StoreError {
  enum class Kind {
    NoEntry,          // no item for the pair
    NoStorageAccess,  // the store cannot be used: locked, missing, read-only, not permitted
    PlatformFailure,  // any other failure of the platform
  };
  Kind kind = Kind::PlatformFailure;
  std::string description;  // the platform's own description

  // "No matching entry found in secure storage", "Couldn't access platform
  // storage: {}", "Platform failure: {}"
  std::string text() const;
};

template <class T>
class StoreResult {
 public:
  StoreResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  StoreResult(StoreError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  const StoreError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, StoreError> v_;
};
using StoreStatus = StoreResult<std::monostate>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The item's data; NoEntry when the pair has none.
  virtual StoreResult<std::string> get(std::string_view service, std::string_view account) = 0;
  // Replaces the data of the pair's item, or adds an item.
  virtual StoreStatus set(std::string_view service, std::string_view account,
                          std::string_view data) = 0;
  // Deletes the pair's item; NoEntry when there was none.
  virtual StoreStatus remove(std::string_view service, std::string_view account) = 0;
};
using CredentialStorePtr = std::shared_ptr<CredentialStore>;

}  // namespace velmora::fw::platform
