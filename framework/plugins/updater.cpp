// The updater plugin's commands: check, download, install, download_and_install.
#include "framework/plugins/updater.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "framework/app/config.hpp"
#include "framework/codec/debug.hpp"
#include "framework/codec/json_read.hpp"
#include "framework/codec/utf8.hpp"
#include "framework/ipc/args.hpp"
#include "framework/runtime/async.hpp"
#include "framework/runtime/log.hpp"
#include "framework/runtime/program.hpp"

namespace velmora::fw::plugins {
namespace fs = std::filesystem;
using nlohmann::json;
using updater::Download;
using updater::parse_release;
using updater::Release;
using updater::SemVer;

namespace {

constexpr std::string_view kTarget = kUpdaterLogTarget;
// The shortest time between two progress messages of a download.
constexpr std::chrono::milliseconds kProgressInterval{50};
// How often the last progress message and Finished are offered to a page that
// refuses them for being behind, one interval apart.
constexpr int kLastMessageAttempts = 40;

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "i686";
#elif defined(__arm__)
constexpr std::string_view kArch = "armv7";
#elif defined(__riscv)
constexpr std::string_view kArch = "riscv64";
#else
constexpr std::string_view kArch = "unknown";
#endif
constexpr std::string_view kOs = "linux";

using Headers = std::vector<std::pair<std::string, std::string>>;

// ---- arguments --------------------------------------------------------------

// The plugin's arguments; errors name the short command ("install"), and a
// null counts as an absent key.
class Args {
 public:
  // Args keeps a reference to the request, so it is only used inside invoke while the request is
  // alive; every value the jobs need is copied out before they are spawned.
  Args(std::string command, const InvokeRequest& request)
      : command_(std::move(command)), request_(request) {}

  // The value of a required key.
  Result<const json*> required(std::string_view key) const {
    // arg_value reports an absent key; a key that is present but null is turned into the same
    // missing-argument error, so null and absence read alike.
    auto v = arg_value(request_, key, command_);
    if (v && (*v)->is_null()) return missing_arg(key, command_);
    return v;
  }
  // The value of an optional key; null when absent.
  const json* optional(std::string_view key) const {
    // When the arguments are not an object, every optional key reads as absent instead of failing.
    if (!request_.args.is_object()) return nullptr;
    auto it = request_.args.find(key);
    return it == request_.args.end() || it->is_null() ? nullptr : &*it;
  }

  Result<std::uint32_t> rid(std::string_view key) const {
    // Checked through required first, so a null rid gives a missing-argument error rather than a
    // type error from arg_u32.
    if (auto v = required(key); !v) return v.error();
    return arg_u32(request_, key, command_);
  }

  Result<std::optional<std::string>> opt_string(std::string_view key) const {
    // Absent or null yields an empty optional; a present non-string still fails through
    // arg_string.
    if (!optional(key)) return std::optional<std::string>();
    auto s = arg_string(request_, key, command_);
    if (!s) return s.error();
    return std::optional<std::string>(std::move(*s));
  }

  Result<bool> opt_bool(std::string_view key) const {
    // Absent or null means false.
    if (!optional(key)) return false;
    return arg_bool(request_, key, command_);
  }

  // Milliseconds.
  Result<std::optional<long>> opt_timeout(std::string_view key) const {
    if (!optional(key)) return std::optional<long>();
    auto ms = arg_u64(request_, key, command_);
    if (!ms) return ms.error();
    // Values above LONG_MAX are clamped rather than wrapped, e.g. 2^64-1 becomes LONG_MAX, so a
    // huge timeout stays positive.
    return std::optional<long>(static_cast<long>(std::min<std::uint64_t>(*ms, LONG_MAX)));
  }

