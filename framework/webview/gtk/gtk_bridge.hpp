// The page bridge on WebKitGTK: the "ipc" URI scheme, responders and channels.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app/app.hpp"

namespace velmora::fw::gtk {

class GtkApp;

// The bridge script every page gets; it holds no key.
const std::string& bridge_script();
// The script world deliveries to a page are evaluated in, and the script
// every top-level document runs there at its start: it makes the document's
// delivery token and reports it (see deliver_to_page).
inline constexpr const char* kDeliveryWorld = "velmora-delivery";
const std::string& document_script();
// The path a document reports its delivery token to: <path>/<token>.
inline constexpr std::string_view kDocumentReport = "__velmora_document/";
// A token as document_script makes it: 32 lower-case hexadecimal digits.
bool well_formed_document_token(std::string_view token);
// The key a web view's bridge sends with each call, handed to the bridge of
// each page the view commits; empty when none was attached.
void attach_page_key(WebKitWebView* view, const std::string& key);
std::string_view page_key_of(WebKitWebView* view);
void register_ipc_scheme(GtkApp& app);

// A call's request headers: those its command is handed (names in lower
// case), and the page key, which is kept apart from them.
struct CallHeaders {
  std::map<std::string, std::string> for_command;
  std::optional<std::string> page_key;
};
CallHeaders call_headers(SoupMessageHeaders* headers);
// The stream an answer to the page is read from: the bytes, in reads of at
// most 3.5 KiB (see gtk_bridge.cpp). A new reference.
GInputStream* answer_stream(GBytes* bytes);
// The framework's internal plugin, which serves pending channel data.
PluginPtr make_internal_plugin();

}  // namespace velmora::fw::gtk
