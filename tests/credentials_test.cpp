// The secret commands over an in-memory store.
#include "src/credentials.hpp"

#include <gtest/gtest.h>
#include <cstdlib>
#include <future>

#include "framework/platform/memory_store.hpp"
#include "framework/runtime/log.hpp"
#include "framework/runtime/panic.hpp"
#include "support/secret_commands.hpp"
#include "support/test_app.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using fw::platform::MemoryStore;
using fw::platform::StoreError;
using namespace testing;

constexpr char kNoStore[] = "No default store has been set, so cannot search or create entries";
// Text for an empty name, the same from load, save and forget.
constexpr char kEmptyName[] = "Value of 'user' is invalid: cannot be empty";

// One MemoryStore and one TestApp serve the whole suite because credentials::init sets
// process-wide state. A second init in the same process keeps the first service name, so per-test
// setup could not start over.
class SecretCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = std::make_shared<MemoryStore>();
    app_ = new TestApp(fs::temp_directory_path());
    // The factory hands out the same shared store on every call, so tests can seed and inspect it
    // directly with set and get under the service name.
    credentials::init(*app_, [] { return fw::platform::CredentialStorePtr(store_); });
  }
  // Clears any failure injected with fail_with, so a test that stops midway cannot leave the
  // shared store failing for the next one.
  void SetUp() override { store_->fail_with(std::nullopt); }

  static inline std::shared_ptr<MemoryStore> store_;
  static inline TestApp* app_ = nullptr;
};

TEST_F(SecretCommands, SaveLoadOverwriteForget) {
  // The service name is the app's identifier from TestApp; entries are keyed by service plus name.
  ASSERT_EQ(credentials::service(), "org.velmora.app");
  EXPECT_EQ(load("fox-token").value(), std::nullopt);  // never saved

  ASSERT_TRUE(save("fox-token", "s3cr3t ü").ok());
  EXPECT_EQ(load("fox-token").value(), "s3cr3t ü");
  // Read straight from the store to show the secret is kept under the service name, with the given
  // name as its key.
  EXPECT_EQ(store_->get("org.velmora.app", "fox-token").value(), "s3cr3t ü");

  ASSERT_TRUE(save("fox-token", "second").ok());
  EXPECT_EQ(load("fox-token").value(), "second");

  // An empty secret is a real value: it loads back as "" rather than nullopt.
  ASSERT_TRUE(save("empty-secret", "").ok());
  EXPECT_EQ(load("empty-secret").value(), "");

  ASSERT_TRUE(forget("fox-token").ok());
  EXPECT_EQ(load("fox-token").value(), std::nullopt);
  EXPECT_TRUE(forget("fox-token").ok());  // nothing left to forget
  EXPECT_TRUE(forget("never-saved").ok());
  // Entries are removed at the end because every test in the suite shares the store.
  ASSERT_TRUE(forget("empty-secret").ok());
}

TEST_F(SecretCommands, OtherServicesAreNeverTouched) {
  ASSERT_TRUE(store_->set("org.other.app", "shared-name", "theirs").ok());
  // The store holds this name only under another service, so the lookup finds nothing.
  EXPECT_EQ(load("shared-name").value(), std::nullopt);
  ASSERT_TRUE(save("shared-name", "ours").ok());
  ASSERT_TRUE(forget("shared-name").ok());
  EXPECT_EQ(store_->get("org.other.app", "shared-name").value(), "theirs");
}

TEST_F(SecretCommands, EmptyNameFailsInEveryCommand) {
  EXPECT_EQ(failure(load("")), kEmptyName);
  EXPECT_EQ(failure(save("", "x")), kEmptyName);
  EXPECT_EQ(failure(forget("")), kEmptyName);
}

TEST_F(SecretCommands, DataThatIsNotUtf8) {
  // The explicit length keeps the embedded zero byte, where the char-pointer constructor would
  // stop.
  ASSERT_TRUE(store_->set("org.velmora.app", "binary", std::string("\xff\xfe\x00", 3)).ok());
  // Undecodable bytes fail the load instead of being passed on, yet forget still removes them.
  EXPECT_EQ(failure(load("binary")), "Password data is not valid UTF-8");
  ASSERT_TRUE(forget("binary").ok());
}

