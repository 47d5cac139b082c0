/*
 * Builds the application context from the embedded config files. The app configuration gives
 * identity, windows, page URLs, icons and plugin settings; package.json gives the package fields
 * and its split version; the permission manifests and capabilities resolve into the grant table;
 * and the raw icon becomes the default window icon. build_context parses app.json, then
 * fill_context reads every other source in turn, and any parse, type or resolution failure ends in
 * fw::panic with the unwrap message instead of a returned error. embedded_sources picks the
 * sources out of the embedded file list by name, and run_inner joins the two steps.
 */
#include "src/context.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "framework/codec/debug.hpp"
#include "framework/ipc/acl.hpp"
#include "framework/ipc/pattern.hpp"
#include "framework/runtime/panic.hpp"

namespace velmora {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Never returns; the panic text quotes the error's alternate form.
[[noreturn]] void unwrap_failed(const fw::Error& e) {
  fw::panic(fmt::format("called `Result::unwrap()` on an `Err` value: Error({})",
                        fw::debug_quote(e.alternate())));
}

// Gives the value of a successful result, or panics through unwrap_failed.
template <class T>
T unwrap(fw::Result<T> r) {
  if (!r) unwrap_failed(r.error());
  return std::move(r).value();
}

template <class J>
fw::Result<J> parse_json(std::string_view name, const std::string& text) {
  // Any exception thrown while parsing becomes an error prefixed with `name`, for example
  // "config/app.json: " followed by the parser's text.
  try {
    return J::parse(text);
  } catch (const std::exception& e) {
    return fw::Error(fmt::format("{}: {}", name, e.what()));
  }
}

// The member `key` of an object, or null.
const ordered_json& member(const ordered_json& j, const char* key) {
  // A static null lets callers hold a reference that outlives the call. A range-for over null
  // visits no elements, so a missing "windows" or "icon" list adds nothing.
  static const ordered_json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

std::optional<double> opt_number(const ordered_json& j, const char* key) {
  // A missing member and an explicit null both give no value; any other non-number makes
  // get<double> throw a json exception, which build_context catches.
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return j[key].get<double>();
}

// Each key falls back to its default when absent. A present value of the wrong type makes value()
// throw, and build_context turns that into a panic.
fw::WindowConfig window_from_json(const ordered_json& j) {
  fw::WindowConfig w;
  w.raw = j;
  w.label = j.value("label", "main");
  w.create = j.value("create", true);
  w.url = j.value("url", "index.html");
  w.title = j.value("title", "");
  w.width = j.value("width", 800.0);
  w.height = j.value("height", 600.0);
  w.min_width = opt_number(j, "minWidth");
  w.min_height = opt_number(j, "minHeight");
  w.max_width = opt_number(j, "maxWidth");
  w.max_height = opt_number(j, "maxHeight");
  w.x = opt_number(j, "x");
  w.y = opt_number(j, "y");
  w.center = j.value("center", false);
  w.resizable = j.value("resizable", true);
  w.maximizable = j.value("maximizable", true);
  w.minimizable = j.value("minimizable", true);
  w.closable = j.value("closable", true);
  w.focus = j.value("focus", true);
  w.focusable = j.value("focusable", true);
  w.visible = j.value("visible", true);
  w.decorations = j.value("decorations", true);
  w.shadow = j.value("shadow", true);
  w.drag_drop_enabled = j.value("dragDropEnabled", true);
  w.allow_link_preview = j.value("allowLinkPreview", true);
  w.general_autofill_enabled = j.value("generalAutofillEnabled", true);
  w.fullscreen = j.value("fullscreen", false);
  w.maximized = j.value("maximized", false);
  w.transparent = j.value("transparent", false);
  w.always_on_top = j.value("alwaysOnTop", false);
  w.always_on_bottom = j.value("alwaysOnBottom", false);
  w.hidden_title = j.value("hiddenTitle", false);
  std::string style = j.value("titleBarStyle", "Visible");
  // Only the exact strings "Overlay" and "Transparent" pick those styles; any other text,
  // including a different letter case, gives Visible.
  w.title_bar_style = style == "Overlay"       ? fw::WindowConfig::TitleBarStyle::Overlay
                      : style == "Transparent" ? fw::WindowConfig::TitleBarStyle::Transparent
                                               : fw::WindowConfig::TitleBarStyle::Visible;
  // A position that is not an object is ignored, and a missing x or y defaults to 0.
  if (j.contains("trafficLightPosition") && j["trafficLightPosition"].is_object())
    w.traffic_light_position = std::pair{j["trafficLightPosition"].value("x", 0.0),
                                         j["trafficLightPosition"].value("y", 0.0)};
  return w;
}

fw::Result<std::string> parsed_url(const std::string& text) {
  auto u = fw::Url::parse(text);
  if (!u) return std::move(u).error();
  return u->to_string();
}

std::string text_of(std::span<const unsigned char> data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

// Splits off build metadata at the first '+' before looking for '-', so in "1.0.0+a-b" the dash
// stays in the build text and there is no pre-release.
fw::Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (v.build.empty()) return fw::Error("empty identifier segment in build metadata");
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (v.pre.empty()) return fw::Error("empty identifier segment in pre-release identifier");
    rest = rest.substr(0, dash);
  }
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    std::size_t end = rest.find('.');
    if (i == 2) end = rest.size();
    // The error names the next part expected: "1" reports minor, and "1.2" reports patch.
    if (end == std::string_view::npos)
      return fw::Error(fmt::format("unexpected end of input while parsing {} version number",
                                   names[i + 1 < 3 ? i + 1 : 2]));
    std::string_view digits = rest.substr(0, end);
    // A limit of nine digits keeps every value at or below 999999999, which fits the unsigned long
    // that stoul returns.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      return fw::Error(fmt::format("invalid {} version number", names[i]));
    // A lone "0" is allowed, but "01" is refused.
    if (digits.size() > 1 && digits[0] == '0')
      return fw::Error(fmt::format("invalid leading zero in {} version number", names[i]));
    *parts[i] = unsigned(std::stoul(std::string(digits)));
    // After the patch, `end` equals the size, so `rest` becomes empty.
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
  }
  return v;
}

