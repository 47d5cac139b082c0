/*
 * Parses permission manifests, resolves capability declarations against them into a GrantTable
 * keyed by full command name, and applies that table to each call. resolve expands every
 * permission reference through named and default sets down to plain permissions. It files one
 * GrantEntry per command and context, carrying the capability's window and webview globs, and
 * collects scopes per plugin. At call time PermissionCheck classifies the page URL, asks the table
 * for the matching entries, leaves them in the request, and rejects the call when it is subject to
 * the ACL and none match. check_open_url applies a plugin's scope lists to a URL.
 */
#include "framework/ipc/acl.hpp"

#include <fmt/format.h>

#include "framework/app/config.hpp"

namespace velmora::fw {

using nlohmann::json;

// ---- ScopeItem ----

ScopeItem ScopeItem::from_json(const json& j) {
  // Starts as monostate; null and any kind the switch does not name stay that way.
  ScopeItem item;
  switch (j.type()) {
    case json::value_t::boolean:
      item.value = j.get<bool>();
      break;
    case json::value_t::number_integer:
      item.value = j.get<std::int64_t>();
      break;
    case json::value_t::number_unsigned:
      item.value = j.get<std::uint64_t>();
      break;
    case json::value_t::number_float:
      item.value = j.get<double>();
      break;
    case json::value_t::string:
      item.value = j.get<std::string>();
      break;
    case json::value_t::array: {
      List list;
      for (const auto& v : j) list.push_back(from_json(v));
      item.value = std::move(list);
      break;
    }
    case json::value_t::object: {
      Map map;
      for (const auto& [k, v] : j.items()) map.emplace(k, from_json(v));
      item.value = std::move(map);
      break;
    }
    default:
      break;
  }
  return item;
}

// ---- manifests ----

namespace {

// Fails on a non-array or on the first non-string element, both with the same text naming `what`.
Result<std::vector<std::string>> string_list(const json& j, std::string_view what) {
  if (!j.is_array()) return Error(fmt::format("{}: expected a list of texts", what));
  std::vector<std::string> out;
  for (const auto& v : j) {
    if (!v.is_string()) return Error(fmt::format("{}: expected a list of texts", what));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<std::vector<ScopeItem>> scope_list(const json& j, std::string_view what) {
  if (!j.is_array()) return Error(fmt::format("{}: expected a list of scope values", what));
  std::vector<ScopeItem> out;
  // Never fails per element, because ScopeItem::from_json accepts every JSON kind.
  for (const auto& v : j) out.push_back(ScopeItem::from_json(v));
  return out;
}

Result<PermissionGroup> group_from_json(const json& j, std::string identifier) {
  PermissionGroup g;
  g.identifier = std::move(identifier);
  // A group is either a bare array of member names or an object with a "permissions" array; an
  // object without that array has no members.
  const json& members = j.is_object() ? j.value("permissions", json::array()) : j;
  auto list = string_list(members, g.identifier);
  if (!list) return std::move(list).error();
  g.members = std::move(*list);
  if (j.is_object()) g.description = j.value("description", "");
  return g;
}

Result<CommandPermission> permission_from_json(const json& j) {
  if (!j.is_object() || !j.contains("identifier") || !j["identifier"].is_string())
    return Error("permission without an identifier");
  CommandPermission p;
  p.identifier = j["identifier"].get<std::string>();
  if (j.contains("description")) p.description = j["description"].get<std::string>();
  if (j.contains("commands")) {
    const json& c = j["commands"];
    // Each pair ties a JSON key to the member it fills, and an absent key leaves that list empty.
    // contains is checked first because nlohmann's const operator[] requires the key to exist.
    for (auto [key, slot] : {std::pair{"allow", &p.allow_commands}, {"deny", &p.deny_commands}}) {
      if (!c.contains(key)) continue;
      auto list = string_list(c[key], p.identifier);
      if (!list) return std::move(list).error();
      *slot = std::move(*list);
    }
  }
  if (j.contains("scope")) {
    const json& s = j["scope"];
    // An absent key leaves the optional empty, which add_scope treats differently from an empty
    // list.
    for (auto [key, slot] : {std::pair{"allow", &p.scope_allow}, {"deny", &p.scope_deny}}) {
      if (!s.contains(key)) continue;
      auto list = scope_list(s[key], p.identifier);
      if (!list) return std::move(list).error();
      *slot = std::move(*list);
    }
  }
  if (j.contains("platforms")) {
    auto list = string_list(j["platforms"], p.identifier);
    if (!list) return std::move(list).error();
    p.platforms = std::move(*list);
  }
  if (j.contains("version")) {
    // Only a JSON integer above zero passes: nlohmann stores a non-negative integer literal as
    // unsigned, so 3 is accepted, while 0, -1 and 1.0 are refused.
    if (!j["version"].is_number_unsigned() || j["version"].get<std::uint64_t>() == 0)
      return Error(fmt::format("{}: the version must be a positive integer", p.identifier));
    p.version = j["version"].get<std::uint64_t>();
  }
  return p;
}

}  // namespace

Result<PermissionManifest> PermissionManifest::from_json(const json& j) {
  if (!j.is_object()) return Error("a permission manifest must be an object");
  PermissionManifest m;
  if (j.contains("default")) {
    auto g = group_from_json(j["default"], "default");
    if (!g) return std::move(g).error();
    m.default_set = std::move(*g);
  }
  for (const auto& pj : j.value("permissions", json::array())) {
    auto p = permission_from_json(pj);
    if (!p) return std::move(p).error();
    std::string id = p->identifier;
    // A second permission with the same identifier fails the whole manifest.
    if (!m.permissions.emplace(id, std::move(*p)).second)
      return Error(fmt::format("permission {} is declared twice", id));
  }
  for (const auto& sj : j.value("sets", json::array())) {
    if (!sj.is_object() || !sj.contains("identifier"))
      return Error("permission set without an identifier");
    auto g = group_from_json(sj, sj["identifier"].get<std::string>());
    if (!g) return std::move(g).error();
    std::string id = g->identifier;
    // For sets, emplace keeps the first set under an identifier, and a later one with the same
    // identifier is dropped.
    m.permission_sets.emplace(id, std::move(*g));
  }
  if (j.contains("globalScopeSchema")) m.global_scope_schema = j["globalScopeSchema"];
  return m;
}

// Keeps the source text next to the compiled pattern.
Result<RemotePattern> RemotePattern::compile(std::string source) {
  auto pattern = UrlPattern::compile(source);
  if (!pattern) return std::move(pattern).error();
  return RemotePattern{std::move(source), std::move(*pattern)};
}

// ---- resolution ----

namespace {

using Table = GrantTable::ByName<PermissionManifest>;

// "plugin:<area>|cmd" for "core:<area>", "plugin:<name>|cmd" for a plugin,
// the bare name for the application.
std::string full_command(std::string_view manifest, std::string_view command) {
  // ("core:window", "close") gives "plugin:window|close", ("fs", "read") gives "plugin:fs|read",
  // and the app manifest's "greet" stays "greet".
  if (manifest == kAppManifest) return std::string(command);
  if (manifest.substr(0, 5) == "core:") manifest.remove_prefix(5);
  return fmt::format("plugin:{}|{}", manifest, command);
}

std::string_view plugin_of(std::string_view manifest) {
  if (manifest.substr(0, 5) == "core:") manifest.remove_prefix(5);
  return manifest;
}

// Both fields point into the manifests map and are used only within resolve, while that map is
// unchanged.
struct Resolved {
  std::string_view manifest;
  const CommandPermission* permission;
};

// Splits "<manifest>:<identifier>" at the last ":"; a bare identifier is the
// application's (or, inside a group, the group's own manifest's).
std::pair<std::string_view, std::string_view> split_ref(std::string_view ref,
                                                        std::string_view own) {
  // Splitting at the last ":" lets a manifest name hold colons: "core:window:allow-close" splits
  // into "core:window" and "allow-close".
  auto c = ref.rfind(':');
  if (c == std::string_view::npos) return {own, ref};
  return {ref.substr(0, c), ref.substr(c + 1)};
}

Status expand(const Table& manifests, std::string_view ref, std::string_view own,
              std::vector<Resolved>& out, int depth) {
  // Bounds recursion through sets, so a set that includes itself fails after 17 levels instead of
  // recursing without end.
  if (depth > 16) return Error(fmt::format("permission {} nests too deeply", ref));
  auto [name, id] = split_ref(ref, own);
  auto m = manifests.find(name);
  if (m == manifests.end()) return Error(fmt::format("unknown permission manifest {}", name));
  const PermissionManifest& manifest = m->second;
  const PermissionGroup* group = nullptr;
  if (id == "default" && manifest.default_set) group = &*manifest.default_set;
  // Checked after the default set, so a named set called "default" takes its place.
  if (auto s = manifest.permission_sets.find(std::string(id)); s != manifest.permission_sets.end())
    group = &s->second;
  if (group) {
    for (const auto& member : group->members)
      if (auto st = expand(manifests, member, m->first, out, depth + 1); !st) return st;
    return {};
  }
  auto p = manifest.permissions.find(std::string(id));
  if (p == manifest.permissions.end()) return Error(fmt::format("unknown permission {}", ref));
  out.push_back({m->first, &p->second});
  return {};
}

Result<std::vector<Glob>> globs(const json& j, std::string_view what) {
  std::vector<Glob> out;
  // An absent list gives no globs, and an entry with neither list then matches no window or
  // webview at call time.
  if (j.is_null()) return out;
  auto list = string_list(j, what);
  if (!list) return std::move(list).error();
  for (const auto& s : *list) {
    auto g = Glob::compile(s);
    if (!g) return std::move(g).error();
    out.push_back(std::move(*g));
  }
  return out;
}

void add_scope(ScopeLists& lists, const CommandPermission& p) {
  if (p.scope_allow)
    lists.allow.insert(lists.allow.end(), p.scope_allow->begin(), p.scope_allow->end());
  if (p.scope_deny) lists.deny.insert(lists.deny.end(), p.scope_deny->begin(), p.scope_deny->end());
}

}  // namespace

Result<GrantTable> GrantTable::resolve(ByName<PermissionManifest> manifests,
                                       const json& capabilities) {
  GrantTable t;
  t.manifests = std::move(manifests);
  t.has_app_manifest = t.manifests.count(kAppManifest) > 0;
  if (!capabilities.is_object()) return Error("capabilities must be an object");

  for (const auto& cap : capabilities.value("capabilities", json::array())) {
    // The identifier is used only to name the capability in error texts; an absent one reads as
    // empty.
    std::string cap_id = cap.value("identifier", "");
    auto window_globs = globs(cap.value("windows", json()), cap_id);
    if (!window_globs) return std::move(window_globs).error();
    auto webview_globs = globs(cap.value("webviews", json()), cap_id);
    if (!webview_globs) return std::move(webview_globs).error();
    std::vector<GrantContext> contexts;
    // Local defaults to true, and each remote URL adds a context; with "local": false and no
    // remote, the capability adds no entries.
    if (cap.value("local", true)) contexts.push_back(GrantContext{});
    if (cap.contains("remote")) {
      auto urls = string_list(cap["remote"].value("urls", json::array()), cap_id);
      if (!urls) return std::move(urls).error();
      for (auto& u : *urls) {
        auto pattern = RemotePattern::compile(u);
        if (!pattern) return std::move(pattern).error();
        contexts.push_back(GrantContext{std::move(*pattern)});
      }
    }
    auto refs = string_list(cap.value("permissions", json::array()), cap_id);
    if (!refs) return std::move(refs).error();
    for (const auto& ref : *refs) {
      std::vector<Resolved> resolved;
      // Expansion starts from the app manifest, so a bare reference names the app's permission.
      if (auto st = expand(t.manifests, ref, kAppManifest, resolved, 0); !st) return st.error();
      for (const auto& r : resolved) {
        // One entry per command per context, each with copies of the globs: 2 commands with local
        // and 2 remote URLs give 6 entries. scope_id is left empty.
        auto grant = [&](const std::vector<std::string>& commands,
                         ByName<std::vector<GrantEntry>>& map) {
          for (const auto& c : commands) {
            auto& entries = map[full_command(r.manifest, c)];
            for (const auto& ctx : contexts)
              entries.push_back(GrantEntry{ctx, *window_globs, *webview_globs, std::nullopt});
          }
        };
        grant(r.permission->allow_commands, t.allowed);
        grant(r.permission->deny_commands, t.denied);
        // A permission's scopes go to its plugin's global scope, not to a single command.
        if (r.permission->scope_allow || r.permission->scope_deny)
          add_scope(t.global_scopes[std::string(plugin_of(r.manifest))], *r.permission);
      }
    }
  }

  if (capabilities.contains("globalScopes")) {
    // Keys are plugin names as written; references resolve as capability permissions do.
    for (const auto& [plugin, refs_json] : capabilities["globalScopes"].items()) {
      auto refs = string_list(refs_json, plugin);
      if (!refs) return std::move(refs).error();
      ScopeLists& lists = t.global_scopes[plugin];
      for (const auto& ref : *refs) {
        std::vector<Resolved> resolved;
        if (auto st = expand(t.manifests, ref, kAppManifest, resolved, 0); !st) return st.error();
        for (const auto& r : resolved) add_scope(lists, *r.permission);
      }
    }
  }
  return t;
}

namespace {

// Local entries match only local callers. A remote entry needs a parsed page URL that matches its
// pattern, so a remote caller without a URL matches nothing remote.
bool context_matches(const GrantContext& ctx, const CallerOrigin& origin) {
  if (ctx.is_local()) return origin.is_local();
  return !origin.is_local() && origin.url && ctx.remote->pattern.matches(*origin.url);
}

bool any_glob(const std::vector<Glob>& globs, std::string_view label) {
  for (const auto& g : globs)
    if (g.matches(label)) return true;
  return false;
}

}  // namespace

std::vector<const GrantEntry*> GrantTable::resolve_call(std::string_view command,
                                                        std::string_view window,
                                                        std::string_view webview,
                                                        const CallerOrigin& origin) const {
  std::vector<const GrantEntry*> out;
  resolve_call(command, window, webview, origin, out);
  return out;
}

void GrantTable::resolve_call(std::string_view command, std::string_view window,
                              std::string_view webview, const CallerOrigin& origin,
                              std::vector<const GrantEntry*>& out) const {
  out.clear();
  // Deny is checked first, and it ignores the window and webview globs: any deny entry whose
  // context matches the caller blocks the call, leaving `out` empty.
  if (!denied.empty()) {
    if (auto d = denied.find(command); d != denied.end()) {
      for (const auto& e : d->second)
        if (context_matches(e.context, origin)) return;
    }
  }
  auto a = allowed.find(command);
  if (a == allowed.end()) return;
  for (const auto& e : a->second) {
    if (!context_matches(e.context, origin)) continue;
    // Either glob list is enough; the webview globs are tried first.
    if (any_glob(e.webview_globs, webview) || any_glob(e.window_globs, window)) out.push_back(&e);
  }
}

const ScopeLists* GrantTable::global_scope(std::string_view plugin) const {
  auto it = global_scopes.find(plugin);
  return it == global_scopes.end() ? nullptr : &it->second;
}

// ---- caller classification and the check ----

OriginClassifier::OriginClassifier(std::string_view app_url) {
  // An app_url that fails to parse leaves app_ empty, so only the local host and the custom
  // schemes count as local.
  if (auto u = Url::parse(app_url)) app_ = std::move(*u);
}

CallerOrigin CallerOrigin::remote(std::optional<Url> url) {
  if (!url) return {Kind::Remote, std::nullopt, nullptr};
  // The Url is held by shared ownership, so the view's parts stay valid as copies of the origin
  // are passed around.
  auto owned = std::make_shared<const Url>(std::move(*url));
  return remote_view(UrlView(*owned), owned);
}

CallerOrigin OriginClassifier::classify(std::string_view page_url) const {
  // Page URLs normally arrive normalised: split them in place, and copy only
  // those that need normalising.
  auto parsed = UrlView::parse(page_url);
  // An outer none means the URL does not parse, giving a remote origin with no URL. An inner none
  // means it parses only once normalised, so a normalised copy is made and the origin keeps it
  // alive.
  if (!parsed) return CallerOrigin::remote(std::nullopt);
  std::shared_ptr<const Url> normalised;
  if (!*parsed) {
    auto full = Url::parse(page_url);
    if (!full) return CallerOrigin::remote(std::nullopt);
    normalised = std::make_shared<const Url>(std::move(*full));
    parsed->emplace(*normalised);
  }
  const UrlView& u = **parsed;
  // Local means the local-content scheme and host, the app URL's scheme, host and port, or a
  // custom scheme.
  if (u.scheme == kLocalScheme && u.host == kLocalHost) return CallerOrigin::local();
  if (app_ && u.scheme == app_->scheme && u.host == app_->host && u.port == app_->port)
    return CallerOrigin::local();
  for (auto scheme : kCustomSchemes)
    if (u.scheme == scheme) return CallerOrigin::local();
  // `normalised` is null when the view points into `page_url`.
  return CallerOrigin::remote_view(u, std::move(normalised));
}

bool is_application_origin(const GrantTable* table, const OriginClassifier& classifier,
                           std::string_view origin) {
  // The origin plus "/" is its root page, the URL that the classifier and the remote patterns are
  // tried against.
  const std::string root = std::string(origin) + "/";
  CallerOrigin o = classifier.classify(root);
  if (o.is_local()) return true;
  if (!table || !o.url) return false;
  // Scans every allowed entry of every command; any remote pattern matching the root page makes
  // the origin the application's.
  for (const auto& [name, entries] : table->allowed) {
    for (const auto& e : entries) {
      if (!e.context.is_local() && e.context.remote->pattern.matches(*o.url)) return true;
    }
  }
  return false;
}

PermissionCheck::PermissionCheck(std::shared_ptr<const GrantTable> table, std::string_view app_url)
    : table_(std::move(table)), classifier_(app_url) {}

PermissionCheck::PermissionCheck(const Context& context)
    : PermissionCheck(context.grants, context.app_url()) {}

bool PermissionCheck::check(InvokeRequest& request) const {
  // The origin's view points into request.url, which lives for the whole check.
  CallerOrigin origin = classifier_.classify(request.url);
  // Filled in place so that a reused request keeps its capacity.
  std::vector<const GrantEntry*>& entries = request.grants;
  if (table_)
    table_->resolve_call(request.command, request.window_label, request.webview_label, origin,
                         entries);
  else
    entries.clear();
  const bool plugin = request.command.rfind("plugin:", 0) == 0;
  // Plugin commands are always subject to the ACL. App commands are subject only for remote
  // callers or when the app has its own manifest, so a local page calling "greet" with no app
  // manifest passes with no grants.
  const bool subject = plugin || !origin.is_local() || (table_ && table_->has_app_manifest);
  // kFetchChannelData passes even when it is subject and unmatched.
  if (!subject || !entries.empty() || request.command == kFetchChannelData) return true;
  // Without a responder the call is refused with no reply.
  if (request.responder)
    request.responder->reject(fmt::format("Command {} not allowed by ACL", request.command));
  return false;
}

// ---- the opener's scope ----

namespace {

bool scope_matches(const std::vector<ScopeItem>& items, std::string_view url) {
  for (const auto& item : items) {
    const auto* map = item.map();
    if (!map) continue;
    auto it = map->find("url");
    if (it == map->end() || !it->second.string()) continue;
    // The glob is compiled on each check, and an item whose glob does not compile is skipped.
    auto glob = Glob::compile(*it->second.string());
    if (glob && glob->matches(url)) return true;
  }
  return false;
}

}  // namespace

Status check_open_url(const ScopeLists* scope, std::string_view url,
                      const std::optional<std::string>& with) {
  auto refused = [&] {
    return Error(fmt::format("Not allowed to open url {}{}", url,
                             with ? fmt::format(" with {}", *with) : std::string()));
  };
  // A missing scope refuses everything, and deny is tried before allow.
  if (!scope || scope_matches(scope->deny, url)) return refused();
  // Naming a program always ends in refusal, even when an allow item matches: `with` "x" gives
  // "Not allowed to open url … with x".
  if (!with && scope_matches(scope->allow, url)) return {};
  return refused();
}

}  // namespace velmora::fw
