#include "framework/webview/window.hpp"

namespace velmora::fw {

WindowOptions window_options_from_config(const Context& context, const WindowConfig& config) {
  WindowOptions o;
  o.config = config;
  const std::string& u = config.url;
  if (u.empty()) {
    o.url = context.app_url();
  } else if (u.find("://") != std::string::npos || u.rfind("about:", 0) == 0) {
    o.url = u;
  } else {
    std::string base = context.app_url();
    if (!base.empty() && base.back() != '/') base.push_back('/');
    o.url = base + (u.front() == '/' ? u.substr(1) : u);
  }
  return o;
}

}  // namespace velmora::fw
