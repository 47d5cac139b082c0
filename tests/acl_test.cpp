// The grant table built from config/, the permission check, the URL pattern
// and glob engines, the opener's scope and the framework's road of a call.
#include <gtest/gtest.h>

#include <set>

#include "framework/ipc/acl.hpp"
#include "framework/ipc/args.hpp"
#include "framework/ipc/caller.hpp"
#include "framework/ipc/pattern.hpp"
#include "framework/ipc/route.hpp"
#include "framework/runtime/panic.hpp"
#include "src/context.hpp"
#include "support/recorder.hpp"
#include "support/test_app.hpp"

namespace velmora {
namespace {

using fw::CallerOrigin;
using fw::GrantTable;
using fw::InvokeRequest;
using testing::Recorder;

constexpr const char* kFrontendPage = "https://app.velmora.example/index.html";
constexpr const char* kOtherPage = "https://other.example/index.html";
constexpr const char* kDevPage = "http://localhost:5173/";

fw::Context make_context(bool dev) {
  ContextSources s = embedded_sources();
  s.dev = dev;
  return build_context(s, {});
}

const fw::Context& release_context() {
  static const fw::Context ctx = make_context(false);
  return ctx;
}
const fw::Context& dev_context() {
  static const fw::Context ctx = make_context(true);
  return ctx;
}
const GrantTable& table() { return *release_context().grants; }

InvokeRequest call(std::string command, std::string window, std::string url) {
  InvokeRequest r;
  r.command = std::move(command);
  r.window_label = std::move(window);
  r.webview_label = r.window_label;
  r.url = std::move(url);
  r.responder = std::make_shared<Recorder>();
  return r;
}

// Runs the check; "pass" or the refusal text.
std::string check(const fw::Context& ctx, const std::string& command, const std::string& window,
                  const std::string& url) {
  fw::PermissionCheck pc(ctx);
  InvokeRequest r = call(command, window, url);
  if (pc.check(r)) return "pass";
  auto answers = static_cast<Recorder&>(*r.responder).taken();
  return answers.size() == 1 ? answers[0] : "answered " + std::to_string(answers.size()) + " times";
}

std::string refusal(const std::string& command) {
  return "err:Command " + command + " not allowed by ACL";
}

// ---- the table's shape ----

TEST(GrantTableShape, ManifestCountsAndDefaultSets) {
  struct Row {
    const char* name;
    std::size_t permissions;
    std::optional<std::size_t> defaults;
  };
  const Row rows[] = {
      {"__app-acl__", 26, std::nullopt},
      {"core", 0, 9},
      {"core:app", 32, 8},
      {"core:event", 8, 4},
      {"core:image", 10, 5},
      {"core:menu", 44, 22},
      {"core:path", 16, 8},
      {"core:resources", 2, 1},
      {"core:tray", 24, 12},
      {"core:webview", 36, 4},
      {"core:window", 158, 28},
      {"deep-link", 8, 1},
      {"log", 2, 1},
      {"notification", 34, 17},
      {"opener", 7, 3},
      {"os", 16, 7},
      {"process", 4, 2},
      {"updater", 8, 4},
      {"window-state", 6, 3},
  };
  const auto& t = table();
  EXPECT_EQ(t.manifests.size(), 19u);
  std::size_t total = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto it = t.manifests.find(row.name);
    ASSERT_NE(it, t.manifests.end());
    const auto& m = it->second;
    EXPECT_EQ(m.permissions.size(), row.permissions);
    total += m.permissions.size();
    ASSERT_EQ(m.default_set.has_value(), row.defaults.has_value());
    if (row.defaults) {
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
      EXPECT_EQ(m.default_set->members.size(), *row.defaults);
    }
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
  }
  EXPECT_EQ(total, 441u);
  EXPECT_EQ(t.allowed.size(), 131u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_TRUE(t.has_app_manifest);

  const auto& core = t.manifests.at("core").default_set->members;
  EXPECT_EQ(core, (std::vector<std::string>{
                      "core:path:default", "core:event:default", "core:window:default",
                      "core:webview:default", "core:app:default", "core:image:default",
                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(t.manifests.at("opener").default_set->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir",
                                      "allow-default-urls"}));
}

// Every permission is "allow-"/"deny-" plus one command with hyphens, apart
// from the opener's URL scope.
TEST(GrantTableShape, PermissionsFollowTheNamingPattern) {
  for (const auto& [name, m] : table().manifests) {
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(name + " " + id);
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description || p.platforms || p.version);
      if (id == "allow-default-urls") {
        EXPECT_TRUE(p.allow_commands.empty() && p.deny_commands.empty());
        ASSERT_TRUE(p.scope_allow.has_value());
        EXPECT_EQ(p.scope_allow->size(), 4u);
        continue;
      }
      const bool allow = id.rfind("allow-", 0) == 0;
      const auto& cmds = allow ? p.allow_commands : p.deny_commands;
      ASSERT_EQ(cmds.size(), 1u);
      EXPECT_TRUE((allow ? p.deny_commands : p.allow_commands).empty());
      std::string hyphened = cmds[0];
      std::replace(hyphened.begin(), hyphened.end(), '_', '-');
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + hyphened);
      EXPECT_FALSE(p.scope_allow || p.scope_deny);
    }
  }
}

