/*
 * Keeps two pieces of process-wide state, the service name set once from the application
 * identifier and the current credential store guarded by a mutex, and builds per-name entries from
 * them. entry() checks both before making an Entry. Each command body reports a failed check to
 * `done` at once, or else runs its store call through off_main_thread. Reading treats a missing
 * item as no secret, and deleting treats it as success.
 */
#include "src/credentials.hpp"

#include <atomic>
#include <mutex>

#include "framework/app/config.hpp"
#include "framework/codec/utf8.hpp"
#include "framework/platform/secret_service.hpp"
#include "framework/runtime/log.hpp"

namespace velmora::credentials {
namespace {

using fw::platform::StoreError;

// Set once, never freed.
std::atomic<const std::string*> g_service{nullptr};

std::mutex g_store_mu;
fw::platform::CredentialStorePtr g_store;

// Reads the store under the lock, so a concurrent init is never seen partway through its
// assignment.
fw::platform::CredentialStorePtr default_store() {
  std::lock_guard lock(g_store_mu);
  return g_store;
}

}  // namespace

void init(fw::AppHandle& app) {
  init(app, []() -> fw::platform::StoreResult<fw::platform::CredentialStorePtr> {
    auto store = fw::platform::SecretServiceStore::open();
    if (!store) return store.error();
    return fw::platform::CredentialStorePtr(std::move(store).value());
  });
}

void init(fw::AppHandle& app, const StoreFactory& make_store) {
  // The candidate is allocated before the exchange; if another init already set the service, the
  // new string is deleted and the first identifier stays.
  auto* candidate = new std::string(app.context().identifier);
  const std::string* expected = nullptr;
  if (!g_service.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel))
    delete candidate;

  // A failed factory leaves any earlier store in place, since the function returns before touching
  // g_store.
  auto store = make_store();
  if (!store) {
    fw::log::warn(kLogTarget, "no credential store: {}", store.error().text());
    return;
  }
  std::lock_guard lock(g_store_mu);
  // A later successful init replaces the store; entries already made keep the pointer they were
  // built with.
  g_store = std::move(store).value();
}

std::optional<std::string> service() {
  const auto* s = g_service.load(std::memory_order_acquire);
  if (!s) return std::nullopt;
  return *s;
}

fw::Result<Entry> entry(std::string_view name) {
  const auto* s = g_service.load(std::memory_order_acquire);
  if (!s) return fw::Error("credentials are not initialized");
  auto store = default_store();
  // The checks run in this order, so an empty name before init reports the missing service, not
  // the name.
  if (!store) return fw::Error("No default store has been set, so cannot search or create entries");
  if (name.empty()) return fw::Error("Value of 'user' is invalid: cannot be empty");
  return Entry(std::move(store), *s, std::string(name));
}

fw::Result<std::optional<std::string>> Entry::password() const {
  auto data = store_->get(service_, account_);
  if (!data) {
    // A missing item is a success that holds no value.
    if (data.error().kind == StoreError::Kind::NoEntry) return std::optional<std::string>();
    return fw::Error(data.error().text());
  }
  // Bytes that are not valid UTF-8 are refused instead of handed to the page.
  if (!fw::utf8::is_valid(data.value())) return fw::Error("Password data is not valid UTF-8");
  return std::optional<std::string>(std::move(data).value());
}

fw::Status Entry::set_password(std::string_view secret) const {
  auto st = store_->set(service_, account_, secret);
  if (!st) return fw::Error(st.error().text());
  return {};
}

fw::Status Entry::forget() const {
  auto st = store_->remove(service_, account_);
  // A missing item counts as forgotten, so forgetting twice succeeds.
  if (!st && st.error().kind != StoreError::Kind::NoEntry) return fw::Error(st.error().text());
  return {};
}

void secret_load(std::string name, Done<std::optional<std::string>> done) {
  auto e = entry(name);
  // A failed lookup answers on the calling thread before any job is spawned.
  if (!e) return done(std::move(e).error());
  off_main_thread<std::optional<std::string>>([e = std::move(e).value()] { return e.password(); },
                                              std::move(done));
}

void secret_save(std::string name, std::string secret, DoneStatus done) {
  auto e = entry(name);
  if (!e) return done(std::move(e).error());
  off_main_thread<void>(
      [e = std::move(e).value(), secret = std::move(secret)] { return e.set_password(secret); },
      std::move(done));
}

void secret_forget(std::string name, DoneStatus done) {
  auto e = entry(name);
  if (!e) return done(std::move(e).error());
  off_main_thread<void>([e = std::move(e).value()] { return e.forget(); }, std::move(done));
}

}  // namespace velmora::credentials