TEST_F(SecretCommands, StoreFailuresAreReportedInTheirKind) {
  // Saved first, so that without the injected failure load would succeed.
  ASSERT_TRUE(save("kept", "v").ok());
  struct Case {
    StoreError error;
    std::string text;
  };
  const Case cases[] = {
      {{StoreError::Kind::NoStorageAccess, "The collection is locked"},
       "Couldn't access platform storage: The collection is locked"},
      {{StoreError::Kind::PlatformFailure, "Timeout was reached"},
       "Platform failure: Timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // From here every store call fails with this error until it is cleared.
    store_->fail_with(c.error);
    EXPECT_EQ(failure(load("kept")), c.text);
    EXPECT_EQ(failure(save("kept", "w")), c.text);
    EXPECT_EQ(failure(forget("kept")), c.text);
  }
  store_->fail_with(std::nullopt);
  // The value is still "v": the failing save of "w" wrote nothing.
  EXPECT_EQ(load("kept").value(), "v");
  ASSERT_TRUE(forget("kept").ok());
}

TEST_F(SecretCommands, SecretsNeverReachTheLog) {
  // Capturing at Trace lets every level through, so the check below covers all records the three
  // commands log.
  fw::log::Capture capture(fw::log::LevelFilter::Trace);
  const std::string secret = "hunter2-do-not-log";
  ASSERT_TRUE(save("pw", secret).ok());
  ASSERT_TRUE(load("pw").ok());
  ASSERT_TRUE(forget("pw").ok());
  for (const auto& e : capture.entries()) EXPECT_EQ(e.message.find(secret), std::string::npos);
}

TEST_F(SecretCommands, ManyCallsAtOnce) { save_many_at_once("n", 32); }

TEST(OffMainThread, PassesResultsAndTurnsPanicsIntoTheirText) {
  // The callback may run on another thread; shared_ptr keeps the promise alive in the callback's
  // copy until set_value.
  auto run = [](std::function<fw::Result<int>()> job) {
    auto p = std::make_shared<std::promise<fw::Result<int>>>();
    auto f = p->get_future();
    credentials::off_main_thread<int>(std::move(job),
                                      [p](fw::Result<int> r) { p->set_value(std::move(r)); });
    return wait_for(std::move(f));
  };
  // The panic hook is process-wide; it is saved here and put back at the end.
  fw::PanicHook previous = fw::take_hook();
  fw::set_hook([](const fw::PanicInfo&) {});  // keep the test's output quiet
  EXPECT_EQ(run([] { return fw::Result<int>(7); }).value(), 7);
  EXPECT_EQ(failure(run([] { return fw::Result<int>(fw::Error("Platform failure: x")); })),
            "Platform failure: x");
  std::string text = failure(run([]() -> fw::Result<int> { fw::panic("store \"gone\""); }));
  // Only the start and the end are fixed; the part between names the task and is not checked. The
  // message is quoted, with its inner quotes escaped.
  EXPECT_TRUE(text.starts_with("task ")) << text;
  EXPECT_TRUE(text.ends_with(R"( panicked with message "store \"gone\"")")) << text;
  // A thrown value that is not a panic carries no message, so the text ends at "panicked".
  text = failure(run([]() -> fw::Result<int> { throw 5; }));
  EXPECT_TRUE(text.starts_with("task ") && text.ends_with(" panicked")) << text;
  fw::set_hook(previous);
}

// ---------------------------------------------------------------------------
// Start-up paths need a process where SERVICE and the store were never set:
// the program runs itself for the StartUpChild cases, which skip otherwise.

bool in_child() { return std::getenv("VELMORA_CREDENTIALS_CHILD") != nullptr; }

// Every secret command here fails before reaching a store, so the answers
// come back at once on the calling thread.
std::vector<std::string> immediate_failures() {
  std::vector<std::string> out;
  // Capturing out by reference relies on each callback running before its command returns.
  credentials::secret_load("x", [&](auto r) { out.push_back(failure(r)); });
  credentials::secret_save("x", "y", [&](fw::Status r) { out.push_back(failure(r)); });
  credentials::secret_forget("x", [&](fw::Status r) { out.push_back(failure(r)); });
  return out;
}

TEST(StartUpChild, CommandsBeforeInit) {
  // Skips in the normal run; SecretStartUp reruns the binary with the variable set.
  if (!in_child()) GTEST_SKIP() << "runs as a child of SecretStartUp";
  auto e = credentials::entry("x");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "credentials are not initialized");
  EXPECT_EQ(immediate_failures(), std::vector<std::string>(3, "credentials are not initialized"));
  EXPECT_EQ(credentials::service(), std::nullopt);
}

TEST(StartUpChild, NoStore) {
  if (!in_child()) GTEST_SKIP() << "runs as a child of SecretStartUp";
  fw::log::Capture capture(fw::log::LevelFilter::Warn);
  TestApp app(fs::temp_directory_path());
  credentials::init(app, [] {
    return fw::platform::StoreResult<fw::platform::CredentialStorePtr>(
        StoreError{StoreError::Kind::NoStorageAccess, "no session bus"});
  });
  // Exactly one record at Warn or above: the warning below, which gives the store error in its
  // kind's wording.
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.messages(fw::log::Level::Warn, "velmora_lib::credentials"),
            std::vector<std::string>{
                "no credential store: Couldn't access platform storage: no session bus"});
  EXPECT_EQ(immediate_failures(), std::vector<std::string>(3, kNoStore));
  // The store is asked for before the name is checked.
  auto e = credentials::entry("");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), kNoStore);

  // A second init keeps SERVICE.
  TestApp other(fs::temp_directory_path());
  // The second init uses a different identifier and a working store.
  other.mutable_context().identifier = "org.other.app";
  auto store = std::make_shared<MemoryStore>();
  credentials::init(other, [store] { return fw::platform::CredentialStorePtr(store); });
  // The service stays as the first init set it, while the new store is used: the save lands there
  // under the first service name.
  EXPECT_EQ(credentials::service(), "org.velmora.app");
  ASSERT_TRUE(save("x", "y").ok());
  EXPECT_EQ(store->get("org.velmora.app", "x").value(), "y");
}

TEST(SecretStartUp, InFreshProcesses) {
  if (in_child()) GTEST_SKIP();
  for (const char* test : {"CommandsBeforeInit", "NoStore"}) {
    // Each child runs the one named test, with the variable set so that it does not skip.
    auto [code, out] =
        run_self(std::string("StartUpChild.") + test, {{"VELMORA_CREDENTIALS_CHILD", "1"}});
    EXPECT_EQ(code, 0) << test << ":\n" << out;
    // A skipped test reports zero passed, so this line proves the child test really ran and
    // passed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace velmora
