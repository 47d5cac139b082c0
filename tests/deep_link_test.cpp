// The deep-link plugin: launch arguments, later launches, get_current.
#include "framework/plugins/deep_link.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_app.hpp"

namespace {

using nlohmann::json;
using velmora::fw::plugins::DeepLinkPlugin;

// settled tells a null answer apart from no answer at all.
struct Answer {
  bool settled = false;
  json value;
};

// A Responder that writes into a caller-owned Answer, which must outlive it. A rejection becomes a
// string prefixed "rejected: ", so any error shows up as a value mismatch.
class Capture : public velmora::fw::Responder {
 public:
  explicit Capture(Answer& a) : a_(a) {}
  void resolve(json v) override { a_ = {true, std::move(v)}; }
  void reject(std::string text) override { a_ = {true, "rejected: " + text}; }

 private:
  Answer& a_;
};

// Calls the plugin's get_current command and expects the answer during the invoke call itself,
// since the Answer is a local.
json get_current(velmora::testing::TestApp& app, DeepLinkPlugin& plugin) {
  Answer a;
  velmora::fw::InvokeRequest req;
  req.command = "plugin:deep-link|get_current";
  req.responder = std::make_shared<Capture>(a);
  EXPECT_TRUE(plugin.invoke(app, "get_current", req));
  EXPECT_TRUE(a.settled);
  return a.value;
}

// Records, at each event, what get_current answered at that moment.
class App : public velmora::testing::TestApp {
 public:
  using TestApp::TestApp;
  // Queries get_current before passing the event on, recording what a listener would read as the
  // event arrives; nothing is recorded while no deep-link plugin is registered.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (auto p = std::dynamic_pointer_cast<DeepLinkPlugin>(plugin("deep-link")))
      current_at_emit.push_back(get_current(*this, *p));
    TestApp::emit(event, payload);
  }
  std::vector<json> current_at_emit;
};

std::filesystem::path temp_root() { return std::filesystem::temp_directory_path() / "velmora-dl"; }

TEST(DeepLink, LaunchUrlsReachTheEventAndGetCurrent) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    json expect;  // null: no URL
  };
  // The first argument is not taken as a URL even when it has the scheme. Other schemes, flags,
  // and URLs with spaces, controls or bad UTF-8 are dropped, while an uppercase scheme still
  // matches.
  const std::vector<Case> cases = {
      {"one", {"/opt/velmora/velmora", "velmora://game/42?move=D4"}, {"velmora://game/42?move=D4"}},
      {"mixed",
       {"velmora", "--verbose", "https://example.invalid/", "VELMORA:open", "velmora://b"},
       {"VELMORA:open", "velmora://b"}},
      {"program-name-only", {"velmora:/looks-like-a-url"}, nullptr},
      {"none", {"velmora", "--flag", "file.sgf"}, nullptr},
      {"bad-text",
       {"velmora", "velmora://a b", "velmora://\x01", "velmora://\xff\xfe", "velmora://ok"},
       {"velmora://ok"}},
      // C1 controls (U+0080, U+0085, U+009F) and the line and paragraph
      // separators, beside letters encoded next to them that pass.
      {"separators",
       {"velmora", "velmora://a\xc2\x80", "velmora://a\xc2\x85-b", "velmora://\xc2\x9f",
        "velmora://a\xe2\x80\xa8", "velmora://a\xe2\x80\xa9-b", "velmora://\xc2\xa0x",
        "velmora://\xe2\x80\xa7", "velmora://\xe2\x82\xac", "velmora://\xc3\xa9"},
       {"velmora://\xc2\xa0x", "velmora://\xe2\x80\xa7", "velmora://\xe2\x82\xac",
        "velmora://\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app(temp_root());
    auto plugin = std::make_shared<DeepLinkPlugin>(c.argv);
    app.add_plugin(plugin);
    ASSERT_TRUE(plugin->setup(app));
    EXPECT_EQ(get_current(app, *plugin), c.expect);
    auto events = app.events();
    if (c.expect.is_null()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, "deep-link://new-url");
      EXPECT_EQ(events[0].second, c.expect);
    }
  }
}

TEST(DeepLink, LaterLaunchReplacesTheListAfterTheEvent) {
  App app(temp_root());
  // Both schemes are configured for desktop, so velmora-dev links are kept too.
  app.mutable_context().plugins["deep-link"] = {
      {"desktop", {{"schemes", {"velmora", "velmora-dev"}}}}, {"mobile", json::array()}};
  auto plugin =
      std::make_shared<DeepLinkPlugin>(std::vector<std::string>{"velmora", "velmora://first"});
  app.add_plugin(plugin);
  ASSERT_TRUE(plugin->setup(app));

  // What the single-instance callback does with a later launch's arguments.
  std::vector<std::string> later = {"velmora", "velmora-dev://second", "velmora://third", "x"};
  // The first argument is the program and "x" has no configured scheme, which leaves two URLs.
  auto urls = velmora::fw::plugins::urls_from_launch(app, later);
  ASSERT_EQ(urls, (std::vector<std::string>{"velmora-dev://second", "velmora://third"}));
  velmora::fw::plugins::open_urls(app, urls);

  EXPECT_EQ(get_current(app, *plugin), json({"velmora-dev://second", "velmora://third"}));
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "deep-link://new-url");
  EXPECT_EQ(events[1].second, json({"velmora-dev://second", "velmora://third"}));
  // Each event went out while the previous list was still current.
  ASSERT_EQ(app.current_at_emit.size(), 2u);
  // The first event went out during setup, before any list was stored, so get_current answered
  // null then.
  EXPECT_EQ(app.current_at_emit[0], nullptr);
  EXPECT_EQ(app.current_at_emit[1], json({"velmora://first"}));

  // The answer is a copy: a later link does not change an earlier answer.
  json before = get_current(app, *plugin);
  // The member open_urls replaces the list with the new URLs alone.
  plugin->open_urls(app, {"velmora://fourth"});
  EXPECT_EQ(before, json({"velmora-dev://second", "velmora://third"}));
  EXPECT_EQ(get_current(app, *plugin), json({"velmora://fourth"}));

  velmora::fw::InvokeRequest req;
  // A command the plugin does not handle makes invoke return false.
  EXPECT_FALSE(plugin->invoke(app, "register", req));
}

TEST(DeepLink, ArgsOfMain) {
  // argv needs writable char arrays, as main receives, so the strings are copied into locals.
  char a0[] = "velmora", a1[] = "velmora://x";
  char* argv[] = {a0, a1, nullptr};
  // args_of copies the first argc entries and stops before the terminating null.
  EXPECT_EQ(velmora::fw::plugins::args_of(2, argv),
            (std::vector<std::string>{"velmora", "velmora://x"}));
}

}  // namespace
