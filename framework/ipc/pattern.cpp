/*
 * Parses absolute URLs, either into an owned Url or into a UrlView of the text itself, and matches
 * them against URL patterns built from globs. split does the work for both in one pass: classes
 * first ORs together the byte classes of the whole text, so each later search for '#', '?', '@' or
 * a forbidden host character is skipped when no such byte is present. Url::parse lower-cases the
 * scheme and host and normalises the paths of special schemes. UrlView::parse returns nothing
 * whenever such a change would be needed. UrlPattern::compile splits a pattern into eight parts,
 * each compiled to a Glob, and matches tests each part of a UrlView against them.
 */
#include "framework/ipc/pattern.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace velmora::fw {

namespace {

// Only ASCII letters are changed; no locale is consulted.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool has_upper(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// Compares a text with a lower-case literal, ignoring the case of the text.
bool iequals(std::string_view text, std::string_view lower_literal) {
  if (text.size() != lower_literal.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (lower(text[i]) != lower_literal[i]) return false;
  return true;
}

// The schemes the URL standard calls special; only these get a default port, a required host and
// path normalisation here.
bool is_special(std::string_view scheme) {
  return iequals(scheme, "http") || iequals(scheme, "https") || iequals(scheme, "ws") ||
         iequals(scheme, "wss") || iequals(scheme, "ftp");
}

std::string_view default_port(std::string_view scheme) {
  if (iequals(scheme, "http") || iequals(scheme, "ws")) return "80";
  if (iequals(scheme, "https") || iequals(scheme, "wss")) return "443";
  if (iequals(scheme, "ftp")) return "21";
  return {};
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "" for no port or the scheme's default port, else the canonical decimal
// text (a view of `text` without its leading zeros); nothing for a bad port.
std::optional<std::string_view> canonical_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return text;
  if (!std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    value = value * 10 + unsigned(c - '0');
    if (value > 65535) return std::nullopt;
  }
  std::size_t zeros = 0;
  while (zeros + 1 < text.size() && text[zeros] == '0') ++zeros;
  text.remove_prefix(zeros);
  if (text == default_port(scheme)) return std::string_view();
  return text;
}

bool is_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }

bool is_dot_dot(std::string_view seg) {
  return seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e" || seg == ".%2E" ||
         seg == "%2E." || seg == "%2E%2E";
}

// True when a path starting with "/" has a "." or ".." segment.
bool has_dot_segment(std::string_view path) {
  // Only a "/" followed by '.' or '%' can start a dot segment, which also covers "%2e". A segment
  // such as ".hidden" is not a dot segment.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (path[i] != '/' || (path[i + 1] != '.' && path[i + 1] != '%')) continue;
    std::size_t end = path.find('/', i + 1);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i + 1, end - i - 1);
    if (is_dot(seg) || is_dot_dot(seg)) return true;
  }
  return false;
}

// Removes "." and ".." segments of a hierarchical path.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  // Because the loop runs while pos <= size, a path ending in "/" yields a final empty segment,
  // which keeps the trailing slash. For example, "/a/b/../c/." keeps a and c, and the last "."
  // sets trailing, giving "/a/c/".
  std::size_t pos = 1;  // path starts with "/"
  bool trailing = false;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    bool last = end == path.size();
    if (is_dot(seg)) {
      trailing = last;
    } else if (is_dot_dot(seg)) {
      // A ".." at the root is dropped, so "/.." becomes "/".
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
  // Character classes are refused because matches has no support for them.
  if (pattern.find_first_of("[]") != std::string_view::npos)
    return Error(fmt::format("unsupported glob pattern `{}`", pattern));
  Glob g;
  g.source_ = std::string(pattern);
  g.question_mark_ = question_mark;
  // With question_mark false, '?' is an ordinary literal character.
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
      // substr clamps to the text's length, so a text shorter than the literal compares unequal.
      return text.substr(0, literal_.size()) == literal_;
    case Kind::General:
      break;
  }
  // Greedy match, backtracking to the last "*" only.
  const std::string& p = source_;
  // On a mismatch, the last '*' absorbs one more text character and matching resumes just after
  // it. For "a*c" against "abc": 'a' matches, '*' sets mark 1, 'c' fails against 'b', so ti
  // becomes 2 and 'c' matches; the pattern is used up, so it matches.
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