ContextSources embedded_sources() {
  ContextSources s;
  for (const auto& f : embedded::files()) {
    std::string_view name = f.name;
    // Names are matched exactly, and a later file with the same name overwrites an earlier one.
    // Manifests are the exception: they pile up in list order under the 19-character prefix
    // "config/permissions/".
    if (name == "config/app.json")
      s.app = text_of(f.data);
    else if (name == "config/package.json")
      s.package = text_of(f.data);
    else if (name == "config/capabilities.json")
      s.capabilities = text_of(f.data);
    else if (name.substr(0, 19) == "config/permissions/")
      s.manifests.push_back(text_of(f.data));
    else if (name == "icons/32x32.rgba")
      s.icon.assign(f.data.begin(), f.data.end());
  }
#ifdef VELMORA_DEV_BUILD
  s.dev = true;
#endif
  return s;
}

namespace {
void fill_context(fw::Context& ctx, const ordered_json& conf, const ContextSources& sources);
}  // namespace

fw::Context build_context(const ContextSources& sources, Assets assets) {
  fw::Context ctx;
  // Parsed outside the try, so a syntax error panics through unwrap with the "config/app.json:"
  // prefix.
  const ordered_json conf = unwrap(parse_json<ordered_json>("config/app.json", sources.app));
  // get<std::string> on a missing devUrl or frontendDist, or value() on a member of the wrong
  // type, throws a json exception; this turns it into the same unwrap panic.
  try {
    fill_context(ctx, conf, sources);
  } catch (const nlohmann::json::exception& e) {
    unwrap_failed(fw::Error(e.what()));
  }
  // The assets and the raw configuration are set only after every other source has been read.
  ctx.assets = std::move(assets);
  ctx.config = conf;
  return ctx;
}

namespace {

void fill_context(fw::Context& ctx, const ordered_json& conf, const ContextSources& sources) {
  // Identity.
  ctx.product_name = conf.value("productName", "");
  ctx.version = conf.value("version", "");
  ctx.identifier = conf.value("identifier", "");

  // Windows.
  for (const auto& w : member(member(conf, "app"), "windows"))
    ctx.windows.push_back(window_from_json(w));

  // Page sources.
  ctx.dev_url = unwrap(parsed_url(member(member(conf, "build"), "devUrl").get<std::string>()));
  // Both URLs are stored in the text form fw::Url writes back, not as written in the file; a URL
  // that does not parse causes a panic.
  ctx.frontend_origin =
      unwrap(parsed_url(member(member(conf, "build"), "frontendDist").get<std::string>()));
  ctx.dev = sources.dev;

  // Bundle icons.
  for (const auto& icon : member(member(conf, "bundle"), "icon"))
    ctx.icons.push_back(icon.get<std::string>());

  // Plugin settings, by plugin name.
  for (const auto& [name, value] : member(conf, "plugins").items())
    ctx.plugins.emplace(name, json::parse(value.dump()));

  // Package information.
  json pkg = unwrap(parse_json<json>("config/package.json", sources.package));
  ctx.package.name = pkg.value("name", "");
  ctx.package.version = pkg.value("version", "");
  // The package version must parse as a semantic version or start-up panics; only its three
  // numbers are kept.
  SemVer v = unwrap(parse_semver(ctx.package.version));
  ctx.package.major = v.major;
  ctx.package.minor = v.minor;
  ctx.package.patch = v.patch;
  ctx.package.authors = pkg.value("authors", "");
  ctx.package.description = pkg.value("description", "");
  ctx.package.program_name = pkg.value("programName", "");

  // Permission manifests and grants.
  fw::GrantTable::ByName<fw::PermissionManifest> manifests;
  for (const auto& text : sources.manifests) {
    json m = unwrap(parse_json<json>("permission manifest", text));
    std::string name = m.value("name", "");
    // Manifests are keyed by their "name" member, and one without a name is keyed by the empty
    // string.
    manifests.emplace(std::move(name), unwrap(fw::PermissionManifest::from_json(m)));
  }
  json caps = unwrap(parse_json<json>("config/capabilities.json", sources.capabilities));
  // The collected manifests are moved into the resolution together with the capabilities document;
  // a resolution failure panics.
  ctx.grants = std::make_shared<const fw::GrantTable>(
      unwrap(fw::GrantTable::resolve(std::move(manifests), caps)));

  // Default window icon.
  if (sources.icon.size() != 32 * 32 * 4)
    fw::panic(fmt::format("the default window icon holds {} bytes, not 4096", sources.icon.size()));
  // Reached only with exactly 32 × 32 × 4 = 4096 bytes, four RGBA bytes per pixel.
  ctx.default_icon = fw::Icon{sources.icon, 32, 32};
}

}  // namespace

fw::Context run_inner(Assets assets) {
  return build_context(embedded_sources(), std::move(assets));
}

}  // namespace velmora
