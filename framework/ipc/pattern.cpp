#include "framework/ipc/pattern.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace velmora::fw {

namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

bool forbidden_in_host(char c) {
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "" for no port, the canonical decimal text, or nothing for a bad port.
std::optional<std::string> canonical_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::string();
  if (!std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    value = value * 10 + unsigned(c - '0');
    if (value > 65535) return std::nullopt;
  }
  std::string out = std::to_string(value);
  if (out == default_port(scheme)) return std::string();
  return out;
}

// Removes "." and ".." segments of a hierarchical path.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 1;  // path starts with "/"
  bool trailing = false;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    bool last = end == path.size();
    if (seg == "." || seg == "%2e" || seg == "%2E") {
      trailing = last;
    } else if (seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e" || seg == ".%2E" ||
               seg == "%2E." || seg == "%2E%2E") {
      if (!segments.empty()) segments.pop_back();
      trailing = last;
    } else {
      segments.push_back(seg);
      trailing = false;
    }
    pos = end + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (trailing || out.empty()) out += '/';
  return out;
}

}  // namespace

// ---- Glob ----

Result<Glob> Glob::compile(std::string_view pattern, bool question_mark) {
  if (pattern.find_first_of("[]") != std::string_view::npos)
    return Error(fmt::format("unsupported glob pattern `{}`", pattern));
  Glob g;
  g.source_ = std::string(pattern);
  g.question_mark_ = question_mark;
  const std::string_view specials = question_mark ? "*?" : "*";
  std::size_t first = pattern.find_first_of(specials);
  if (first == std::string_view::npos) {
    g.kind_ = Kind::Exact;
    g.literal_ = g.source_;
  } else if (pattern == "*") {
    g.kind_ = Kind::Any;
  } else if (first == pattern.size() - 1 && pattern.back() == '*') {
    g.kind_ = Kind::Prefix;
    g.literal_ = std::string(pattern.substr(0, first));
  } else {
    g.kind_ = Kind::General;
  }
  return g;
}

bool Glob::matches(std::string_view text) const {
  switch (kind_) {
    case Kind::Exact:
      return text == literal_;
    case Kind::Any:
      return true;
    case Kind::Prefix:
      return text.substr(0, literal_.size()) == literal_;
    case Kind::General:
      break;
  }
  // Greedy match, backtracking to the last "*" only.
  const std::string& p = source_;
  std::size_t pi = 0, ti = 0, star = std::string::npos, mark = 0;
  while (ti < text.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && ((question_mark_ && p[pi] == '?') || p[pi] == text[ti])) {
      ++pi;
      ++ti;
    } else if (star != std::string::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// ---- Url ----

Result<Url> Url::parse(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return Error("invalid URL character");
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0]))
    return Error("relative URL without a base");
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return Error("relative URL without a base");
  }
  Url url;
  url.scheme = to_lower(text.substr(0, colon));
  const bool special = is_special(url.scheme);
  std::string_view r = text.substr(colon + 1);
  std::string unslashed;  // only built when a special URL uses backslashes
  if (special && r.find('\\') != std::string_view::npos) {
    unslashed = std::string(r);
    std::replace(unslashed.begin(), unslashed.end(), '\\', '/');
    r = unslashed;
  }

  // Fragment and query come off the end first.
  if (auto hash = r.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(r.substr(hash + 1));
    r = r.substr(0, hash);
  }
  if (auto q = r.find('?'); q != std::string_view::npos) {
    url.query = std::string(r.substr(q + 1));
    r = r.substr(0, q);
  }

  if (r.substr(0, 2) == "//") {
    url.has_authority = true;
    r = r.substr(2);
    std::size_t slash = r.find('/');
    std::string_view authority = r.substr(0, slash);
    r = slash == std::string_view::npos ? std::string_view() : r.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto c = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, c));
      if (c != std::string_view::npos) url.password = std::string(userinfo.substr(c + 1));
    }
    std::string_view host = authority, port;
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return Error("invalid IPv6 address");
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return Error("invalid IPv6 address");
        port = after.substr(1);
      }
      for (char c : host.substr(1, host.size() - 2))
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
          return Error("invalid IPv6 address");
    } else {
      auto c = authority.find(':');
      if (c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
      }
      for (char c : host)
        if (forbidden_in_host(c)) return Error("invalid domain character");
    }
    if (special && host.empty()) return Error("empty host");
    url.host = to_lower(host);
    auto canonical = canonical_port(port, url.scheme);
    if (!canonical) return Error("invalid port number");
    url.port = std::move(*canonical);
  } else if (special) {
    return Error("empty host");
  }

  if (special) {
    if (r.empty())
      url.path = "/";
    else if (r.find("/.") == std::string_view::npos && r.find("/%2") == std::string_view::npos)
      url.path = std::string(r);
    else
      url.path = remove_dot_segments(r);
  } else {
    url.path = std::string(r);
  }
  return url;
}