TEST(GrantTableShape, EveryCommandHasLocalThenRemoteEntriesForMain) {
  for (const auto& [command, entries] : table().allowed) {
    SCOPED_TRACE(command);
    std::size_t expected = 2;
    if (command == "plugin:window|close" || command == "plugin:window|internal_toggle_maximize")
      expected = 4;
    ASSERT_EQ(entries.size(), expected);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      EXPECT_EQ(e.context.is_local(), i % 2 == 0);
      if (!e.context.is_local()) {
        EXPECT_EQ(e.context.remote->source, "https://app.velmora.example/*");
      }
      ASSERT_EQ(e.window_globs.size(), 1u);
      EXPECT_TRUE(e.webview_globs.empty());
      EXPECT_FALSE(e.scope_id.has_value());
      const bool popup_pair = command == "plugin:window|close" && i >= 2;
      EXPECT_EQ(e.window_globs[0].source(), popup_pair ? "popup-*" : "main");
    }
  }
}

TEST(GrantTableShape, OpenerGlobalScope) {
  const auto& t = table();
  ASSERT_EQ(t.global_scopes.size(), 1u);
  const fw::ScopeLists* s = t.global_scope("opener");
  ASSERT_NE(s, nullptr);
  std::vector<std::string> urls;
  for (const auto& item : s->allow) {
    ASSERT_NE(item.map(), nullptr);
    ASSERT_EQ(item.map()->size(), 1u);
    urls.push_back(*item.map()->at("url").string());
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(s->deny.empty());
}

// ---- the check, command by command ----

const std::vector<std::string> kAppCommands = {"fox_close",
                                               "fox_connect",
                                               "fox_send",
                                               "native_inference_request",
                                               "native_inference_transport",
                                               "request_notification_permission",
                                               "secret_forget",
                                               "secret_load",
                                               "secret_save",
                                               "set_window_buttons_hidden",
                                               "take_native_panic"};

// What the page may never call: the lists of ungranted commands per manifest.
std::vector<std::string> refused_commands() {
  std::vector<std::string> out = {"nn_echo",
                                  "native_inference_endpoint",
                                  "plugin:log|log",
                                  "plugin:process|exit",
                                  "plugin:opener|open_path",
                                  "plugin:opener|reveal_item_in_dir",
                                  "plugin:deep-link|is_registered",
                                  "plugin:deep-link|register",
                                  "plugin:deep-link|unregister",
                                  "plugin:window-state|filename",
                                  "plugin:window-state|restore_state",
                                  "plugin:window-state|save_window_state"};
  for (auto c :
       {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"})
    out.push_back(std::string("plugin:os|") + c);
  for (auto c :
       {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
        "remove_data_store", "set_app_theme", "set_dock_visibility"})
    out.push_back(std::string("plugin:app|") + c);
  for (auto c : {"clear_all_browsing_data", "create_webview", "create_webview_window", "print",
                 "reparent", "set_webview_auto_resize", "set_webview_background_color",
                 "set_webview_focus", "set_webview_position", "set_webview_size",
                 "set_webview_zoom", "webview_close", "webview_hide", "webview_show"})
    out.push_back(std::string("plugin:webview|") + c);
  for (auto c : {"center",
                 "create",
                 "destroy",
                 "hide",
                 "maximize",
                 "request_user_attention",
                 "set_always_on_bottom",
                 "set_always_on_top",
                 "set_background_color",
                 "set_badge_count",
                 "set_badge_label",
                 "set_closable",
                 "set_content_protected",
                 "set_cursor_grab",
                 "set_cursor_icon",
                 "set_cursor_position",
                 "set_cursor_visible",
                 "set_decorations",
                 "set_effects",
                 "set_enabled",
                 "set_focus",
                 "set_focusable",
                 "set_fullscreen",
                 "set_fullscreen_on_monitor",
                 "set_icon",
                 "set_ignore_cursor_events",
                 "set_max_size",
                 "set_maximizable",
                 "set_min_size",
                 "set_minimizable",
                 "set_overlay_icon",
                 "set_position",
                 "set_progress_bar",
                 "set_resizable",
                 "set_shadow",
                 "set_simple_fullscreen",
                 "set_size",
                 "set_size_constraints",
                 "set_skip_taskbar",
                 "set_theme",
                 "set_title",
                 "set_title_bar_style",
                 "set_visible_on_all_workspaces",
                 "show",
                 "start_resize_dragging",
                 "unmaximize",
                 "unminimize"})
    out.push_back(std::string("plugin:window|") + c);
  return out;
}

TEST(PermissionCheck, RefusedListsCoverEveryUngrantedManifestCommand) {
  // Every command some manifest names is either in the table or in the refused lists.
  auto refused = refused_commands();
  std::set<std::string> refused_set(refused.begin(), refused.end());
  EXPECT_EQ(refused_set.size(), refused.size());
  std::size_t named = 0;
  for (const auto& [name, m] : table().manifests) {
    for (const auto& [id, p] : m.permissions) {
      for (const auto& c : p.allow_commands) {
        ++named;
        std::string full = name == "__app-acl__"         ? c
                           : name.rfind("core:", 0) == 0 ? "plugin:" + name.substr(5) + "|" + c
                                                         : "plugin:" + name + "|" + c;
        EXPECT_NE(table().allowed.count(full) + refused_set.count(full), 0u) << full;
        EXPECT_FALSE(table().allowed.count(full) && refused_set.count(full)) << full;
      }
    }
  }
  EXPECT_EQ(named, 131u + refused.size());
}

struct Caller {
  const char* name;
  const fw::Context& (*ctx)();
  const char* window;
  const char* url;
  enum { All, CloseOnly, Nothing } allows;
};

const Caller kCallers[] = {
    {"main, frontend page (local)", release_context, "main", kFrontendPage, Caller::All},
    {"main, local content", release_context, "main", "velmora://localhost/index.html", Caller::All},
    {"main, ipc scheme", release_context, "main", "ipc://localhost/", Caller::All},
    {"main, deep-link scheme on another host", release_context, "main", "velmora://evil.example/",
     Caller::Nothing},
    {"main, deep-link scheme without a host", dev_context, "main", "velmora:open", Caller::Nothing},
    {"main, frontend page in a dev build (remote)", dev_context, "main", kFrontendPage,
     Caller::All},
    {"main, frontend page with a query", dev_context, "main",
     "https://app.velmora.example/play?x=1#top", Caller::All},
    {"main, dev server in a dev build", dev_context, "main", kDevPage, Caller::All},
    {"main, other https origin", release_context, "main", kOtherPage, Caller::Nothing},
    {"main, frontend host on another port", release_context, "main",
     "https://app.velmora.example:8443/", Caller::Nothing},
    {"main, frontend host over http", release_context, "main", "http://app.velmora.example/",
     Caller::Nothing},
    {"main, dev server in a release build", release_context, "main", kDevPage, Caller::Nothing},
    {"main, unparsable URL", release_context, "main", "not a url", Caller::Nothing},
    {"main, bad port", release_context, "main", "https://app.velmora.example:99999/",
     Caller::Nothing},
    {"popup-0, local", release_context, "popup-0", kFrontendPage, Caller::CloseOnly},
    {"popup-12, remote", dev_context, "popup-12", kFrontendPage, Caller::CloseOnly},
    {"popup-, local", release_context, "popup-", kFrontendPage, Caller::CloseOnly},
    {"popup-0, other origin", release_context, "popup-0", kOtherPage, Caller::Nothing},
    {"Main", release_context, "Main", kFrontendPage, Caller::Nothing},
    {"main2", release_context, "main2", kFrontendPage, Caller::Nothing},
    {"popup (no hyphen)", release_context, "popup", kFrontendPage, Caller::Nothing},
};

TEST(PermissionCheck, EveryGrantedCommandFromEveryCaller) {
  for (const auto& caller : kCallers) {
    SCOPED_TRACE(caller.name);
    for (const auto& [command, entries] : table().allowed) {
      bool allowed = caller.allows == Caller::All ||
                     (caller.allows == Caller::CloseOnly && command == "plugin:window|close");
      EXPECT_EQ(check(caller.ctx(), command, caller.window, caller.url),
                allowed ? "pass" : refusal(command))
          << command;
    }
  }
}

TEST(PermissionCheck, RefusedCommandsFromEveryCaller) {
  auto refused = refused_commands();
  // Names no grant mentions: case variants, misspellings, unknown plugins.
  for (auto extra : {"Fox_connect", "FOX_CONNECT", "fox_connect ", "plugin:Window|close",
                     "plugin:window|Close", "plugin:window|close ", "plugin:fs|read_file",
                     "secret-load", "", "plugin:", "plugin:__velmora|other"})
    refused.push_back(extra);
  for (const auto& caller : kCallers) {
    SCOPED_TRACE(caller.name);
    for (const auto& command : refused)
      EXPECT_EQ(check(caller.ctx(), command, caller.window, caller.url), refusal(command))
          << command;
  }
}

TEST(PermissionCheck, ApplicationCommandsAreGrantedAndNoOthers) {
  for (const auto& c : kAppCommands) EXPECT_EQ(table().allowed.count(c), 1u) << c;
  std::size_t bare = 0;
  for (const auto& [command, e] : table().allowed)
    if (command.rfind("plugin:", 0) != 0) ++bare;
  EXPECT_EQ(bare, kAppCommands.size());
}

// The granted plugin commands, name by name: a renamed or regrouped permission
// in a manifest must not slip a different command into the table.
TEST(PermissionCheck, GrantedPluginCommandsByName) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
      {"app",
       {"bundle_type", "framework_version", "identifier", "name", "register_listener",
        "remove_listener", "supports_multiple_windows", "version"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"}},
      {"opener", {"open_url"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "close",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "start_dragging",
        "theme",
        "title",
        "toggle_maximize"}},
  };
  std::set<std::string> expected(kAppCommands.begin(), kAppCommands.end());
  for (const auto& [plugin, commands] : groups)
    for (const auto& c : commands) expected.insert("plugin:" + plugin + "|" + c);
  EXPECT_EQ(expected.size(), 131u);
  std::set<std::string> granted;
  for (const auto& [command, e] : table().allowed) granted.insert(command);
  EXPECT_EQ(granted, expected);
}

TEST(PermissionCheck, ChannelDataFetchNeedsNoGrant) {
  EXPECT_EQ(fw::kFetchChannelData, "plugin:__velmora|fetch_channel_data");
  EXPECT_EQ(table().allowed.count(fw::kFetchChannelData), 0u);
  for (const auto& caller : kCallers) {
    fw::PermissionCheck pc(caller.ctx());
    InvokeRequest r = call(std::string(fw::kFetchChannelData), caller.window, caller.url);
    EXPECT_TRUE(pc.check(r)) << caller.name;
    EXPECT_TRUE(r.grants.empty());
    EXPECT_TRUE(static_cast<Recorder&>(*r.responder).taken().empty());
  }
}

TEST(PermissionCheck, MatchingEntriesTravelWithTheRequest) {
  struct Row {
    const fw::Context& (*ctx)();
    const char* command;
    const char* window;
    const char* url;
    std::vector<bool> locals;  // the kinds of the carried entries, in order
  };
  const Row rows[] = {
      {release_context,
       "plugin:window|internal_toggle_maximize",
       "main",
       kFrontendPage,
       {true, true}},
      {dev_context,
       "plugin:window|internal_toggle_maximize",
       "main",
       kFrontendPage,
       {false, false}},
      {release_context, "plugin:window|close", "main", kFrontendPage, {true}},
      {release_context, "plugin:window|close", "popup-3", kFrontendPage, {true}},
      {dev_context, "plugin:window|close", "popup-3", kFrontendPage, {false}},
      {release_context, "fox_connect", "main", kFrontendPage, {true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.window);
    fw::PermissionCheck pc(row.ctx());
    InvokeRequest r = call(row.command, row.window, row.url);
    ASSERT_TRUE(pc.check(r));
    std::vector<bool> locals;
    const auto& entries = row.ctx().grants->allowed.find(row.command)->second;
    for (const auto* e : r.grants) {
      locals.push_back(e->context.is_local());
      // Pointers into the table itself, in table order.
      EXPECT_GE(e, &entries.front());
      EXPECT_LE(e, &entries.back());
    }
    EXPECT_EQ(locals, row.locals);
    for (std::size_t i = 1; i < r.grants.size(); ++i) EXPECT_LT(r.grants[i - 1], r.grants[i]);
  }
}

TEST(PermissionCheck, WebviewGlobsAlsoGrant) {
  auto manifests = table().manifests;
  auto caps = nlohmann::json::parse(R"({"capabilities": [
      {"identifier": "w", "webviews": ["pane-?"], "local": true, "permissions": ["allow-fox-send"]}]})");
  auto t = GrantTable::resolve(std::move(manifests), caps);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->resolve_call("fox_send", "any", "pane-1", CallerOrigin::local()).size(), 1u);
  EXPECT_EQ(t->resolve_call("fox_send", "any", "pane-12", CallerOrigin::local()).size(), 0u);
  EXPECT_EQ(t->resolve_call("fox_send", "pane-1", "x", CallerOrigin::remote(std::nullopt)).size(),
            0u);
}

TEST(PermissionCheck, DeniedEntriesWinOverGrants) {
  auto caps = nlohmann::json::parse(R"({"capabilities": [
      {"identifier": "a", "windows": ["*"], "local": true, "permissions": ["allow-fox-send"]},
      {"identifier": "b", "windows": ["nobody"], "local": true, "permissions": ["deny-fox-send"]}]})");
  auto t = GrantTable::resolve(table().manifests, caps);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->denied.size(), 1u);
  // A matching denial refuses whatever the window.
  EXPECT_TRUE(t->resolve_call("fox_send", "main", "main", CallerOrigin::local()).empty());
}

