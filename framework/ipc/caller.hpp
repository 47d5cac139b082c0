// Which document made an IPC request: the web view's own page, or something
// framed in it. The web engine hands the scheme handler the request's Origin
// header, which page script cannot set, and the headers the caller chose;
// the page key is a secret that only the top frame's bridge script holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::fw {

// The request header that carries the page key of a bridge call.
inline constexpr std::string_view kPageKeyHeader = "velmora-page-key";

enum class CallerKind {
  // The page, or a document of its origin calling through the page's bridge.
  Page,
  // A document of the page's origin that did not send the page's key (its
  // own fetch from a frame or a worker).
  PageOrigin,
  // Anything else: a frame of another origin, a sandboxed frame ("null"),
  // a request without an Origin header (an image, a form, a no-cors fetch).
  Foreign,
};

// The origin of `url` as a web engine writes it in an Origin header
// ("https://host", "http://host:8080", the default port left out); none for
// a URL without a host or one that does not parse, whose origin is opaque.
std::optional<std::string> serialized_origin(std::string_view url);

// `page_url`: the web view's current address; `origin`, `key`: the request's
// Origin and page-key headers (null when absent); `page_key`: the key of the
// web view's bridge (an empty key matches nothing).
CallerKind classify_caller(std::string_view page_url, const std::string* origin,
                           const std::string* key, std::string_view page_key);

// A new page key: 32 hexadecimal digits from the system's random source.
std::string new_page_key();

}  // namespace velmora::fw