namespace {

// An absolute URL split into views of its text, scheme, host, port and path
// as written (the port checked).
struct RawUrl {
  // These are views into the text passed to split, so that text must outlive them.
  UrlView parts;
  bool special = false;
  // A special URL with backslashes: not split, they must become "/" first.
  bool backslashes = false;
  std::uint8_t classes = 0;  // of the whole text, see below
};

// Byte classes: spaces and control characters, characters a domain may not
// hold (and those of them that survive the split of the authority), upper-case
// letters, and the separators worth searching for.
constexpr std::uint8_t kControl = 1, kHost = 2, kHostRare = 4, kUpper = 8, kBackslash = 16,
                       kHash = 32, kQuery = 64, kAt = 128;
constexpr std::string_view kHostRareChars = "%<>[\\]^|";
// This is used for the tail bytes that the 16-byte loop leaves over, and it must give the same
// classes as that loop.
constexpr std::array<std::uint8_t, 256> kCharClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c <= 0x20; ++c) t[c] = kControl;
  t[0x7f] = kControl;
  for (unsigned char c : std::string_view("#/:?@")) t[c] |= kHost;
  for (unsigned char c : kHostRareChars) t[c] |= kHost | kHostRare;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kUpper;
  t['\\'] |= kBackslash;
  t['#'] |= kHash;
  t['?'] |= kQuery;
  t['@'] |= kAt;
  return t;
}();

// The classes of any byte of `text`, 16 bytes at a time where it can.
std::uint8_t classes(std::string_view text) {
  using Bytes = std::uint8_t __attribute__((vector_size(16)));
  std::uint8_t any = 0;
  std::size_t i = 0;
  if (text.size() >= 16) {
    Bytes acc{};
    for (; i + 16 <= text.size(); i += 16) {
      Bytes c;
      std::memcpy(&c, text.data() + i, sizeof c);
      auto is = [&](char x) { return Bytes(c == std::uint8_t(x)); };
      // These must be the same characters as kHostRareChars.
      Bytes rare = is('%') | is('<') | is('>') | is('[') | is('\\') | is(']') | is('^') | is('|');
      acc |= (Bytes(c <= 0x20) | is(0x7f)) & kControl;
      acc |= (rare | is('#') | is('/') | is(':') | is('?') | is('@')) & kHost;
      acc |= rare & kHostRare;
      // Subtracting 'A' wraps lower bytes to large values, so one unsigned comparison tests for
      // 'A' to 'Z'.
      acc |= Bytes(Bytes(c - std::uint8_t('A')) <= std::uint8_t('Z' - 'A')) & kUpper;
      acc |= (is('\\') & kBackslash) | (is('#') & kHash) | (is('?') & kQuery) | (is('@') & kAt);
    }
    for (int k = 0; k < 16; ++k) any |= acc[k];
  }
  for (; i < text.size(); ++i) any |= kCharClass[std::uint8_t(text[i])];
  return any;
}