TEST(PermissionCheck, UnknownPermissionsAndBadPatternsFailToResolve) {
  for (auto caps : {
           R"({"capabilities": [{"windows": ["main"], "permissions": ["allow-nothing"]}]})",
           R"({"capabilities": [{"windows": ["main"], "permissions": ["nope:default"]}]})",
           R"({"capabilities": [{"windows": ["[main]"], "permissions": ["allow-fox-send"]}]})",
           R"({"capabilities": [{"windows": ["main"], "remote": {"urls": ["https://x/:id"]},
               "permissions": ["allow-fox-send"]}]})",
       }) {
    EXPECT_FALSE(GrantTable::resolve(table().manifests, nlohmann::json::parse(caps))) << caps;
  }
}

// ---- the road: check, plugin, dispatcher, not found ----

struct RecordingPlugin : fw::Plugin {
  std::string name() const override { return "window"; }
  bool invoke(fw::AppHandle&, const std::string& command, InvokeRequest& request) override {
    seen.push_back(command);
    if (command != "close") return false;
    request.responder->resolve(nullptr);
    return true;
  }
  std::vector<std::string> seen;
};

TEST(Router, CheckThenPluginOrHandlerThenNotFound) {
  testing::TestApp app(std::filesystem::temp_directory_path());
  app.mutable_context() = make_context(false);
  auto plugin = std::make_shared<RecordingPlugin>();
  app.add_plugin(plugin);
  std::vector<std::string> handled;
  fw::Router router(app, [&](InvokeRequest& r) {
    handled.push_back(r.command);
    if (r.command != "secret_load") return false;
    r.responder->resolve("from handler");
    return true;
  });
  struct Row {
    const char* command;
    const char* window;
    const char* answer;
  };
  const Row rows[] = {
      {"plugin:window|close", "popup-1", "ok:null"},
      {"plugin:window|minimize", "popup-1",
       "err:Command plugin:window|minimize not allowed by ACL"},
      {"plugin:window|minimize", "main", "err:Command plugin:window|minimize not found"},
      {"plugin:updater|check", "main", "err:Command plugin:updater|check not found"},
      {"secret_load", "main", "ok:\"from handler\""},
      {"secret_save", "main", "err:Command secret_save not found"},
      {"nn_echo", "main", "err:Command nn_echo not allowed by ACL"},
      {"plugin:__velmora|fetch_channel_data", "popup-1",
       "err:Command plugin:__velmora|fetch_channel_data not found"},
  };
  for (const auto& row : rows) {
    InvokeRequest r = call(row.command, row.window, kFrontendPage);
    router.handle(r);
    auto answers = static_cast<Recorder&>(*r.responder).taken();
    ASSERT_EQ(answers.size(), 1u) << row.command;
    EXPECT_EQ(answers[0], row.answer) << row.command << " from " << row.window;
  }
  EXPECT_EQ(plugin->seen, (std::vector<std::string>{"close", "minimize"}));
  EXPECT_EQ(handled, (std::vector<std::string>{"secret_load", "secret_save"}));
}