  // An object of names to values, or a list of [name, value] pairs.
  Result<Headers> opt_headers(std::string_view key) const {
    // The object form comes back in the json type's key order and cannot repeat a name; the list
    // form keeps its order and duplicates, e.g. [["X-A","1"],["X-A","2"]] gives both pairs. One
    // non-string value fails the whole argument.
    Headers out;
    const json* v = optional(key);
    if (!v) return out;
    auto bad = [&] {
      return invalid_args(key, command_, json_type_error(*v, "a map of header names to values"));
    };
    if (v->is_object()) {
      for (const auto& [name, value] : v->items()) {
        if (!value.is_string()) return bad();
        out.emplace_back(name, value.get<std::string>());
      }
    } else if (v->is_array()) {
      for (const auto& pair : *v) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          return bad();
        out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    } else {
      return bad();
    }
    return out;
  }

  Result<ChannelPtr> channel(std::string_view key) const {
    if (auto v = required(key); !v) return v.error();
    return arg_channel(request_, key, command_);
  }

 private:
  std::string command_;
  const InvokeRequest& request_;
};

// ---- URLs -------------------------------------------------------------------

std::string percent_encode(std::string_view s) {
  // Keeps only RFC 3986 unreserved characters and writes every other byte as %XX in upper case,
  // one escape per byte of a multi-byte character, e.g. "1.0.0+b" becomes "1.0.0%2Bb".
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// The scheme of an absolute URL in lower case, or an error when it does not parse.
Result<std::string> url_scheme(const std::string& url) {
  // The handle is freed by the unique_ptr on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return Error("out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so the callers, not libcurl, decide which
  // scheme is accepted.
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(fmt::format("invalid URL {}: {}", url, curl_url_strerror(rc)));
  char* scheme = nullptr;
  if (curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
    return Error(fmt::format("invalid URL {}: no scheme", url));
  std::string out = scheme;
  curl_free(scheme);
  // Lower-casing lets the callers compare against "https" whatever case the URL used.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- manifest ---------------------------------------------------------------

bool is_rfc3339(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) {
    // Bounds-checked, so the checks below may probe past the end of a short string safely.
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
  };
  // Only called on positions digits() has already accepted.
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  // YYYY-MM-DDTHH:MM:SS
  if (!digits(0, 4) || s.size() < 20 || s[4] != '-' || !digits(5, 2) || s[7] != '-' ||
      !digits(8, 2) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2) ||
      s[13] != ':' || !digits(14, 2) || s[16] != ':' || !digits(17, 2))
    return false;
  // Ranges are checked per field only: day 31 passes in any month, and second 60 is allowed for a
  // leap second.
  if (num(5, 2) < 1 || num(5, 2) > 12 || num(8, 2) < 1 || num(8, 2) > 31 || num(11, 2) > 23 ||
      num(14, 2) > 59 || num(17, 2) > 60)
    return false;
  // Position 19 follows the seconds; an optional fraction needs at least one digit after the dot.
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  // A Z must be the last character.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  // A numeric offset is exactly six characters, e.g. "+05:30", and nothing may follow it.
  if (i < s.size() && (s[i] == '+' || s[i] == '-'))
    return s.size() == i + 6 && digits(i + 1, 2) && s[i + 3] == ':' && digits(i + 4, 2) &&
           num(i + 1, 2) <= 23 && num(i + 4, 2) <= 59;
  // A time with no zone is rejected.
  return false;
}

Result<std::string> string_field(const json& obj, std::string_view key, std::string_view where) {
  // at() requires the key to exist; every caller checks contains() before calling.
  const json& v = obj.at(std::string(key));
  if (!v.is_string())
    return Error(json_type_error(v, fmt::format("a string for `{}`{}", key, where)));
  return v.get<std::string>();
}

// top_level only changes the wording of a missing-field error. The URL must parse with a scheme,
// but any scheme passes here; https is enforced in check and download.
Result<Download> parse_download(const json& obj, std::string_view where, bool top_level) {
  Download d;
  for (const char* key : {"url", "signature"}) {
    // A null field counts as missing.
    if (!obj.contains(key) || obj.at(key).is_null()) {
      if (top_level)
        return Error(fmt::format("the `{}` field was not set on the updater response", key));
      return Error(fmt::format("missing field `{}`{}", key, where));
    }
    auto v = string_field(obj, key, where);
    if (!v) return v.error();
    (std::string_view(key) == "url" ? d.url : d.signature) = std::move(*v);
  }
  if (auto scheme = url_scheme(d.url); !scheme) return scheme.error();
  return d;
}

}  // namespace

// The version comes from `version`, else `name`; every leading 'v' is stripped, so "vv1.2.0" is
// parsed and kept as "1.2.0".
Result<Release> updater::parse_release(const json& j) {
  if (!j.is_object()) return Error(json_type_error(j, "a release object"));
  Release r;
  const json* version = nullptr;
  if (j.contains("version") && !j.at("version").is_null())
    version = &j.at("version");
  else if (j.contains("name") && !j.at("name").is_null())
    version = &j.at("name");
  if (!version) return Error("missing field `version`");
  if (!version->is_string()) return Error(json_type_error(*version, "a version string"));
  std::string_view text = version->get_ref<const std::string&>();
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  auto parsed = SemVer::parse(text);
  if (!parsed) return parsed.error();
  r.version = *parsed;
  r.version_text = std::string(text);

  // notes and pub_date are optional, but when present they must be strings.
  if (j.contains("notes") && !j.at("notes").is_null()) {
    auto v = string_field(j, "notes", "");
    if (!v) return v.error();
    r.notes = *v;
  }
  if (j.contains("pub_date") && !j.at("pub_date").is_null()) {
    auto v = string_field(j, "pub_date", "");
    if (!v) return v.error();
    if (!is_rfc3339(*v))
      return Error(fmt::format("invalid value for `pub_date`: {} is not an RFC 3339 date-time",
                               debug_quote(*v)));
    r.pub_date = *v;
  }
  // With `platforms`, every entry must parse or the whole release fails, and the top-level url and
  // signature are ignored; without it, they are required. Exactly one of platforms and single ends
  // up set, which check relies on.
  if (j.contains("platforms") && !j.at("platforms").is_null()) {
    const json& p = j.at("platforms");
    if (!p.is_object()) return Error(json_type_error(p, "a map of platforms"));
    // Emplaced even for an empty object, so an empty map makes check report that no platform was
    // found.
    r.platforms.emplace();
    for (const auto& [key, value] : p.items()) {
      std::string where = fmt::format(" in platform `{}`", key);
      if (!value.is_object())
        return Error(json_type_error(value, fmt::format("a platform object{}", where)));
      auto d = parse_download(value, where, false);
      if (!d) return d.error();
      (*r.platforms)[key] = std::move(*d);
    }
  } else {
    auto d = parse_download(j, "", true);
    if (!d) return d.error();
    r.single = std::move(*d);
  }
  return r;
}

// ---- plugin state -----------------------------------------------------------

struct UpdaterPlugin::Update {
  // The headers, timeout and proxy of the check are kept so that the download reuses them.
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  json raw_json;
  std::string download_url;
  std::string signature;
  Headers headers;
  std::optional<long> timeout_ms;
  std::optional<std::string> proxy;
};

struct UpdaterPlugin::Impl {
  // Held by shared_ptr, so spawned jobs keep it alive while they run.
  UpdaterOptions options;
  std::vector<std::string> endpoints;
  std::string pubkey;
  // Used until setup picks a version from the options or the context.
  std::string current_version = "1.0.0";
  fs::path install_dir;