std::string Url::to_string() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (!port.empty()) out += ":" + port;
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// ---- UrlPattern ----

Result<UrlPattern> UrlPattern::compile(std::string_view source) {
  auto unsupported = [&] { return Error(fmt::format("unsupported URL pattern `{}`", source)); };
  std::size_t sep = source.find("://");
  if (sep == std::string_view::npos || sep == 0) return unsupported();
  std::string protocol = to_lower(source.substr(0, sep));
  std::string_view r = source.substr(sep + 3);

  std::string_view hash = "*", search = "*";
  if (auto h = r.find('#'); h != std::string_view::npos) {
    if (h + 1 < r.size()) hash = r.substr(h + 1);
    r = r.substr(0, h);
  }
  if (auto q = r.find('?'); q != std::string_view::npos) {
    if (q + 1 < r.size()) search = r.substr(q + 1);
    r = r.substr(0, q);
  }
  std::size_t slash = r.find('/');
  std::string_view authority = r.substr(0, slash);
  std::string_view pathname =
      slash == std::string_view::npos ? std::string_view() : r.substr(slash);
  if (pathname.empty() || pathname == "/") pathname = "*";

  std::string_view username = "*", password = "*";
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto c = userinfo.find(':');
    username = userinfo.substr(0, c);
    password = c == std::string_view::npos ? std::string_view() : userinfo.substr(c + 1);
  }
  std::string_view hostname = authority, port_text;
  if (auto c = authority.find(':'); c != std::string_view::npos) {
    hostname = authority.substr(0, c);
    port_text = authority.substr(c + 1);
  }
  if (hostname.empty()) return unsupported();
  std::string port;
  if (port_text == "*") {
    port = "*";
  } else {
    auto canonical = canonical_port(port_text, protocol);
    if (!canonical) return unsupported();
    port = *canonical;
  }

  // Everything but "*" must be literal in this engine.
  for (std::string_view part :
       {std::string_view(protocol), username, password, hostname, pathname, search, hash})
    if (part.find_first_of(":(){}+?\\") != std::string_view::npos) return unsupported();

  UrlPattern p;
  auto glob = [](std::string_view text) { return Glob::compile(text, false); };
  std::string host_lower = to_lower(hostname);
  const std::string_view texts[] = {protocol, username, password, host_lower,
                                    port,     pathname, search,   hash};
  Glob* slots[] = {&p.protocol_, &p.username_, &p.password_, &p.hostname_,
                   &p.port_,     &p.pathname_, &p.search_,   &p.hash_};
  for (std::size_t i = 0; i < 8; ++i) {
    auto g = glob(texts[i]);
    if (!g) return unsupported();
    *slots[i] = std::move(*g);
  }
  return p;
}

bool UrlPattern::matches(const Url& url) const {
  return protocol_.matches(url.scheme) && hostname_.matches(url.host) && port_.matches(url.port) &&
         pathname_.matches(url.path) &&
         search_.matches(url.query ? std::string_view(*url.query) : std::string_view()) &&
         hash_.matches(url.fragment ? std::string_view(*url.fragment) : std::string_view()) &&
         username_.matches(url.username) && password_.matches(url.password);
}

}  // namespace velmora::fw