bool is_scheme_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// Fills `raw`; the error text, or null.
const char* split(std::string_view text, RawUrl& raw) {
  const std::uint8_t all = classes(text);
  if (all & kControl) return "invalid URL character";
  // The scheme: a letter, then scheme characters up to the first ":".
  std::size_t colon = 1;
  // A text that does not start with a letter followed by scheme characters and ':' is reported as
  // relative.
  if (text.empty() || !is_alpha(text[0])) return "relative URL without a base";
  while (colon < text.size() && is_scheme_char(text[colon])) ++colon;
  if (colon == text.size() || text[colon] != ':') return "relative URL without a base";
  raw.classes = all;
  UrlView& url = raw.parts;
  url.scheme = text.substr(0, colon);
  raw.special = is_special(url.scheme);
  std::string_view r = text.substr(colon + 1);
  // A special URL with backslashes stops here without being split: Url::parse replaces them and
  // splits again, while UrlView::parse declines it.
  if (raw.special && (all & kBackslash)) {
    raw.backslashes = true;
    return nullptr;
  }

  // Fragment and query come off the end first.
  if (all & kHash) {
    if (auto hash = r.find('#'); hash != std::string_view::npos) {
      url.fragment = r.substr(hash + 1);
      r = r.substr(0, hash);
    }
  }
  if (all & kQuery) {
    if (auto q = r.find('?'); q != std::string_view::npos) {
      url.query = r.substr(q + 1);
      r = r.substr(0, q);
    }
  }

  if (r.substr(0, 2) == "//") {
    url.has_authority = true;
    r = r.substr(2);
    std::size_t slash = r.find('/');
    std::string_view authority = r.substr(0, slash);
    r = slash == std::string_view::npos ? std::string_view() : r.substr(slash);
    if (auto at = (all & kAt) ? authority.rfind('@') : std::string_view::npos;
        at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto c = userinfo.find(':');
      url.username = userinfo.substr(0, c);
      if (c != std::string_view::npos) url.password = userinfo.substr(c + 1);
    }
    std::string_view host = authority, port;
    // A bracketed host keeps its brackets; inside them only hex digits, ':' and '.' are allowed.
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return "invalid IPv6 address";
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return "invalid IPv6 address";
        port = after.substr(1);
      }
      for (char c : host.substr(1, host.size() - 2))
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
          return "invalid IPv6 address";
    } else {
      auto c = authority.find(':');
      if (c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
      }
      // Only the rarer forbidden characters can be left in the host here.
      if ((all & kHostRare) && (classes(host) & kHost)) return "invalid domain character";
    }
    if (raw.special && host.empty()) return "empty host";
    url.host = host;
    auto canonical = canonical_port(port, url.scheme);
    if (!canonical) return "invalid port number";
    url.port = *canonical;
  } else if (raw.special) {
    return "empty host";
  }
  url.path = r;
  return nullptr;
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  RawUrl raw;
  if (const char* error = split(text, raw)) return Error(error);
  // unslashed owns the text that the second split's views point into, so it must live until the
  // strings below are copied.
  std::string unslashed;  // only built when a special URL uses backslashes
  if (raw.backslashes) {
    unslashed = std::string(text);
    std::replace(unslashed.begin(), unslashed.end(), '\\', '/');
    // raw is reset because split sets optional parts only when they are present.
    raw = RawUrl();
    if (const char* error = split(unslashed, raw)) return Error(error);
  }
  const UrlView& v = raw.parts;
  Url url;
  url.scheme = to_lower(v.scheme);
  url.username = std::string(v.username);
  url.password = std::string(v.password);
  url.has_authority = v.has_authority;
  url.host = to_lower(v.host);
  url.port = std::string(v.port);
  // Non-special paths are kept verbatim; special ones become "/" when empty, and their dot
  // segments are resolved.
  if (!raw.special)
    url.path = std::string(v.path);
  else if (v.path.empty())
    url.path.push_back('/');  // `= "/"` draws a false g++ 12 -Wrestrict warning
  else if (has_dot_segment(v.path))
    url.path = remove_dot_segments(v.path);
  else
    url.path = std::string(v.path);
  if (v.query) url.query = std::string(*v.query);
  if (v.fragment) url.fragment = std::string(*v.fragment);
  return url;
}

// The view borrows the Url's strings and stays valid only while that Url lives unchanged.
UrlView::UrlView(const Url& url)
    : scheme(url.scheme),
      username(url.username),
      password(url.password),
      has_authority(url.has_authority),
      host(url.host),
      port(url.port),
      path(url.path) {
  if (url.query) query = *url.query;
  if (url.fragment) fragment = *url.fragment;
}

Result<std::optional<UrlView>> UrlView::parse(std::string_view text) {
  RawUrl raw;
  if (const char* error = split(text, raw)) return Error(error);
  // An empty optional, unlike an error, means the text parses but its view would differ from
  // Url::parse's result: backslashes, an upper-case scheme or host, or dot segments.
  if (raw.backslashes ||
      ((raw.classes & kUpper) && (has_upper(raw.parts.scheme) || has_upper(raw.parts.host))))
    return std::optional<UrlView>();
  UrlView& v = raw.parts;
  if (raw.special) {
    if (v.path.empty())
      v.path = "/";
    else if (has_dot_segment(v.path))
      return std::optional<UrlView>();
  }
  return std::optional<UrlView>(v);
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

  // Without userinfo, both parts match anything. With userinfo but no ':', the password must be
  // empty.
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
  std::string_view port = "*";
  if (port_text != "*") {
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
  // Only the host is lowered, matching Url::parse. Path, query and fragment compare
  // case-sensitively.
  std::string host_lower = to_lower(hostname);
  const std::string_view texts[] = {protocol, username, password, host_lower,
                                    port,     pathname, search,   hash};
  Glob* slots[] = {&p.protocol_, &p.username_, &p.password_, &p.hostname_,
                   &p.port_,     &p.pathname_, &p.search_,   &p.hash_};
  // The eight slots must stay in the same order as the eight texts.
  for (std::size_t i = 0; i < 8; ++i) {
    auto g = glob(texts[i]);
    if (!g) return unsupported();
    *slots[i] = std::move(*g);
  }
  return p;
}

bool UrlPattern::matches(const UrlView& url) const {
  // An absent query or fragment is matched as empty text.
  return protocol_.matches(url.scheme) && hostname_.matches(url.host) && port_.matches(url.port) &&
         pathname_.matches(url.path) && search_.matches(url.query.value_or(std::string_view())) &&
         hash_.matches(url.fragment.value_or(std::string_view())) &&
         username_.matches(url.username) && password_.matches(url.password);
}

}  // namespace velmora::fw