  // mu guards next_rid, updates and bytes; install_mu is separate, so installs do not block
  // lookups.
  std::mutex mu;
  // One counter serves both maps, so a rid names at most one resource, and release can erase it
  // from both.
  std::uint32_t next_rid = 1;
  std::map<std::uint32_t, std::shared_ptr<Update>> updates;
  std::map<std::uint32_t, std::shared_ptr<updater::DownloadBuffer>> bytes;
  std::mutex install_mu;  // one installation at a time

  std::uint32_t keep(std::shared_ptr<Update> u) {
    std::lock_guard lock(mu);
    std::uint32_t rid = next_rid++;
    updates[rid] = std::move(u);
    return rid;
  }
  std::uint32_t keep(std::shared_ptr<updater::DownloadBuffer> b) {
    std::lock_guard lock(mu);
    std::uint32_t rid = next_rid++;
    bytes[rid] = std::move(b);
    return rid;
  }
  // Returns a shared_ptr copy, so a release while a download runs does not free the update in use.
  Result<std::shared_ptr<Update>> update(std::uint32_t rid) {
    std::lock_guard lock(mu);
    auto it = updates.find(rid);
    if (it == updates.end()) return Error(fmt::format("resource id {} is invalid", rid));
    return it->second;
  }
  // Removes the entry, so a bytes rid can be installed only once; a second use reports an invalid
  // id.
  Result<std::shared_ptr<updater::DownloadBuffer>> take_bytes(std::uint32_t rid) {
    std::lock_guard lock(mu);
    auto it = bytes.find(rid);
    if (it == bytes.end()) return Error(fmt::format("resource id {} is invalid", rid));
    auto b = std::move(it->second);
    bytes.erase(it);
    return b;
  }

