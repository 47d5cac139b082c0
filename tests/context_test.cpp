// The embedded application context: configuration record, package
// information, icons, plugin settings, and the panic on a bad constant.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include "framework/codec/base64.hpp"
#include "framework/ipc/acl.hpp"
#include "framework/runtime/panic.hpp"
#include "src/context.hpp"

namespace velmora {
namespace {

using nlohmann::json;

// Icon paths are relative to the source tree. An environment variable overrides the compile-time
// fallback, so the tests can be run from any working directory.
std::filesystem::path source_dir() {
  const char* dir = std::getenv("VELMORA_SOURCE_DIR");
  return dir ? dir : VELMORA_SOURCE_DIR_FALLBACK;
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, which
// the size assertion in the icon test then rejects.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// run_inner({}) builds the context from the embedded sources. app_url picks the dev URL only when
// the embedded dev flag is set and otherwise picks the frontend origin, so the test holds for
// either build mode.
TEST(Context, IdentityAndPageSources) {
  fw::Context ctx = run_inner({});
  EXPECT_EQ(ctx.product_name, "Velmora");
  EXPECT_EQ(ctx.version, "1.0.0");
  EXPECT_EQ(ctx.identifier, "org.velmora.app");
  EXPECT_EQ(ctx.identifier.size(), 15u);
  EXPECT_EQ(ctx.dev_url, "http://localhost:5173/");
  EXPECT_EQ(ctx.frontend_origin, "https://app.velmora.example/");
  EXPECT_EQ(ctx.dev, embedded_sources().dev);
  EXPECT_EQ(ctx.app_url(), ctx.dev ? ctx.dev_url : ctx.frontend_origin);
  EXPECT_TRUE(ctx.assets.empty());
  ASSERT_NE(ctx.grants, nullptr);

  // No switch of the application or security sections is on.
  const auto& security = ctx.config["app"]["security"];
  // Indexing with operator[] yields null for a key that is absent, so these checks pass whether a
  // key is missing or explicitly null.
  for (auto key : {"csp", "devCsp", "headers"}) EXPECT_TRUE(security[key].is_null()) << key;
  EXPECT_TRUE(security["capabilities"].empty());
  EXPECT_TRUE(ctx.config["app"]["trayIcon"].is_null());

  Assets assets{{"index.html", {1, 2}}};
  // build_context passes the given asset map through to the context unchanged.
  EXPECT_EQ(build_context(embedded_sources(), assets).assets, assets);
}

TEST(Context, TheOneWindowEntry) {
  fw::Context ctx = run_inner({});
  ASSERT_EQ(ctx.windows.size(), 1u);
  const fw::WindowConfig& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_FALSE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Velmora");
  EXPECT_EQ(w.width, 1400.0);
  EXPECT_EQ(w.height, 900.0);
  EXPECT_EQ(w.min_width, 360.0);
  EXPECT_EQ(w.min_height, 480.0);
  // These fields test false when unset, so together they check that no maximum size and no
  // position is given.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.focus && w.focusable && w.visible && w.decorations && w.shadow);
  EXPECT_TRUE(w.drag_drop_enabled && w.allow_link_preview && w.general_autofill_enabled);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top ||
               w.always_on_bottom);
  EXPECT_EQ(w.title_bar_style, fw::WindowConfig::TitleBarStyle::Visible);
  EXPECT_FALSE(w.hidden_title);
  EXPECT_FALSE(w.traffic_light_position);
  // Every other key is false or unset: unset keys (maxWidth, x, userAgent, parent, ...) are
  // absent, since nothing beyond these two lists is written.
  const std::set<std::string> set_keys = {"label",
                                          "create",
                                          "url",
                                          "title",
                                          "width",
                                          "height",
                                          "minWidth",
                                          "minHeight",
                                          "center",
                                          "resizable",
                                          "maximizable",
                                          "minimizable",
                                          "closable",
                                          "focus",
                                          "focusable",
                                          "visible",
                                          "decorations",
                                          "shadow",
                                          "dragDropEnabled",
                                          "allowLinkPreview",
                                          "generalAutofillEnabled",
                                          "titleBarStyle",
                                          "hiddenTitle",
                                          "scrollBarStyle"};
  const std::set<std::string> false_keys = {"fullscreen",
                                            "maximized",
                                            "transparent",
                                            "alwaysOnBottom",
                                            "alwaysOnTop",
                                            "visibleOnAllWorkspaces",
                                            "contentProtected",
                                            "skipTaskbar",
                                            "noRedirectionBitmap",
                                            "acceptFirstMouse",
                                            "incognito",
                                            "zoomHotkeysEnabled",
                                            "browserExtensionsEnabled",
                                            "useHttpsScheme",
                                            "javascriptDisabled",
                                            "disableInputAccessoryView",
                                            "limitNavigationsToAppBoundDomains"};
  // The default of true means a missing key fails as well as a true one: each of these keys must
  // be present and explicitly false.
  for (const auto& key : false_keys) EXPECT_EQ(w.raw.value(key, json(true)), false) << key;
  // Every key in the raw window object must appear in one of the two lists, so adding any key to
  // the window config makes this test fail until the lists are updated.
  for (const auto& [key, value] : w.raw.items())
    EXPECT_TRUE(set_keys.count(key) || false_keys.count(key)) << key << " is set";
  // The raw object keeps the style names as strings, while the typed field above holds the enum
  // value.
  EXPECT_EQ(w.raw.at("scrollBarStyle"), "default");
  EXPECT_EQ(w.raw.at("titleBarStyle"), "Visible");
}

TEST(Context, PackageInformation) {
  fw::Context ctx = run_inner({});
  EXPECT_EQ(ctx.package.name, "Velmora");
  EXPECT_EQ(ctx.package.version, "1.0.0");
  EXPECT_EQ(ctx.package.major, 1u);
  EXPECT_EQ(ctx.package.minor, 0u);
  EXPECT_EQ(ctx.package.patch, 0u);
  // An empty authors string, not an error, is expected when the package lists no authors.
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_EQ(ctx.package.description, "Velmora desktop and mobile shell");
  EXPECT_EQ(ctx.package.program_name, "velmora");
}

TEST(Context, PluginSettings) {
  fw::Context ctx = run_inner({});
  // Exactly two plugins are configured; at() throws if either name is missing.
  ASSERT_EQ(ctx.plugins.size(), 2u);
  const json& deep = ctx.plugins.at("deep-link");
  EXPECT_EQ(deep["desktop"], (json{{"schemes", {"velmora"}}}));
  EXPECT_EQ(deep["mobile"], json::parse(R"([
      {"appLink": true, "host": "app.velmora.example", "scheme": ["https"]},
      {"appLink": false, "scheme": ["velmora"]}])"));

  const json& up = ctx.plugins.at("updater");
  // The endpoint is derived from the frontend origin, so changing the origin also moves the update
  // manifest.
  EXPECT_EQ(up["endpoints"], json::array({ctx.frontend_origin + "app/latest.json"}));
  EXPECT_EQ(up["windows"], (json{{"installMode", "passive"}}));
  // These options must be absent, not merely false.
  for (auto key : {"dangerousInsecureTransportProtocol", "dangerousAcceptInvalidCerts",
                   "dangerousAcceptInvalidHostnames", "requireSignedVersion", "allowDowngrades"})
    EXPECT_FALSE(up.contains(key)) << key;
  // A minisign public-key file: a comment line, then "Ed" + key id + key in Base64.
  std::string pubkey = up["pubkey"].get<std::string>();
  // 152 Base64 characters decode to at most 114 bytes of key-file text.
  EXPECT_EQ(pubkey.size(), 152u);
  auto file = fw::base64::decode(pubkey);
  ASSERT_TRUE(file);
  std::string text(file->begin(), file->end());
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // rfind with a start position of 0 only matches at the beginning, so it works as a starts-with
  // check.
  EXPECT_EQ(text.rfind("untrusted comment: ", 0), 0u);
  std::string key_line = text.substr(nl + 1);
  ASSERT_FALSE(key_line.empty());
  // Only one trailing newline is stripped before the key line is decoded as Base64 in its own
  // right.
  if (key_line.back() == '\n') key_line.pop_back();
  auto key = fw::base64::decode(key_line);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
}

TEST(Context, IconsAndTheDefaultWindowIcon) {
  fw::Context ctx = run_inner({});
  EXPECT_EQ(ctx.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                 "icons/128x128@2x.png", "icons/icon.icns",
                                                 "icons/icon.ico"}));
  struct Expect {
    std::string_view magic;  // the first four bytes
    unsigned size;           // PNG width and height
  };
  const std::map<std::string, Expect> kinds = {
      {"icons/32x32.png", {"\x89PNG", 32}},
      {"icons/128x128.png", {"\x89PNG", 128}},
      {"icons/128x128@2x.png", {"\x89PNG", 256}},
      {"icons/icon.icns", {"icns", 0}},
      {"icons/icon.ico", {std::string_view("\0\0\1\0", 4), 0}},
  };
  for (const auto& name : ctx.icons) {
    std::string data = read_file(source_dir() / name);
    ASSERT_GT(data.size(), 24u) << name;
    const Expect& e = kinds.at(name);
    EXPECT_EQ(std::string_view(data).substr(0, 4), e.magic) << name;
    if (e.size) {
      auto be32 = [&](std::size_t at) {
        return unsigned((unsigned char)data[at]) << 24 |
               unsigned((unsigned char)data[at + 1]) << 16 |
               unsigned((unsigned char)data[at + 2]) << 8 | unsigned((unsigned char)data[at + 3]);
      };
      // In a PNG, the IHDR chunk's width and height are big-endian 32-bit values at offsets 16 and
      // 20, after the 8-byte signature and the chunk's length and type. Byte 25 is the colour
      // type, and 6 means RGBA. The @2x icon is 128 × 2 = 256 pixels on each side.
      EXPECT_EQ(be32(16), e.size) << name;
      EXPECT_EQ(be32(20), e.size) << name;
      EXPECT_EQ(data[25], 6) << name << " is RGBA";
    }
  }

