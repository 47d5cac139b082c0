// The secret commands against a real gnome-keyring; run through
// tests/run_with_keyring.sh, which gives the program a private session bus.
#include <libsecret/secret.h>

#include <gtest/gtest.h>
#include <cstdlib>

#include "framework/platform/secret_service.hpp"
#include "framework/runtime/log.hpp"
#include "src/credentials.hpp"
#include "support/secret_commands.hpp"
#include "support/test_app.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using fw::platform::SecretServiceStore;
using fw::platform::StoreError;
using namespace testing;

// Service attribute under which the credential commands store items; items_of searches by it to
// see what those commands left in the keyring.
constexpr char kService[] = "org.velmora.app";

// Object paths of the keyring's items with these attributes, looked up
// directly through libsecret.
std::vector<std::string> items_of(const std::string& service, const std::string& account) {
  // The table stores the given pointers without copying or freeing them, so service and account
  // must outlive it, which they do for the whole function. SECRET_SEARCH_ALL returns every
  // matching item, not just the first one. Any error becomes a non-fatal test failure, and
  // whatever paths were found are still returned.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  std::vector<std::string> out;
  if (svc) {
    GList* items =
        secret_service_search_sync(svc, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err);
    for (GList* l = items; l; l = l->next)
      out.push_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data)));
    g_list_free_full(items, g_object_unref);
    g_object_unref(svc);
  }
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
  g_hash_table_unref(attrs);
  return out;
}

// Returns an empty string if the service or the default collection cannot be reached; callers use
// the result as a path prefix.
std::string default_collection_path() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!svc) return {};
  SecretCollection* c = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_NONE, nullptr, &err);
  std::string path = c ? g_dbus_proxy_get_object_path(G_DBUS_PROXY(c)) : "";
  if (c) g_object_unref(c);
  if (err) g_error_free(err);
  g_object_unref(svc);
  return path;
}

// The parent test sets this variable when it reruns the program as a child.
bool in_child() { return std::getenv("VELMORA_KEYRING_CHILD") != nullptr; }

class Keyring : public ::testing::Test {
 protected:
  // Runs once for the suite. It requires the session set up by the wrapper script and captures
  // warnings while credentials::init runs, so init must log nothing at Warn or above. A separate
  // store handle lets the tests inspect the keyring behind the commands.
  static void SetUpTestSuite() {
    if (in_child()) return;
    ASSERT_STREQ(std::getenv("VELMORA_KEYRING_SESSION"), "1")
        << "run this program through tests/run_with_keyring.sh";
    fw::log::Capture capture(fw::log::LevelFilter::Warn);
    app_ = new TestApp(fs::temp_directory_path());
    credentials::init(*app_);
    // The streamed message is evaluated only when the assertion fails, so entries()[0] is read
    // only when the list is not empty.
    ASSERT_TRUE(capture.entries().empty()) << capture.entries()[0].message;
    auto store = SecretServiceStore::open();
    ASSERT_TRUE(store.ok()) << store.error().text();
    store_ = std::move(store).value();
  }
  void SetUp() override {
    // Suite setup returns early in the child, so app_ and store_ are not set there, and every
    // Keyring test is skipped.
    if (in_child()) GTEST_SKIP();
  }

  static inline TestApp* app_ = nullptr;
  static inline std::shared_ptr<SecretServiceStore> store_;
};

// At store level a missing item is a NoEntry error, both on get and on a second remove, as opposed
// to some other failure.
TEST_F(Keyring, StoreTellsAMissingItemApart) {
  auto missing = store_->get(kService, "store-level");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, StoreError::Kind::NoEntry);
  ASSERT_TRUE(store_->set(kService, "store-level", "v1").ok());
  EXPECT_EQ(store_->get(kService, "store-level").value(), "v1");
  ASSERT_TRUE(store_->remove(kService, "store-level").ok());
  auto again = store_->remove(kService, "store-level");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, StoreError::Kind::NoEntry);
}

// load reports a missing item as nullopt rather than an error. Saving again replaces the item
// instead of adding one, and the item is placed in the default collection. forget succeeds even
// when nothing is stored.
TEST_F(Keyring, SaveLoadOverwriteForget) {
  EXPECT_EQ(load("fox-token").value(), std::nullopt);
  ASSERT_TRUE(save("fox-token", "first ü").ok());
  EXPECT_EQ(load("fox-token").value(), "first ü");

  ASSERT_TRUE(save("fox-token", "second").ok());
  EXPECT_EQ(load("fox-token").value(), "second");
  auto items = items_of(kService, "fox-token");
  ASSERT_EQ(items.size(), 1u);  // replaced, not added
  EXPECT_TRUE(items[0].starts_with(default_collection_path() + "/")) << items[0];

  ASSERT_TRUE(forget("fox-token").ok());
  EXPECT_EQ(load("fox-token").value(), std::nullopt);
  EXPECT_TRUE(items_of(kService, "fox-token").empty());
  EXPECT_TRUE(forget("fox-token").ok());
  EXPECT_TRUE(forget("never-saved").ok());
}