  Headers request_headers(std::string_view accept, const Headers& extra) const {
    // Accept and User-Agent come first and caller headers are appended after them without removing
    // duplicates, so a caller's header of the same name is sent as well.
    Headers h{{"Accept", std::string(accept)},
              {"User-Agent", fmt::format("velmora-updater/{}", kUpdaterVersion)}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }

  struct CheckArgs {
    Headers headers;
    std::optional<long> timeout_ms;
    std::optional<std::string> proxy;
    std::optional<std::string> target;
  };

  Result<std::shared_ptr<Update>> check(const CheckArgs& a);
  Result<std::shared_ptr<updater::DownloadBuffer>> download(const Update& u,
                                                            const Headers& headers,
                                                            std::optional<long> timeout_ms,
                                                            const ChannelPtr& channel);
  Status install(const Update& u, std::span<const std::uint8_t> bytes);
};

Result<std::shared_ptr<UpdaterPlugin::Update>> UpdaterPlugin::Impl::check(const CheckArgs& a) {
  if (endpoints.empty()) return Error("Updater does not have any endpoints set.");
  // Without a target, "linux" fills `{{target}}`; the platform lookup below still uses the two
  // fallback keys.
  std::string target = a.target.value_or(std::string(kOs));
  const std::pair<std::string_view, std::string> vars[] = {
      {"current_version", current_version},
      {"target", target},
      {"arch", std::string(kArch)},
      {"bundle_type", options.bundle_type},
  };
  std::vector<std::string> urls;
  for (std::string url : endpoints) {
    for (const auto& [name, value] : vars)
      replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), percent_encode(value));
    // The format string yields "{{name}}", since doubled braces are literal in fmt.
    for (const auto& [name, value] : vars) replace_all(url, fmt::format("{{{{{}}}}}", name), value);
    // Every endpoint is validated before any request, so one non-https endpoint fails the whole
    // check.
    auto scheme = url_scheme(url);
    if (!scheme) return scheme.error();
    if (*scheme != "https")
      return Error("The configured updater endpoint must use a secure protocol like `https`.");
    urls.push_back(std::move(url));
  }

  std::optional<Error> last_error;
  std::optional<Release> release;
  json raw;
  // Endpoints are tried in order, and the first that yields a valid release wins.
  for (const auto& url : urls) {
    log::debug(kTarget, "checking for updates at {}", url);
    updater::HttpRequest req;
    req.url = url;
    req.headers = request_headers("application/json", a.headers);
    req.timeout_ms = a.timeout_ms;
    req.proxy = a.proxy;
    req.ca_file = options.ca_file;
    auto resp = updater::http_get(req);
    if (!resp) {
      log::error(kTarget, "failed to check for updates: {}", resp.error());
      last_error = resp.error();
      continue;
    }
    // A 204 means no update and ends the check at once; later endpoints are not tried.
    if (resp->status == 204) {
      log::debug(kTarget, "update endpoint returned 204 No Content");
      return std::shared_ptr<Update>();
    }
    // A bad status does not set last_error, so if an earlier endpoint failed otherwise, that
    // earlier error is reported; if every endpoint fails on status, the generic error is.
    if (resp->status < 200 || resp->status > 299) {
      log::error(kTarget, "update endpoint answered with status {}", resp->status);
      continue;
    }
    JsonRead read =
        read_json({reinterpret_cast<const char*>(resp->body.data()), resp->body.size()});
    if (!read.value) {
      const char* why = read.too_deep ? "is nested too deeply" : "is not valid JSON";
      last_error = Error(fmt::format("the update response from {} {}", url, why));
      log::error(kTarget, "{}", *last_error);
      continue;
    }
    json body = std::move(*read.value);
    auto parsed = parse_release(body);
    if (!parsed) {
      log::error(kTarget, "failed to read the update response: {}", parsed.error());
      last_error = parsed.error();
      continue;
    }
    release = std::move(*parsed);
    raw = std::move(body);
    // Cleared because a release was found, so an earlier endpoint's failure is not reported.
    last_error.reset();
    break;
  }
  if (!release) {
    if (last_error) return *last_error;
    return Error("Could not fetch a valid release JSON from the remote");
  }

  // The current version is parsed on each check, so a malformed one fails only after the network
  // round.
  auto current = SemVer::parse(current_version);
  if (!current) return current.error();
  // Only a strictly newer version is an update; an equal or older one answers null.
  if (!(release->version > *current)) {
    log::debug(kTarget, "no update: {} is not newer than {}", release->version_text,
               current_version);
    return std::shared_ptr<Update>();
  }

  Download chosen;
  if (release->platforms) {
    std::vector<std::string> keys;
    // An explicit target is the only key tried; otherwise a bundle-specific key is tried, then a
    // generic one, e.g. "linux-x86_64-appimage" then "linux-x86_64".
    if (a.target)
      keys.push_back(*a.target);
    else
      keys = {fmt::format("{}-{}-{}", kOs, kArch, options.bundle_type),
              fmt::format("{}-{}", kOs, kArch)};
    bool found = false;
    for (const auto& key : keys) {
      auto it = release->platforms->find(key);
      if (it != release->platforms->end()) {
        chosen = it->second;
        found = true;
        break;
      }
    }
    if (!found) {
      if (a.target)
        return Error(
            fmt::format("the platform `{}` was not found in the response `platforms` "
                        "object",
                        *a.target));
      return Error(
          fmt::format("None of the fallback platforms `{}` were found in the response "
                      "`platforms` object",
                      debug_list(keys)));
    }
  } else {
    // single is set whenever platforms is absent, as parse_release guarantees.
    chosen = *release->single;
  }

