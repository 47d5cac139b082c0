/*
 * Implements the opener plugin. open_url reads its arguments; open_in_scope then normalises the
 * address with normalise_url and checks it against the application's opener scope in admit.
 * open_default hands the normal form to GLib's default handler. The path commands are always
 * refused. page_script gives pages the interception script only when intercept is set.
 */
#include "framework/plugins/opener.hpp"

#include <gio/gio.h>

#include "framework/app/config.hpp"
#include "framework/ipc/acl.hpp"
#include "framework/ipc/args.hpp"

namespace velmora::fw::plugins::opener {

namespace {

class Opener : public Plugin {
 public:
  explicit Opener(bool intercept) : intercept_(intercept) {}
  std::string name() const override { return std::string(kPluginName); }

  std::string page_script() const override {
    if (!intercept_) return {};
    // The script is built from the included text on the first call and shared by every later call.
    static const std::string script =
#include "framework/plugins/opener_script.inc"
        ;
    return script;
  }

  bool invoke(AppHandle& app, const std::string& command, InvokeRequest& req) override {
    if (command == "open_url") {
      auto given = arg_string(req, "url", command);
      if (reject_failure(req, given)) return true;
      auto with = arg_opt_string(req, "with", command);
      if (reject_failure(req, with)) return true;
      // A refusal from normalising, from the scope check or from the launch becomes the rejection
      // text.
      if (auto st = open_in_scope(app, *given, *with); !st) {
        req.responder->reject(st.error().message());
      } else {
        req.responder->resolve(nullptr);
      }
      return true;
    }
    if (command == "open_path" || command == "reveal_item_in_dir") {
      auto path = arg_opt_string(req, "path", command);
      // Opening paths is never granted here: a readable path argument gets "Not allowed to open
      // path ...", and an unreadable one gets the argument error.
      req.responder->reject(path ? fmt::format("Not allowed to open path {}", path->value_or(""))
                                 : path.error().message());
      return true;
    }
    return false;
  }

 private:
  bool intercept_;
};

}  // namespace

Status open_default(std::string_view url) {
  std::string u(url);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
    // The message is copied into the Error before the GError is freed.
    Error e(err ? err->message : "no application can open this address");
    if (err) g_error_free(err);
    return e;
  }
  return {};
}

Result<std::string> normalise_url(std::string_view url) {
  for (unsigned char c : url) {
    // Bytes are read as unsigned, so bytes of 0x80 and above pass; only ASCII controls, space and
    // DEL are refused.
    if (c <= 0x20 || c == 0x7f)
      return Error("the address is not a URL: it holds a control character or a space");
  }
  // Web parsers read a backslash as a slash in an address of the web, GLib
  // does not: in what either takes for the authority, the two would see
  // different hosts.
  if (auto colon = url.find(':'); colon != std::string_view::npos) {
    std::string_view rest = url.substr(colon + 1);
    // For "http:/\host/x" the rest is "/\host/x", which has two leading slashes. The authority is
    // "/\host", up to the next "/", and its backslash refuses the address. With no slash after the
    // colon, as in "mailto:x", nothing is checked.
    std::size_t slashes = rest.find_first_not_of("/\\");
    if (slashes == std::string_view::npos) slashes = rest.size();
    if (slashes > 0) {
      std::string_view authority = rest.substr(0, rest.find_first_of("/?#", slashes));
      if (authority.find('\\') != std::string_view::npos)
        return Error("the address is not a URL: it holds a backslash in its authority");
    }
  }
  std::string text(url);
  GError* err = nullptr;
  // Encoded: escapes stay as written, so that the address means what it meant.
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &err);
  if (!parsed) {
    Error e(fmt::format("the address is not a URL: {}", err ? err->message : "it does not parse"));
    if (err) g_error_free(err);
    return e;
  }
  gchar* s = g_uri_to_string(parsed);
  // A null result from g_uri_to_string gives an empty string.
  std::string out(s ? s : "");
  g_free(s);
  g_uri_unref(parsed);
  return out;
}

Result<std::string> admit(const AppHandle& app, std::string_view url,
                          const std::optional<std::string>& with) {
  auto normal = normalise_url(url);
  if (!normal) return std::move(normal).error();
  const GrantTable* table = app.context().grants.get();
  // Without a grant table the scope is null, and check_open_url decides on that null scope.
  const ScopeLists* scope = table ? table->global_scope(kPluginName) : nullptr;
  if (auto st = check_open_url(scope, *normal, with); !st) return std::move(st).error();
  return normal;
}

Status open_in_scope(const AppHandle& app, std::string_view url,
                     const std::optional<std::string>& with) {
  auto normal = admit(app, url, with);
  if (!normal) return std::move(normal).error();
  return open_default(*normal);
}

PluginPtr init(bool intercept_links) { return std::make_shared<Opener>(intercept_links); }

}  // namespace velmora::fw::plugins::opener