TEST_F(Keyring, EmptyNameAndEmptySecret) {
  // An empty name is refused by all three commands with the same message, while an empty secret is
  // stored and read back as-is.
  const std::string empty_name = "Value of 'user' is invalid: cannot be empty";
  EXPECT_EQ(failure(load("")), empty_name);
  EXPECT_EQ(failure(save("", "x")), empty_name);
  EXPECT_EQ(failure(forget("")), empty_name);
  ASSERT_TRUE(save("blank", "").ok());
  EXPECT_EQ(load("blank").value(), "");
  ASSERT_TRUE(forget("blank").ok());
}

// Lookups are keyed by service as well as name, so an item of another service with the same name
// is neither read nor removed.
TEST_F(Keyring, ItemsOfAnotherServiceAreUntouched) {
  ASSERT_TRUE(store_->set("org.other.app", "shared-name", "theirs").ok());
  EXPECT_EQ(load("shared-name").value(), std::nullopt);
  ASSERT_TRUE(save("shared-name", "ours").ok());
  EXPECT_EQ(items_of(kService, "shared-name").size(), 1u);
  ASSERT_TRUE(forget("shared-name").ok());
  EXPECT_EQ(store_->get("org.other.app", "shared-name").value(), "theirs");
  ASSERT_TRUE(store_->remove("org.other.app", "shared-name").ok());
}

TEST_F(Keyring, DataThatIsNotUtf8) {
  // The store keeps raw bytes, embedded NUL included, but load refuses bytes that are not valid
  // UTF-8.
  ASSERT_TRUE(store_->set(kService, "binary", std::string("\xff\x00\xfe", 3)).ok());
  EXPECT_EQ(store_->get(kService, "binary").value(), std::string("\xff\x00\xfe", 3));
  EXPECT_EQ(failure(load("binary")), "Password data is not valid UTF-8");
  ASSERT_TRUE(forget("binary").ok());
}

TEST_F(Keyring, NamesWithANulNeverReachTheItemOfTheirPrefix) {
  ASSERT_TRUE(save("prefix", "kept").ok());
  // The 11-byte name shares its first six bytes with "prefix". All three commands refuse it, and
  // the "prefix" item must still hold its value afterwards.
  const std::string nul_name("prefix\0tail", 11);
  const std::string refused =
      "Platform failure: the Secret Service cannot hold a name with a NUL character";
  EXPECT_EQ(failure(save(nul_name, "other")), refused);
  EXPECT_EQ(failure(load(nul_name)), refused);
  EXPECT_EQ(failure(forget(nul_name)), refused);
  EXPECT_EQ(load("prefix").value(), "kept");
  ASSERT_TRUE(forget("prefix").ok());
}

TEST_F(Keyring, CallsAtOnce) { save_many_at_once("c", 8); }

// Without a session bus the store cannot be made: the program warns once and
// every command answers that there is no default store.
TEST(NoSecretServiceChild, WarnsAndCommandsFail) {
  if (!in_child()) GTEST_SKIP() << "runs as a child of NoSecretService";
  fw::log::Capture capture(fw::log::LevelFilter::Warn);
  TestApp app(fs::temp_directory_path());
  credentials::init(app);
  // Exactly one warning from the credentials log target is expected, carrying the store's error
  // text after the fixed prefix.
  auto warnings = capture.messages(fw::log::Level::Warn, "velmora_lib::credentials");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("no credential store: Couldn't access platform storage: "))
      << warnings[0];
  const std::string no_store = "No default store has been set, so cannot search or create entries";
  EXPECT_EQ(failure(load("x")), no_store);
  EXPECT_EQ(failure(save("x", "y")), no_store);
  EXPECT_EQ(failure(forget("x")), no_store);
}

TEST(NoSecretService, StartsWithoutAStore) {
  if (in_child()) GTEST_SKIP();
  // mkdtemp replaces the X's to create a fresh directory. The bus address points at a socket
  // inside it that never exists, so connecting to the session bus fails.
  char dir[] = "/tmp/velmora-nobus-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string bus = std::string("unix:path=") + dir + "/no-bus";
  // Reruns this program limited to the child test, with the child flag set, the bus address
  // overridden and DISPLAY removed. The result holds the exit code and the output.
  auto [code, out] = run_self("NoSecretServiceChild.*", {{"VELMORA_KEYRING_CHILD", "1"},
                                                         {"DBUS_SESSION_BUS_ADDRESS", bus},
                                                         {"DISPLAY", std::nullopt}});
  ::rmdir(dir);
  EXPECT_EQ(code, 0) << out;
  // The exit code alone would also be 0 if no test matched, so the output must show that one test
  // passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora
