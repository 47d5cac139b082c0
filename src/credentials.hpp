// The page's named secrets, kept in the platform credential store as items of
// the service SERVICE (the application identifier) with the name as account.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "framework/app/app.hpp"
#include "framework/platform/credential_store.hpp"
#include "framework/runtime/async.hpp"
#include "framework/runtime/error.hpp"
#include "src/commands.hpp"

namespace velmora::credentials {

inline constexpr std::string_view kLogTarget = "velmora_lib::credentials";

using StoreFactory = std::function<fw::platform::StoreResult<fw::platform::CredentialStorePtr>()>;

// Sets SERVICE (first value kept) and makes the Secret Service store the
// default store; without one, logs a warning and carries on.
void init(fw::AppHandle& app);
// The same with another store.
void init(fw::AppHandle& app, const StoreFactory& make_store);

// SERVICE, once set.
std::optional<std::string> service();

// One (SERVICE, name) item of the default store.
class Entry {
 public:
  Entry(fw::platform::CredentialStorePtr store, std::string service, std::string account)
      : store_(std::move(store)), service_(std::move(service)), account_(std::move(account)) {}
  // The secret text; null when there is no item.
  fw::Result<std::optional<std::string>> password() const;
  fw::Status set_password(std::string_view secret) const;
  // Deleted, or there was no item.
  fw::Status forget() const;

 private:
  fw::platform::CredentialStorePtr store_;
  std::string service_;
  std::string account_;
};

// Fails with "credentials are not initialized", "No default store has been set,
// so cannot search or create entries" or "Value of 'user' is invalid: cannot be empty".
fw::Result<Entry> entry(std::string_view name);

// Runs `job` on the waiting pool (the keyring may wait on an unlock prompt) and hands its
// result to `done` on a worker; a job that panicked or was cancelled gives the runtime's
// failure text.
template <class T>
void off_main_thread(std::function<fw::Result<T>()> job, Done<T> done) {
  fw::Runtime::global().spawn_blocking(
      fw::Pool::Waiting, std::move(job),
      [done = std::move(done)](fw::JobResult<fw::Result<T>> outcome) mutable {
        if (auto* value = std::get_if<0>(&outcome))
          done(std::move(*value));
        else
          done(fw::Error(std::get<1>(outcome).text()));
      });
}

// The command bodies.
void secret_load(std::string name, Done<std::optional<std::string>> done);
void secret_save(std::string name, std::string secret, DoneStatus done);
void secret_forget(std::string name, DoneStatus done);

}  // namespace velmora::credentials