// The two steps a bridge takes apart: admit on the request line alone, then
// dispatch once the arguments are read, which does not check again.
TEST(Router, AdmitChecksAloneAndDispatchDoesNotCheckAgain) {
  testing::TestApp app(std::filesystem::temp_directory_path());
  app.mutable_context() = make_context(false);
  std::vector<std::string> handled;
  fw::Router router(app, [&](InvokeRequest& r) {
    handled.push_back(r.command);
    r.responder->resolve(nullptr);
    return true;
  });
  struct Row {
    const char* command;
    const char* window;
    bool admitted;
    std::size_t grants;
  };
  const Row rows[] = {
      {"take_native_panic", "main", true, 1},
      {"take_native_panic", "popup-0", false, 0},
      {"nn_echo", "main", false, 0},
      {"plugin:window|internal_toggle_maximize", "main", true, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " from " + row.window);
    InvokeRequest r = call(row.command, row.window, kFrontendPage);
    EXPECT_EQ(router.admit(r), row.admitted);
    EXPECT_EQ(r.grants.size(), row.grants);
    auto answers = static_cast<Recorder&>(*r.responder).taken();
    if (row.admitted) {
      EXPECT_TRUE(answers.empty());
    } else {
      EXPECT_EQ(answers, std::vector<std::string>{refusal(row.command)});
    }
  }
  EXPECT_TRUE(handled.empty());

  // Dispatch takes the call on its road as it is: the check is admit's.
  InvokeRequest unchecked = call("nn_echo", "popup-0", kOtherPage);
  router.dispatch(unchecked);
  EXPECT_EQ(static_cast<Recorder&>(*unchecked.responder).taken(),
            std::vector<std::string>{"ok:null"});
  EXPECT_EQ(handled, std::vector<std::string>{"nn_echo"});
}

// ---- opener scope ----

TEST(OpenerScope, DefaultUrlsWithoutAProgram) {
  const fw::ScopeLists* scope = table().global_scope("opener");
  struct Row {
    const char* url;
    std::optional<std::string> with;
    const char* error;  // null: allowed
  };
  const Row rows[] = {
      {"https://example.com/a?b", std::nullopt, nullptr},
      {"http://example.com", std::nullopt, nullptr},
      {"mailto:someone@example.com", std::nullopt, nullptr},
      {"tel:+123", std::nullopt, nullptr},
      {"ftp://example.com/file", std::nullopt, "Not allowed to open url ftp://example.com/file"},
      {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
      {"HTTPS://example.com", std::nullopt, "Not allowed to open url HTTPS://example.com"},
      {"https://example.com", std::string("firefox"),
       "Not allowed to open url https://example.com with firefox"},
      {"ftp://x", std::string("sh"), "Not allowed to open url ftp://x with sh"},
  };
  for (const auto& row : rows) {
    fw::Status s = fw::check_open_url(scope, row.url, row.with);
    if (!row.error) {
      EXPECT_TRUE(s) << row.url;
    } else {
      ASSERT_FALSE(s) << row.url;
      EXPECT_EQ(s.error().message(), row.error);
    }
  }
  fw::ScopeLists with_deny = *scope;
  with_deny.deny.push_back(fw::ScopeItem::from_json({{"url", "https://blocked.example/*"}}));
  EXPECT_FALSE(fw::check_open_url(&with_deny, "https://blocked.example/x", std::nullopt));
  EXPECT_TRUE(fw::check_open_url(&with_deny, "https://fine.example/x", std::nullopt));
  EXPECT_FALSE(fw::check_open_url(nullptr, "https://fine.example/x", std::nullopt));
}

// ---- globs, URLs and URL patterns ----

TEST(Glob, WholeLabelCaseSensitive) {
  struct Row {
    const char* glob;
    const char* text;
    bool match;
  };
  const Row rows[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"popup-*", "popup-", true},
      {"popup-*", "popup-7", true},
      {"popup-*", "popup", false},
      {"popup-*", "Popup-1", false},
      {"*", "", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"?", "x", true},
      {"?", "", false},
      {"p?p", "pop", true},
      {"*-?", "popup-1", true},
      {"*-?", "popup-12", false},
      {"**", "anything", true},
  };
  for (const auto& row : rows) {
    auto g = fw::Glob::compile(row.glob);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->matches(row.text), row.match) << row.glob << " ~ " << row.text;
  }
  EXPECT_FALSE(fw::Glob::compile("[ab]"));
  auto literal_q = fw::Glob::compile("a?", false);
  ASSERT_TRUE(literal_q);
  EXPECT_TRUE(literal_q->matches("a?"));
  EXPECT_FALSE(literal_q->matches("ab"));
}

TEST(Url, ParseAndNormalise) {
  struct Row {
    const char* text;
    const char* normal;  // null: fails to parse
  };
  const Row rows[] = {
      {"https://App.Velmora.Example/", "https://app.velmora.example/"},
      {"HTTPS://app.velmora.example", "https://app.velmora.example/"},
      {"https://app.velmora.example:443/x", "https://app.velmora.example/x"},
      {"http://localhost:5173", "http://localhost:5173/"},
      {"http://localhost:05173/", "http://localhost:5173/"},
      {"https://u:p@host/a/./b/../c?q#f", "https://u:p@host/a/c?q#f"},
      {"https://host\\a", "https://host/a"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"velmora://localhost/index.html", "velmora://localhost/index.html"},
      {"mailto:a@b", "mailto:a@b"},
      {"ipc://localhost/fox_send", "ipc://localhost/fox_send"},
      {"https://host:65536/", nullptr},
      {"https://host:12a/", nullptr},
      {"https:///path", nullptr},
      {"https:host", nullptr},
      {"https://ho st/", nullptr},
      {"https://host/\n", nullptr},
      {"https://h<o/", nullptr},
      {"/relative", nullptr},
      {"1http://x/", nullptr},
      {"", nullptr},
      {"http://[::1/", nullptr},
  };
  for (const auto& row : rows) {
    auto u = fw::Url::parse(row.text);
    if (!row.normal) {
      EXPECT_FALSE(u) << row.text;
      continue;
    }
    ASSERT_TRUE(u) << row.text << ": " << u.error().message();
    EXPECT_EQ(u->to_string(), row.normal);
  }
}

