// The shell's pure pieces: XDG paths, the single-instance message, the
// window-state file and restore rule, and pop-up centring.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "framework/app/paths.hpp"
#include "framework/plugins/single_instance.hpp"
#include "framework/plugins/window_state.hpp"
#include "framework/webview/window.hpp"
#include "src/main_window.hpp"

namespace fw = velmora::fw;
namespace si = velmora::fw::plugins::single_instance;
namespace ws = velmora::fw::plugins::window_state;

namespace {

fw::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Paths, XdgVariablesAndDefaults) {
  struct Case {
    std::map<std::string, std::string> env;
    fw::BaseDir dir;
    std::string want;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}}, fw::BaseDir::AppCache, "/h/.cache/a.b"},
      {{{"HOME", "/h"}}, fw::BaseDir::AppLog, "/h/.local/share/a.b/logs"},
      {{{"HOME", "/h"}}, fw::BaseDir::AppConfig, "/h/.config/a.b"},
      {{{"HOME", "/h"}}, fw::BaseDir::AppData, "/h/.local/share/a.b"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}}, fw::BaseDir::AppCache, "/c/a.b"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}}, fw::BaseDir::AppLog, "/d/a.b/logs"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}}, fw::BaseDir::AppConfig, "/x/a.b"},
      // Relative or empty XDG values do not count.
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}}, fw::BaseDir::AppConfig, "/h/.config/a.b"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", ""}}, fw::BaseDir::AppCache, "/h/.cache/a.b"},
  };
  for (const auto& c : cases) {
    auto got = fw::resolve_dir(c.dir, "a.b", env_of(c.env));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->string(), c.want);
  }
}

TEST(SingleInstance, SocketPathReplacesDotsAndHyphens) {
  EXPECT_EQ(si::socket_path("a.b-c"), "/tmp/a_b_c_si.sock");
  EXPECT_EQ(si::socket_path("org.velmora.app"), "/tmp/org_velmora_app_si.sock");
  EXPECT_EQ(si::socket_path("X_y.Z"), "/tmp/X_y_Z_si.sock");
}

TEST(SingleInstance, MessageLayoutAndRoundTrip) {
  std::string m = si::encode_message("/w d", {"/bin/velmora", "--x", ""});
  EXPECT_EQ(m, std::string("/w d\0\0/bin/velmora\0--x\0", 23));
  auto [cwd, args] = si::decode_message(m);
  EXPECT_EQ(cwd, "/w d");
  EXPECT_EQ(args, (std::vector<std::string>{"/bin/velmora", "--x", ""}));
}

TEST(SingleInstance, InvalidUtf8IsReplacedAndMissingSeparatorTolerated) {
  auto [cwd, args] = si::decode_message(std::string("/t\xff\0\0a\xfe", 7));
  EXPECT_EQ(cwd, "/t\xEF\xBF\xBD");
  EXPECT_EQ(args, (std::vector<std::string>{"a\xEF\xBF\xBD"}));
  auto [only, none] = si::decode_message("no-separator");
  EXPECT_EQ(only, "no-separator");
  EXPECT_TRUE(none.empty());
  // An empty working directory (it could not be determined).
  EXPECT_EQ(si::encode_message("", {"p"}), std::string("\0\0p", 3));
}

TEST(WindowState, FileKeepsKeyOrderAndRoundTrips) {
  ws::WindowState s;
  s.width = 900;
  s.height = 700;
  s.x = -20;
  s.y = 150;
  s.prev_x = 10;
  s.prev_y = 20;
  s.maximized = true;
  std::string text = ws::encode_file({{"main", s}});
  EXPECT_EQ(text,
            "{\n  \"main\": {\n    \"width\": 900,\n    \"height\": 700,\n    \"x\": -20,\n"
            "    \"y\": 150,\n    \"prev_x\": 10,\n    \"prev_y\": 20,\n    \"maximized\": true,\n"
            "    \"visible\": true,\n    \"decorated\": true,\n    \"fullscreen\": false\n  }\n}");
  auto back = ws::decode_file(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back["main"], s);
}

TEST(WindowState, MalformedInputGivesNoEntry) {
  const char* bad[] = {
      "",
      "{",
      "[]",
      R"({"main": 3})",
      R"({"main": {"width": "wide"}})",
      R"({"main": {"width": -1, "height": 1, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
      R"({"main": {"width": 1, "height": 1, "x": 3000000000, "y": 0, "prev_x": 0, "prev_y": 0,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
  };
  for (const char* text : bad) EXPECT_TRUE(ws::decode_file(text).empty()) << text;
}

TEST(WindowState, OnSomeMonitor) {
  std::vector<fw::Monitor> monitors = {{"a", 0, 0, 1920, 1080, 1.0},
                                       {"b", 1920, 0, 1280, 1024, 1.0}};
  struct Case {
    int x, y;
    unsigned w, h;
    bool want;
  };
  const Case cases[] = {
      {100, 100, 800, 600, true}, {3000, 500, 100, 100, true},   {-700, -500, 800, 600, true},
      {-800, 0, 800, 600, false}, {5000, 5000, 800, 600, false}, {0, 1080, 100, 100, false},
      {100, 100, 0, 0, false},
  };
  for (const auto& c : cases) {
    ws::WindowState s;
    s.x = c.x;
    s.y = c.y;
    s.width = c.w;
    s.height = c.h;
    EXPECT_EQ(ws::on_some_monitor(s, monitors), c.want) << c.x << "," << c.y;
  }
  EXPECT_FALSE(ws::on_some_monitor(ws::WindowState{0, 0, 1, 1}, {}));
}

TEST(MainWindow, PopupCentring) {
  struct Case {
    double s;
    std::pair<int, int> pos;
    std::pair<unsigned, unsigned> size;
    double w, h, x, y;
  };
  const Case cases[] = {
      {1.0, {100, 50}, {1400, 946}, 400, 300, 600, 373},
      {2.0, {200, 100}, {2800, 1892}, 400, 300, 600, 373},
      // Larger than the main window: lines up with its left and top edges.
      {1.0, {100, 50}, {300, 200}, 400, 300, 100, 50},
      {1.0, {0, 0}, {1000, 100}, 400, 300, 300, 0},
  };
  for (const auto& c : cases) {
    auto [x, y] = velmora::main_window::centred(c.s, c.pos, c.size, c.w, c.h);
    EXPECT_DOUBLE_EQ(x, c.x);
    EXPECT_DOUBLE_EQ(y, c.y);
  }
}

TEST(Windows, PageOfAnEntryFollowsTheApplicationUrl) {
  fw::Context ctx;
  ctx.dev_url = "http://localhost:5173/";
  ctx.frontend_origin = "https://app.example/";
  fw::WindowConfig entry;
  entry.url = "index.html";
  ctx.dev = true;
  EXPECT_EQ(fw::window_options_from_config(ctx, entry).url, "http://localhost:5173/index.html");
  ctx.dev = false;
  EXPECT_EQ(fw::window_options_from_config(ctx, entry).url, "https://app.example/index.html");
  entry.url = "about:blank";
  EXPECT_EQ(fw::window_options_from_config(ctx, entry).url, "about:blank");
}

}  // namespace
