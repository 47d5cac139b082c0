// The headers a page's call carries, as the bridge hands them to commands.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/ipc/caller.hpp"
#include "framework/webview/gtk/gtk_bridge.hpp"

namespace velmora {
namespace {

// Appends the pairs in the given order to fresh request headers and returns what call_headers
// makes of them. The headers are unreferenced afterwards.
fw::gtk::CallHeaders headers_of(const std::vector<std::pair<const char*, const char*>>& given) {
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST);
  for (const auto& [name, value] : given) soup_message_headers_append(h, name, value);
  auto out = fw::gtk::call_headers(h);
  soup_message_headers_unref(h);
  return out;
}

// The expected names in for_command are lowercase whatever the spelling given. A page key sent
// with an empty value yields an empty key, not nullopt.
TEST(CallHeaders, CommandsNeverSeeThePageKey) {
  const struct {
    std::vector<std::pair<const char*, const char*>> given;
    std::map<std::string, std::string> for_command;
    std::optional<std::string> key;
  } cases[] = {
      {{{"Velmora-Page-Key", "0123"}, {"Fox-Socket", "7"}, {"Content-Type", "application/json"}},
       {{"fox-socket", "7"}, {"content-type", "application/json"}},
       "0123"},
      // Any spelling of the name is the same header.
      {{{"VELMORA-PAGE-KEY", "abcd"}, {"fox-command", "1"}}, {{"fox-command", "1"}}, "abcd"},
      {{{"velmora-page-key", ""}}, {}, ""},
      {{{"Fox-Socket", "1"}}, {{"fox-socket", "1"}}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = headers_of(c.given);
    EXPECT_EQ(got.for_command, c.for_command);
    EXPECT_EQ(got.page_key, c.key);
    // This is checked against the name kPageKeyHeader holds, not only against the expected map.
    EXPECT_FALSE(got.for_command.count(std::string(fw::kPageKeyHeader)));
  }
  // Null headers give an empty map.
  EXPECT_TRUE(fw::gtk::call_headers(nullptr).for_command.empty());
}

}  // namespace
}  // namespace velmora