  const fw::Icon& icon = ctx.default_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes of RGBA gives 4096 bytes; alpha is the fourth byte of each pixel.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  std::size_t transparent = 0;
  for (unsigned y = 0; y < 32; ++y)
    for (unsigned x = 0; x < 32; ++x) {
      std::uint8_t alpha = icon.rgba[(y * 32 + x) * 4 + 3];
      bool corner = (x == 0 || x == 31) && (y == 0 || y == 31);
      if (corner) {
        EXPECT_EQ(alpha, 0) << x << "," << y;
      }
      if (alpha == 0) ++transparent;
      EXPECT_TRUE(alpha == 0 || alpha == 255);
    }
  // With the four corners forced transparent and alpha restricted to 0 or 255, at most 16 clear
  // pixels keeps the transparency to a few pixels around each corner.
  EXPECT_LE(transparent, 16u);  // only around the corners
}

// A constant that does not parse is a broken assumption.
TEST(Context, BadConstantsPanic) {
  struct Row {
    const char* what;
    void (*spoil)(ContextSources&);
    const char* detail;
  };
  // Each row makes one edit to an embedded source text and names a fragment of the expected panic
  // message. The replace lengths match the searched text: "localhost:5173" is 14 characters, and
  // 99999 is above the highest port, 65535. The origin edit replaces the 28 characters of the URL
  // but keeps the closing quote, which leaves a bare host with no scheme. If a searched text is
  // absent, find returns npos and replace throws std::out_of_range, which the catch below does not
  // take.
  const Row rows[] = {
      {"dev URL port",
       [](ContextSources& s) {
         s.app.replace(s.app.find("localhost:5173"), 14, "localhost:99999");
       },
       "invalid port number"},
      {"frontend origin",
       [](ContextSources& s) {
         s.app.replace(s.app.find("https://app.velmora.example/\""), 28, "app.velmora.example");
       },
       "relative URL without a base"},
      {"package version",
       [](ContextSources& s) { s.package.replace(s.package.find("1.0.0"), 5, "1.0"); },
       "unexpected end of input while parsing patch version number"},
      {"remote pattern",
       [](ContextSources& s) {
         s.capabilities.replace(s.capabilities.find("example/*"), 9, "example/:id");
       },
       "unsupported URL pattern `https://app.velmora.example/:id`"},
      {"window glob",
       [](ContextSources& s) {
         s.capabilities.replace(s.capabilities.find("popup-*"), 7, "[popup]");
       },
       "unsupported glob pattern `[popup]`"},
      {"manifest JSON", [](ContextSources& s) { s.manifests[0] += "}"; }, "parse error"},
  };
  // The current panic hook is saved and replaced with a no-op so the expected panics print
  // nothing. The saved hook is restored at the end; the loop only records non-fatal failures, so
  // the restore always runs.
  auto quiet = fw::take_hook();
  fw::set_hook([](const fw::PanicInfo&) {});
  for (const auto& row : rows) {
    ContextSources s = embedded_sources();
    row.spoil(s);
    try {
      build_context(s, {});
      ADD_FAILURE() << row.what << ": no panic";
    } catch (const fw::Panic& p) {
      // A panic from a failed unwrap begins with this fixed prefix, and the row's detail must
      // appear somewhere after it.
      EXPECT_EQ(p.message().rfind("called `Result::unwrap()` on an `Err` value: ", 0), 0u)
          << p.message();
      EXPECT_NE(p.message().find(row.detail), std::string::npos) << p.message();
    }
  }
  ContextSources s = embedded_sources();
  // Dropping the last byte of the icon data must also panic; only the exception type is checked.
  s.icon.pop_back();
  EXPECT_THROW(build_context(s, {}), fw::Panic);
  fw::set_hook(quiet);
}

TEST(Context, SemanticVersions) {
  struct Row {
    const char* text;
    bool ok;
    unsigned major, minor, patch;
  };
  // A bare major or a major.minor pair, leading zeros, an empty pre-release part, a fourth number
  // and empty text are all rejected. Pre-release and build suffixes are accepted and leave the
  // three numbers unchanged.
  const Row rows[] = {
      {"1.0.0", true, 1, 0, 0},   {"10.20.30", true, 10, 20, 30}, {"1.2.3-rc.1+b5", true, 1, 2, 3},
      {"1.0", false, 0, 0, 0},    {"1", false, 0, 0, 0},          {"01.0.0", false, 0, 0, 0},
      {"1.0.0-", false, 0, 0, 0}, {"a.b.c", false, 0, 0, 0},      {"1.0.0.0", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& row : rows) {
    auto v = parse_semver(row.text);
    EXPECT_EQ(v.ok(), row.ok) << row.text;
    if (v && row.ok) {
      EXPECT_EQ(v->major, row.major);
      EXPECT_EQ(v->minor, row.minor);
      EXPECT_EQ(v->patch, row.patch);
    }
  }
}

}  // namespace
}  // namespace velmora