// The in-place split agrees with the full parse: the same parts, the same
// failures; only URLs that need normalising are left to the full parse.
TEST(Url, InPlaceSplitAgreesWithTheFullParse) {
  struct Row {
    const char* text;
    bool in_place;
  };
  const Row rows[] = {
      {"https://app.velmora.example/play?x=1#top", true},
      {"https://app.velmora.example", true},
      {"https://app.velmora.example:0443/x", true},
      {"http://localhost:05173/", true},
      {"http://localhost:0/", true},
      {"https://u:p@host/a/.well-known/%2Fx", true},
      {"http://[::1]:8080/", true},
      {"velmora://localhost/index.html", true},
      {"mailto:a@b", true},
      {"custom:/Path/./x", true},
      {"https://host/Upper/Path?Q#F", true},
      {"https://longer.host.example.org/a/b/c/d/e/f?query=with+more#and-a-fragment", true},
      {"https://someone:secret@app.velmora.example/", true},
      {"https://app.velmora.example.ORG/x", false},
      {"HTTPS://app.velmora.example/", false},
      {"https://App.Velmora.Example/", false},
      {"https://host\\a", false},
      {"https://host/a/./b", false},
      {"https://host/a/%2e%2e/b", false},
      {"https://host/..", false},
      {"https://host:65536/", false},
      {"https://ho st/", false},
      {"https://h<o/", false},
      {"https://h%o/", false},
      {"https://a-rather-long-host^name.example/", false},
      {"https://very.long.host.example/with/a/path\x7f", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto full = fw::Url::parse(row.text);
    auto view = fw::UrlView::parse(row.text);
    ASSERT_EQ(bool(full), bool(view));
    if (!full) continue;
    ASSERT_EQ(view->has_value(), row.in_place);
    if (!row.in_place) continue;
    const fw::UrlView& v = **view;
    const fw::UrlView f(*full);
    EXPECT_EQ(v.scheme, f.scheme);
    EXPECT_EQ(v.username, f.username);
    EXPECT_EQ(v.password, f.password);
    EXPECT_EQ(v.has_authority, f.has_authority);
    EXPECT_EQ(v.host, f.host);
    EXPECT_EQ(v.port, f.port);
    EXPECT_EQ(v.path, f.path);
    EXPECT_EQ(v.query, f.query);
    EXPECT_EQ(v.fragment, f.fragment);
  }
}

// Pages whose URL needs normalising are classified like their normal form.
TEST(PermissionCheck, UnnormalisedPageUrlsClassifyAsTheirNormalForm) {
  for (const char* url :
       {"HTTPS://App.Velmora.Example/index.html", "https://app.velmora.example/a/../index.html",
        "https://app.velmora.example\\index.html"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(check(release_context(), "fox_connect", "main", url), "pass");
    EXPECT_EQ(check(dev_context(), "fox_connect", "main", url), "pass");
  }
  EXPECT_EQ(check(release_context(), "fox_connect", "main", "HTTPS://Other.Example/"),
            refusal("fox_connect"));
}

// The application's own origins: the application URL's and those its remote
// grants name; any other, and look-alikes of these, are foreign.
TEST(ApplicationOrigin, TheAppUrlAndGrantedOriginsOnly) {
  struct Row {
    const char* origin;
    bool release, dev;
  };
  const Row rows[] = {
      {"https://app.velmora.example", true, true},
      {"HTTPS://App.Velmora.Example", true, true},
      {"https://app.velmora.example:443", true, true},
      {"http://localhost:5173", false, true},
      {"velmora://localhost", true, true},
      {"http://app.velmora.example", false, false},
      {"https://app.velmora.example:8443", false, false},
      {"https://evil.app.velmora.example", false, false},
      {"https://app.velmora.example.evil", false, false},
      {"http://127.0.0.1:5173", false, false},
      {"http://localhost:5174", false, false},
      {"https://other.example", false, false},
      {"", false, false},
      {"null", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin);
    for (const auto* ctx : {&release_context(), &dev_context()}) {
      fw::OriginClassifier classifier(ctx->app_url());
      EXPECT_EQ(fw::is_application_origin(ctx->grants.get(), classifier, row.origin),
                ctx->dev ? row.dev : row.release)
          << (ctx->dev ? "dev" : "release");
    }
  }
  // Without a grant table only the application URL counts.
  fw::OriginClassifier dev(kDevPage);
  EXPECT_TRUE(fw::is_application_origin(nullptr, dev, "http://localhost:5173"));
  EXPECT_FALSE(fw::is_application_origin(nullptr, dev, "https://app.velmora.example"));
}

TEST(UrlPattern, FrontendOriginPattern) {
  auto p = fw::UrlPattern::compile("https://app.velmora.example/*");
  ASSERT_TRUE(p);
  struct Row {
    const char* url;
    bool match;
  };
  const Row rows[] = {
      {"https://app.velmora.example/", true},
      {"https://app.velmora.example", true},
      {"https://APP.velmora.example/deep/path?q=1#frag", true},
      {"https://app.velmora.example:443/x", true},
      {"https://user:pw@app.velmora.example/x", true},
      {"https://app.velmora.example:444/x", false},
      {"http://app.velmora.example/x", false},
      {"wss://app.velmora.example/x", false},
      {"https://evil.app.velmora.example/x", false},
      {"https://app.velmora.example.evil/x", false},
      {"https://other.example/https://app.velmora.example/", false},
  };
  for (const auto& row : rows) {
    auto u = fw::Url::parse(row.url);
    ASSERT_TRUE(u) << row.url;
    EXPECT_EQ(p->matches(*u), row.match) << row.url;
  }
}

TEST(UrlPattern, ComponentDefaultsAndRejections) {
  auto match = [](const char* pattern, const char* url) {
    auto p = fw::UrlPattern::compile(pattern);
    auto u = fw::Url::parse(url);
    return p && u && p->matches(*u);
  };
  EXPECT_TRUE(match("https://h", "https://h/any/path?x#y"));
  EXPECT_TRUE(match("https://h/", "https://h/any"));
  EXPECT_TRUE(match("https://h/app/*", "https://h/app/x"));
  EXPECT_FALSE(match("https://h/app/*", "https://h/other"));
  EXPECT_FALSE(match("https://h/app/*", "https://h/app/../other"));
  EXPECT_TRUE(match("https://*.h/*", "https://a.h/"));
  EXPECT_FALSE(match("https://*.h/*", "https://h/"));
  EXPECT_TRUE(match("https://h:8443/*", "https://h:8443/"));
  EXPECT_FALSE(match("https://h:8443/*", "https://h/"));
  EXPECT_TRUE(match("https://h:*/*", "https://h:1/"));
  EXPECT_TRUE(match("https://h/p?a=1", "https://h/p?a=1"));
  EXPECT_FALSE(match("https://h/p?a=1", "https://h/p?a=2"));
  for (auto bad : {"https://h/:id", "https://h/(.*)", "https://h/{a}?", "https://h/a+", "no-scheme",
                   "https:///x", "https://h:99999/", "https://h/\\*"})
    EXPECT_FALSE(fw::UrlPattern::compile(bad)) << bad;
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// ---- the calling document ----

TEST(Caller, OriginAndPageKeyTellThePageFromWhatItFrames) {
  using fw::CallerKind;
  const std::string key = "0123456789abcdef0123456789abcdef";
  struct Row {
    const char* page;
    const char* origin;  // null: no Origin header
    const char* key;     // null: no page-key header
    CallerKind kind;
  };
  const char* k = key.c_str();
  const Row rows[] = {
      {"http://localhost:5173/index.html", "http://localhost:5173", k, CallerKind::Page},
      {"https://app.velmora.example/play?x=1#top", "https://app.velmora.example", k,
       CallerKind::Page},
      {"https://app.velmora.example:443/", "https://app.velmora.example", k, CallerKind::Page},
      {"HTTPS://App.Velmora.Example/", "https://app.velmora.example", k, CallerKind::Page},
      {"http://[::1]:8080/", "http://[::1]:8080", k, CallerKind::Page},
      // A frame of another origin: host, port or scheme differ.
      {"http://localhost:5173/", "http://127.0.0.1:5173", k, CallerKind::Foreign},
      {"http://localhost:5173/", "http://localhost:5174", k, CallerKind::Foreign},
      {"https://app.velmora.example/", "http://app.velmora.example", k, CallerKind::Foreign},
      {"https://app.velmora.example/", "https://app.velmora.example.evil", k, CallerKind::Foreign},
      // Not what an engine writes for this page, so not this page.
      {"https://app.velmora.example/", "https://app.velmora.example:443", k, CallerKind::Foreign},
      {"https://app.velmora.example/", "https://app.velmora.example/", k, CallerKind::Foreign},
      {"https://app.velmora.example/", "HTTPS://APP.VELMORA.EXAMPLE", k, CallerKind::Foreign},
      // A sandboxed frame, and requests that carry no origin (images, forms).
      {"http://localhost:5173/", "null", k, CallerKind::Foreign},
      {"http://localhost:5173/", nullptr, k, CallerKind::Foreign},
      {"http://localhost:5173/", "", k, CallerKind::Foreign},
      // Pages with an opaque origin hold no caller at all.
      {"about:blank", "null", k, CallerKind::Foreign},
      {"data:text/html,x", "null", k, CallerKind::Foreign},
      {"", "null", k, CallerKind::Foreign},
      {"not a url", "not a url", k, CallerKind::Foreign},
      // The page's origin without its key: a worker, a frame's own fetch.
      {"http://localhost:5173/", "http://localhost:5173", nullptr, CallerKind::PageOrigin},
      {"http://localhost:5173/", "http://localhost:5173", "", CallerKind::PageOrigin},
      {"http://localhost:5173/", "http://localhost:5173", "0123456789abcdef",
       CallerKind::PageOrigin},
      {"http://localhost:5173/", "http://localhost:5173", "0123456789abcdef0123456789abcdeF",
       CallerKind::PageOrigin},
      {"http://localhost:5173/", "http://localhost:5173", "0123456789abcdef0123456789abcdef0",
       CallerKind::PageOrigin},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.page) + " <- " + (row.origin ? row.origin : "(none)"));
    std::optional<std::string> origin, given;
    if (row.origin) origin = row.origin;
    if (row.key) given = row.key;
    EXPECT_EQ(
        fw::classify_caller(row.page, origin ? &*origin : nullptr, given ? &*given : nullptr, key),
        row.kind);
  }
  // A web view without a key serves no call, whatever the call carries.
  const std::string origin = "http://localhost:5173", empty;
  EXPECT_EQ(fw::classify_caller("http://localhost:5173/", &origin, &empty, ""),
            CallerKind::PageOrigin);
}

TEST(Caller, PageKeysAreFreshHexadecimal) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string key = fw::new_page_key();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// ---- argument decoders ----

TEST(Arguments, NumbersListsAndOptionalTexts) {
  using nlohmann::json;
  auto req = [](json args) {
    InvokeRequest r;
    r.command = "plugin:x|cmd";
    r.args = std::move(args);
    return r;
  };
  auto text = [](const auto& result) -> std::string {
    return result ? "ok" : result.error().message();
  };
  const std::string bad = "invalid args `v` for command `cmd`: ";
  // Expected answers of arg_i32, arg_f64, arg_string_list and arg_opt_string;
  // an empty text is not checked.
  struct Row {
    json value;
    std::string i32, f64, list, opt;
  };
  const Row rows[] = {
      {2147483647, "ok", "ok", bad + "invalid type: integer `2147483647`, expected a sequence",
       bad + "invalid type: integer `2147483647`, expected a string"},
      {-2147483648LL, "ok", "ok", "", ""},
      {2147483648LL, bad + "invalid value: integer `2147483648`, expected i32", "ok", "", ""},
      {-2147483649LL, bad + "invalid value: integer `-2147483649`, expected i32", "ok", "", ""},
      {1.5, bad + "invalid type: floating point `1.5`, expected i32", "ok", "", ""},
      {"1", bad + "invalid type: string \"1\", expected i32",
       bad + "invalid type: string \"1\", expected f64", "", "ok"},
      {json::array({"a", "b"}), "", "", "ok", ""},
      {json::array({"a", 2}), "", "", bad + "invalid type: integer `2`, expected a string", ""},
      {nullptr, bad + "invalid type: null, expected i32", bad + "invalid type: null, expected f64",
       bad + "invalid type: null, expected a sequence", "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.dump());
    InvokeRequest r = req({{"v", row.value}});
    if (!row.i32.empty()) {
      EXPECT_EQ(text(fw::arg_i32(r, "v", "cmd")), row.i32);
    }
    if (!row.f64.empty()) {
      EXPECT_EQ(text(fw::arg_f64(r, "v", "cmd")), row.f64);
    }
    if (!row.list.empty()) {
      EXPECT_EQ(text(fw::arg_string_list(r, "v", "cmd")), row.list);
    }
    if (!row.opt.empty()) {
      EXPECT_EQ(text(fw::arg_opt_string(r, "v", "cmd")), row.opt);
    }
  }
  // Absent keys, arguments that are no object and raw calls give no optional
  // value; a required one is missing.
  std::vector<InvokeRequest> none;
  none.push_back(req(json::object()));
  none.push_back(req(nullptr));
  none.push_back(req(json::object()));
  none.back().raw = std::vector<std::uint8_t>{1};
  for (const auto& r : none) {
    auto opt = fw::arg_opt_string(r, "v", "cmd");
    ASSERT_TRUE(opt);
    EXPECT_FALSE(*opt);
    EXPECT_FALSE(fw::arg_i32(r, "v", "cmd"));
  }
  EXPECT_EQ(fw::arg_f64(req({{"v", -0.25}}), "v", "cmd").value(), -0.25);
  EXPECT_EQ(fw::arg_i32(req({{"v", -7}}), "v", "cmd").value(), -7);
  EXPECT_EQ(fw::arg_string_list(req({{"v", json::array({"a", "b"})}}), "v", "cmd").value(),
            (std::vector<std::string>{"a", "b"}));
}

// ---- failures while serving a call ----

struct ThrowingPlugin : fw::Plugin {
  std::string name() const override { return "window"; }
  bool invoke(fw::AppHandle&, const std::string& command, InvokeRequest& request) override {
    if (command == "title") {
      nlohmann::json j = "left";
      request.responder->resolve(j.get<double>());  // throws a type error
    } else if (command == "inner_size") {
      request.responder->resolve(std::vector<int>{}.at(3));
    } else if (command == "outer_size") {
      throw std::bad_alloc();
    } else if (command == "scale_factor") {
      fw::panic("a broken assumption");
    } else {
      return false;
    }
    return true;
  }
};

TEST(Router, LibraryExceptionsFailTheCallAndPanicsGoOn) {
  testing::TestApp app(std::filesystem::temp_directory_path());
  app.mutable_context() = make_context(false);
  app.add_plugin(std::make_shared<ThrowingPlugin>());
  fw::Router router(app, [](InvokeRequest&) { return false; });
  struct Row {
    const char* command;
    const char* answer_prefix;
  };
  const Row rows[] = {
      {"plugin:window|title", "err:command plugin:window|title failed: [json.exception.type_error"},
      {"plugin:window|inner_size", "err:command plugin:window|inner_size failed: "},
      {"plugin:window|outer_size", "err:command plugin:window|outer_size failed: std::bad_alloc"},
  };
  for (const auto& row : rows) {
    InvokeRequest r = call(row.command, "main", kFrontendPage);
    EXPECT_NO_THROW(router.handle(r)) << row.command;
    auto answers = static_cast<Recorder&>(*r.responder).taken();
    ASSERT_EQ(answers.size(), 1u) << row.command;
    EXPECT_EQ(answers[0].rfind(row.answer_prefix, 0), 0u) << answers[0];
  }
  // The call after them is served as usual.
  InvokeRequest refused = call("plugin:os|platform", "main", kFrontendPage);
  router.handle(refused);
  EXPECT_EQ(static_cast<Recorder&>(*refused.responder).taken(),
            std::vector<std::string>{refusal("plugin:os|platform")});

  // A deliberate panic keeps its way: the hook runs and the panic goes up.
  std::vector<std::string> hooked;
  fw::PanicHook previous = fw::take_hook();
  fw::set_hook([&](const fw::PanicInfo& info) { hooked.push_back(info.message); });
  InvokeRequest r = call("plugin:window|scale_factor", "main", kFrontendPage);
  EXPECT_THROW(router.handle(r), fw::Panic);
  fw::set_hook(std::move(previous));
  EXPECT_EQ(hooked, std::vector<std::string>{"a broken assumption"});
  EXPECT_TRUE(static_cast<Recorder&>(*r.responder).taken().empty());
}

}  // namespace
}  // namespace velmora