  auto u = std::make_shared<Update>();
  u->current_version = current_version;
  u->version = release->version_text;
  u->date = release->pub_date;
  u->body = release->notes;
  u->raw_json = std::move(raw);
  u->download_url = chosen.url;
  u->signature = chosen.signature;
  u->headers = a.headers;
  u->timeout_ms = a.timeout_ms;
  u->proxy = a.proxy;
  log::info(kTarget, "update {} found at {}", u->version, u->download_url);
  return u;
}

Result<std::shared_ptr<updater::DownloadBuffer>> UpdaterPlugin::Impl::download(
    const Update& u, const Headers& headers, std::optional<long> timeout_ms,
    const ChannelPtr& channel) {
  // The scheme is checked here because parse_download accepts any scheme.
  auto scheme = url_scheme(u.download_url);
  if (!scheme) return scheme.error();
  if (*scheme != "https")
    return Error(fmt::format("the update download URL {} does not use the `https` protocol",
                             u.download_url));

  // A failed send is logged at debug level and never fails the download; the result only tells the
  // callers whether the page took the message.
  auto send = [&](const json& message) {
    if (!channel) return false;
    if (auto st = channel->send_json(message); !st) {
      log::debug(kTarget, "failed to send download progress: {}", st.error());
      return false;
    }
    return true;
  };
  // Progress goes to the page at most once per interval and carries every
  // byte received since the last message the page took, so that the lengths
  // add up to the download; the rest goes just before Finished.
  using Clock = std::chrono::steady_clock;
  std::uint64_t unsent = 0;
  Clock::time_point last_progress = Clock::now();
  // last_progress moves even when the send fails, so a refused message is retried one interval
  // later, not on every chunk; the unsent bytes carry over into it.
  auto send_progress = [&] {
    last_progress = Clock::now();
    if (unsent > 0 && send({{"event", "Progress"}, {"data", {{"chunkLength", unsent}}}}))
      unsent = 0;
  };
  // The last messages are tried again for a while when the page is behind.
  auto send_last = [&](auto&& try_send) {
    // Up to 40 tries with a 50 ms sleep after each failure, so at most about two seconds.
    for (int attempt = 0; attempt < kLastMessageAttempts && !try_send(); ++attempt)
      std::this_thread::sleep_for(kProgressInterval);
  };
  // The check's headers are sent first and the download's headers are appended after them.
  Headers all = u.headers;
  all.insert(all.end(), headers.begin(), headers.end());
  const std::uint64_t limit = options.limits.download_bytes;
  // Reserved before any request, so a limit that cannot be reserved fails without network traffic.
  auto reserved = updater::DownloadBuffer::reserve(limit);
  if (!reserved) return reserved.error();
  std::shared_ptr<updater::DownloadBuffer> data = std::move(*reserved);
  // Set when the download passed its bound and the transfer was stopped for it.
  std::optional<Error> refused;
  updater::HttpRequest req;
  req.url = u.download_url;
  req.headers = request_headers("application/octet-stream", all);
  // A timeout given to download overrides the one given to check.
  req.timeout_ms = timeout_ms ? timeout_ms : u.timeout_ms;
  req.proxy = u.proxy;
  req.ca_file = options.ca_file;
  req.on_start = [&](long, std::optional<std::uint64_t> length) {
    // A length announced above the limit stops the transfer before any body is read; an unknown
    // length passes and reaches the page as null.
    if (length && *length > limit) {
      refused = Error(fmt::format("the update download ({} bytes) is larger than the limit of {}",
                                  *length, updater::size_text(limit)));
      return false;
    }
    send({{"event", "Started"},
          {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
    // Restarted here so the first progress message waits one full interval after Started.
    last_progress = Clock::now();
    return true;
  };
  req.on_data = [&](std::span<const std::uint8_t> piece) {
    // Refused as soon as it passes the bound, whatever length was announced.
    if (!data->append(piece)) {
      refused = Error(fmt::format("the update download is larger than the limit of {}",
                                  updater::size_text(limit)));
      return false;
    }
    unsent += piece.size();
    if (channel && Clock::now() - last_progress >= kProgressInterval) send_progress();
    return true;
  };
  log::debug(kTarget, "downloading {}", u.download_url);
  auto resp = updater::http_get(req);
  // Checked first, so the limit message is returned rather than whatever http_get reports for the
  // transfer it was told to stop.
  if (refused) {
    log::error(kTarget, "download of update {} refused: {}", u.version, *refused);
    return *refused;
  }
  if (!resp) return resp.error();
  // The status is judged only after the body arrived, but the size limit applied to that body too.
  if (resp->status < 200 || resp->status > 299)
    return Error(
        fmt::format("Download request failed with status: {}", updater::status_text(resp->status)));
  if (channel) {
    // The remaining bytes are flushed first; Finished is retried only when the last progress got
    // through, and is otherwise sent once.
    send_last([&] {
      send_progress();
      return unsent == 0;
    });
    // A page that never took the last progress is not waited for again.
    if (unsent == 0)
      send_last([&] { return send({{"event", "Finished"}}); });
    else
      send({{"event", "Finished"}});
  }
  // Frees the spare room reserved up to the limit.
  data->shrink();
  log::info(kTarget, "downloaded {} bytes of update {}", data->size(), u.version);
  return data;
}

Status UpdaterPlugin::Impl::install(const Update& u, std::span<const std::uint8_t> data) {
  // Nothing is unpacked before the signature and the signed version pass.
  if (pubkey.empty()) return Error("the updater public key is not configured");
  // Verification runs outside install_mu, so several updates may verify at once, while unpacking
  // is serialized below.
  if (auto st = updater::verify_update(pubkey, u.signature, data, u.version); !st) {
    log::error(kTarget, "update {} refused: {}", u.version, st.error());
    return st;
  }
  // Held only around unpacking, so at most one archive is written into install_dir at a time.
  std::lock_guard lock(install_mu);
  if (auto st = updater::install_archive(data, install_dir, options.install_ops, options.limits);
      !st) {
    log::error(kTarget, "failed to install update {}: {:#}", u.version, st.error());
    return st;
  }
  log::info(kTarget, "installed update {} into {}", u.version, install_dir.string());
  return {};
}

// ---- plugin -----------------------------------------------------------------

UpdaterPlugin::UpdaterPlugin(UpdaterOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

UpdaterPlugin::~UpdaterPlugin() = default;

Status UpdaterPlugin::setup(AppHandle& app) {
  const Context& ctx = app.context();
  Impl& s = *impl_;
  // The precedence is the options, then the package version, then the context version, then the
  // "1.0.0" default.
  if (!s.options.current_version.empty())
    s.current_version = s.options.current_version;
  else if (!ctx.package.version.empty())
    s.current_version = ctx.package.version;
  else if (!ctx.version.empty())
    s.current_version = ctx.version;

  if (!s.options.install_dir.empty()) {
    s.install_dir = s.options.install_dir;
  } else {
    // The folder of the program file as started, which an install keeps in
    // place; never the folder the replaced file was moved to.
    auto exe = program_path();
    if (!exe)
      return Error(fmt::format("failed to find the running program: {}", exe.error().message()));
    s.install_dir = exe->parent_path();
  }

  // Without updater settings no endpoints or key are set, so check fails for lack of endpoints and
  // install fails for lack of a key.
  auto it = ctx.plugins.find("updater");
  if (it == ctx.plugins.end() || it->second.is_null()) return {};
  const json& cfg = it->second;
  if (!cfg.is_object()) return Error("invalid updater settings: expected an object");
  // Endpoints are appended in their listed order, which is the order check tries them in.
  if (cfg.contains("endpoints")) {
    const json& eps = cfg.at("endpoints");
    if (!eps.is_array()) return Error("invalid updater settings: `endpoints` must be a list");
    for (const auto& e : eps) {
      if (!e.is_string())
        return Error("invalid updater settings: every endpoint must be a URL string");
      s.endpoints.push_back(e.get<std::string>());
    }
  }
  if (cfg.contains("pubkey")) {
    if (!cfg.at("pubkey").is_string())
      return Error("invalid updater settings: `pubkey` must be a string");
    s.pubkey = cfg.at("pubkey").get<std::string>();
  }
  return {};
}

// Erases the rid from both maps and tells whether anything was removed. A job already running
// keeps its own shared_ptr and goes on.
bool UpdaterPlugin::release(std::uint32_t rid) {
  std::lock_guard lock(impl_->mu);
  return impl_->updates.erase(rid) + impl_->bytes.erase(rid) > 0;
}

namespace {

// What a command job gives back: the answer, and whether to restart after answering.
struct Outcome {
  json value;
  bool restart = false;
};

// The job runs on the blocking pool; the completion callback answers the page, and it uses the raw
// handle, so it relies on the app outliving the job.
template <class Job>
void run_task(AppHandle& app, ResponderPtr responder, Job job) {
  AppHandle* handle = &app;
  // Checks, downloads and installs wait on the network for as long as a transfer takes.
  Runtime::global().spawn_blocking(
      Pool::Waiting, [job = std::move(job)]() mutable -> Result<Outcome> { return job(); },
      [handle, responder](JobResult<Result<Outcome>> done) {
        // The job produced no result at all; its join error text is sent instead.
        if (auto* err = std::get_if<JoinError>(&done)) {
          responder->reject(err->text());
          return;
        }
        auto& r = std::get<0>(done);
        if (!r) {
          responder->reject(fmt::format("{:#}", r.error()));
          return;
        }
        responder->resolve(std::move(r->value));
        // The restart comes only after the answer has been resolved.
        if (r->restart) handle->restart();
      });
}

}  // namespace

// Returns true for every command handled here, including those rejected over a bad argument;
// returns false for any other name. Arguments and rids are validated synchronously, so their
// errors reject before any job starts.
bool UpdaterPlugin::invoke(AppHandle& app, const std::string& command, InvokeRequest& request) {
  auto impl = impl_;
  ResponderPtr responder = request.responder;
  auto fail = [&](const Error& e) {
    responder->reject(e.message());
    return true;
  };
  Args args(command, request);

  if (command == "check") {
    Impl::CheckArgs a;
    auto headers = args.opt_headers("headers");
    if (!headers) return fail(headers.error());
    auto timeout = args.opt_timeout("timeout");
    if (!timeout) return fail(timeout.error());
    auto proxy = args.opt_string("proxy");
    if (!proxy) return fail(proxy.error());
    auto target = args.opt_string("target");
    if (!target) return fail(target.error());
    a.headers = std::move(*headers);
    a.timeout_ms = *timeout;
    a.proxy = *proxy;
    a.target = *target;
    run_task(app, responder, [impl, a]() -> Result<Outcome> {
      auto u = impl->check(a);
      if (!u) return u.error();
      // No update answers null and stores nothing; otherwise the update is kept under a new rid
      // that download and install take.
      if (!*u) return Outcome{json(nullptr)};
      const Update& up = **u;
      json result = {{"rid", impl->keep(*u)},
                     {"currentVersion", up.current_version},
                     {"version", up.version},
                     {"date", up.date ? json(*up.date) : json(nullptr)},
                     {"body", up.body ? json(*up.body) : json(nullptr)},
                     {"rawJson", up.raw_json}};
      return Outcome{std::move(result)};
    });
    return true;
  }

  if (command == "download" || command == "download_and_install") {
    bool and_install = command == "download_and_install";
    auto rid = args.rid("rid");
    if (!rid) return fail(rid.error());
    auto channel = args.channel("onEvent");
    if (!channel) return fail(channel.error());
    auto headers = args.opt_headers("headers");
    if (!headers) return fail(headers.error());
    auto timeout = args.opt_timeout("timeout");
    if (!timeout) return fail(timeout.error());
    auto restart = args.opt_bool("restartAfterInstall");
    if (!restart) return fail(restart.error());
    // The update is looked up now, so an invalid rid rejects at once, and the job owns a reference
    // to it.
    auto update = impl->update(*rid);
    if (!update) return fail(update.error());
    run_task(app, responder,
             [impl, u = *update, ch = *channel, h = std::move(*headers), t = *timeout, and_install,
              r = *restart]() -> Result<Outcome> {
               auto data = impl->download(*u, h, t, ch);
               if (!data) return data.error();
               // A download alone stores its bytes and answers their rid; download_and_install
               // never stores them.
               if (!and_install) return Outcome{json(impl->keep(std::move(*data)))};
               if (auto st = impl->install(*u, (*data)->bytes()); !st) return st.error();
               return Outcome{json(nullptr), r};
             });
    return true;
  }

  if (command == "install") {
    auto update_rid = args.rid("updateRid");
    if (!update_rid) return fail(update_rid.error());
    auto bytes_rid = args.rid("bytesRid");
    if (!bytes_rid) return fail(bytes_rid.error());
    auto restart = args.opt_bool("restartAfterInstall");
    if (!restart) return fail(restart.error());
    auto update = impl->update(*update_rid);
    if (!update) return fail(update.error());
    // Taken before the job runs, so the bytes rid is used up even when the install fails.
    auto bytes = impl->take_bytes(*bytes_rid);
    if (!bytes) return fail(bytes.error());
    run_task(app, responder, [impl, u = *update, b = *bytes, r = *restart]() -> Result<Outcome> {
      if (auto st = impl->install(*u, b->bytes()); !st) return st.error();
      return Outcome{json(nullptr), r};
    });
    return true;
  }
  return false;
}

}  // namespace velmora::fw::plugins
