// Globs over labels and URL texts, URLs, and URL patterns for remote grants.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/runtime/error.hpp"

namespace velmora::fw {

// A compiled glob matched against a whole text, byte by byte, case-sensitively.
// "*" matches any run of bytes (none included); "?" matches one byte unless
// the glob was compiled with `question_mark` false, when it is literal.
class Glob {
 public:
  // Fails on "[" and "]", which this engine does not support.
  static Result<Glob> compile(std::string_view pattern, bool question_mark = true);

  bool matches(std::string_view text) const;
  const std::string& source() const { return source_; }

 private:
  enum class Kind { Exact, Prefix, Any, General };
  Kind kind_ = Kind::Exact;
  std::string source_;
  std::string literal_;  // Exact: the text; Prefix: the part before the final "*"
  bool question_mark_ = true;
};

// A parsed absolute URL. The scheme and host are lower case; `port` is empty
// when absent or the scheme's default port.
struct Url {
  std::string scheme;
  std::string username, password;
  bool has_authority = false;
  std::string host;
  std::string port;
  std::string path;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // Fails on texts that are not absolute URLs: no scheme, a special scheme
  // (http, https, ws, wss, ftp) without a host, a bad port, spaces or control
  // characters, forbidden host characters.
  static Result<Url> parse(std::string_view text);

  std::string to_string() const;
};

// The parts of an absolute URL as views, in the form Url::parse gives them.
struct UrlView {
  std::string_view scheme;
  std::string_view username, password;
  bool has_authority = false;
  std::string_view host;
  std::string_view port;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;

  UrlView() = default;
  // Views into `url`, which must outlive them.
  explicit UrlView(const Url& url);

  // Splits `text` without copying it. Fails like Url::parse on texts that are
  // not absolute URLs; gives nothing for a URL that needs normalising (an
  // upper-case scheme or host, backslashes, dot segments), which Url::parse
  // handles. The parts point into `text` (or at static text).
  static Result<std::optional<UrlView>> parse(std::string_view text);
};

// A URL pattern: one pattern per component, each made of literal text and
// "*" wildcards (any run of characters). Compiled from a pattern text such as
// "https://app.example/*". A missing username or password matches anything;
// a missing port, when a host is given, matches only the default port; a
// missing or empty search or hash, and a missing or empty path or "/",
// become "*".
class UrlPattern {
 public:
  // Fails on named groups, regular expressions, modifiers and escapes.
  static Result<UrlPattern> compile(std::string_view source);

  bool matches(const UrlView& url) const;
  bool matches(const Url& url) const { return matches(UrlView(url)); }

 private:
  Glob protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

}  // namespace velmora::fw
