// Command permissions: permission manifests, the resolved grant table, the
// classification of the calling page and the permission check of every call.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/ipc/invoke.hpp"
#include "framework/ipc/pattern.hpp"
#include "framework/runtime/error.hpp"

namespace velmora::fw {

struct Context;

// The framework's internal command that fetches pending page-channel data;
// the one command that needs no grant.
inline constexpr std::string_view kFetchChannelData = "plugin:__velmora|fetch_channel_data";
// The framework's local-content URLs: "velmora://localhost/...".
inline constexpr std::string_view kLocalScheme = "velmora";
inline constexpr std::string_view kLocalHost = "localhost";
// The custom URL schemes registered with every web view: the IPC scheme
// alone. The deep-link scheme "velmora" is the desktop's, not the web view's:
// a page at "velmora://<any host>" other than the local-content host is remote.
inline constexpr std::string_view kCustomSchemes[] = {"ipc"};
// The name of the application's own permission manifest.
inline constexpr std::string_view kAppManifest = "__app-acl__";

// A JSON-like scope value.
struct ScopeItem {
  using List = std::vector<ScopeItem>;
  using Map = std::map<std::string, ScopeItem>;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, List, Map>
      value;

  static ScopeItem from_json(const nlohmann::json& json);
  const std::string* string() const { return std::get_if<std::string>(&value); }
  const Map* map() const { return std::get_if<Map>(&value); }
  friend bool operator==(const ScopeItem&, const ScopeItem&) = default;
};

struct ScopeLists {
  std::vector<ScopeItem> allow;
  std::vector<ScopeItem> deny;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct CommandPermission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::optional<std::vector<ScopeItem>> scope_allow;
  std::optional<std::vector<ScopeItem>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_set;
  std::map<std::string, CommandPermission> permissions;
  std::map<std::string, PermissionGroup> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;

  // From {"name", "default": [...], "permissions": [...], "sets": [...]}.
  static Result<PermissionManifest> from_json(const nlohmann::json& json);
};

struct RemotePattern {
  std::string source;
  UrlPattern pattern;

  static Result<RemotePattern> compile(std::string source);
};

// Local, or Remote with its pattern.
struct GrantContext {
  std::optional<RemotePattern> remote;
  bool is_local() const { return !remote.has_value(); }
};

struct GrantEntry {
  GrantContext context;
  std::vector<Glob> window_globs;
  std::vector<Glob> webview_globs;
  std::optional<std::uint64_t> scope_id;
};

struct CallerOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  // Remote: the page's URL; none when it did not parse (then nothing matches).
  // Its parts point into the classified text, or into `normalised`.
  std::optional<UrlView> url;
  std::shared_ptr<const Url> normalised;

  // Provided, so that `{}` does not zero the whole object first.
  CallerOrigin() noexcept {}
  CallerOrigin(Kind kind, std::optional<UrlView> url, std::shared_ptr<const Url> normalised)
      : kind(kind), url(url), normalised(std::move(normalised)) {}

  static CallerOrigin local() { return {}; }
  // Keeps its own copy of `url`.
  static CallerOrigin remote(std::optional<Url> url);
  // `url` points into text that outlives the origin, or into `normalised`.
  static CallerOrigin remote_view(UrlView url, std::shared_ptr<const Url> normalised = nullptr) {
    return {Kind::Remote, url, std::move(normalised)};
  }
  bool is_local() const { return kind == Kind::Local; }
};

// Orders names as std::less<> does (unsigned bytes, then length), comparing
// inline eight bytes at a time: names are short, and a library call per node
// costs more than the comparison itself.
struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) {
          x = __builtin_bswap64(x);
          y = __builtin_bswap64(y);
        }
        return x < y;
      }
    }
    for (; i < n; ++i)
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
  }
};

class GrantTable {
 public:
  template <class V>
  using ByName = std::map<std::string, V, NameLess>;

  ByName<PermissionManifest> manifests;
  ByName<std::vector<GrantEntry>> allowed;
  ByName<std::vector<GrantEntry>> denied;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  ByName<ScopeLists> global_scopes;
  bool has_app_manifest = false;

  // Builds the table from the manifests and the capability declarations:
  // {"capabilities": [{"identifier", "windows", "webviews", "local",
  //   "remote": {"urls"}, "permissions"}], "globalScopes": {plugin: [permission, ...]}}.
  // Permission references are "<manifest>:<identifier>", or a bare identifier
  // of the application's manifest; "default" names a manifest's default set.
  static Result<GrantTable> resolve(ByName<PermissionManifest> manifests,
                                    const nlohmann::json& capabilities);

  // The entries that allow the call, in table order; empty when none does.
  std::vector<const GrantEntry*> resolve_call(std::string_view command, std::string_view window,
                                              std::string_view webview,
                                              const CallerOrigin& origin) const;
  // The same into `out`, cleared first; reuses its capacity.
  void resolve_call(std::string_view command, std::string_view window, std::string_view webview,
                    const CallerOrigin& origin, std::vector<const GrantEntry*>& out) const;

  // The global scope of a plugin, or null.
  const ScopeLists* global_scope(std::string_view plugin) const;
};

// Tells local pages from remote ones.
class OriginClassifier {
 public:
  // `app_url`: the application URL (frontend origin, or the development URL).
  explicit OriginClassifier(std::string_view app_url);

  // A remote origin's URL points into `page_url`, which must outlive it.
  CallerOrigin classify(std::string_view page_url) const;

 private:
  std::optional<Url> app_;
};

// Whether a document of `origin` (serialized: scheme, host and port) is one of
// the application's own: `classifier` counts its pages as local, or a remote
// grant of `table` (which may be null) matches the origin's root page.
bool is_application_origin(const GrantTable* table, const OriginClassifier& classifier,
                           std::string_view origin);

// The permission check of the framework's IPC entry.
class PermissionCheck {
 public:
  PermissionCheck(std::shared_ptr<const GrantTable> table, std::string_view app_url);
  explicit PermissionCheck(const Context& context);

  // True: the call goes on, with `request.grants` holding the matching entries.
  // False: the call was answered with "Command {} not allowed by ACL".
  bool check(InvokeRequest& request) const;

  const GrantTable* table() const { return table_.get(); }

 private:
  std::shared_ptr<const GrantTable> table_;
  OriginClassifier classifier_;
};

// The opener's URL check: refused when a `deny` item matches; allowed when an
// `allow` item matches and no program was named; otherwise refused with
// "Not allowed to open url {}{}" (the URL, then " with " and the program).
// Items are maps whose "url" string is a glob over the whole URL text.
Status check_open_url(const ScopeLists* scope, std::string_view url,
                      const std::optional<std::string>& with);

}  // namespace velmora::fw
