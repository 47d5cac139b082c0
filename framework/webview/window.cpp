/*
 * Places windows on monitors, tracks which events a page listens to, and resolves configured
 * window URLs. The fit helpers clamp each axis on its own. PageListeners guards its map with a
 * mutex and ignores calls from replaced pages.
 */
#include "framework/webview/window.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::fw {

Area work_area(const Monitor& m) {
  // A zero work width or height means no work area was given, so the whole monitor is used.
  if (m.work_width == 0 || m.work_height == 0)
    return {double(m.x), double(m.y), double(m.width), double(m.height)};
  return {double(m.work_x), double(m.work_y), double(m.work_width), double(m.work_height)};
}

std::pair<double, double> fit_size(std::pair<double, double> size, std::pair<double, double> area,
                                   std::pair<double, double> min) {
  auto fit = [](double v, double most, double least) {
    if (std::isnan(v)) return least;
    // A NaN area side sets no upper bound.
    if (!std::isnan(most)) v = std::min(v, most);
    return std::max(v, least);
  };
  return {fit(size.first, area.first, min.first), fit(size.second, area.second, min.second)};
}

std::pair<double, double> fit_position(std::pair<double, double> pos,
                                       std::pair<double, double> size, const Area& area) {
  auto fit = [](double p, double extent, double start, double length) {
    if (std::isnan(p)) return start;
    // Taking the maximum after the minimum keeps the left or top edge inside. For example, with an
    // area at 0 of length 100 and a window extent of 150, p = 30 gives min(30, -50) = -50, then
    // max(-50, 0) = 0.
    p = std::min(p, start + length - extent);
    return std::max(p, start);
  };
  return {fit(pos.first, size.first, area.x, area.width),
          fit(pos.second, size.second, area.y, area.height)};
}

std::optional<std::uint32_t> PageListeners::add(std::string event, std::uint64_t page) {
  std::lock_guard lock(mu_);
  // A call from a page other than the current one registers nothing.
  if (page != page_) return std::nullopt;
  std::uint32_t id = next_++;
  // Id 0 is skipped when the counter wraps around.
  if (next_ == 0) next_ = 1;
  events_[id] = std::move(event);
  return id;
}

bool PageListeners::remove(std::uint32_t id, std::uint64_t page) {
  std::lock_guard lock(mu_);
  return page == page_ && events_.erase(id) > 0;
}

bool PageListeners::listens(std::string_view event) const {
  std::lock_guard lock(mu_);
  for (const auto& [_, e] : events_) {
    if (e == event) return true;
  }
  return false;
}

void PageListeners::new_page(std::uint64_t page) {
  std::lock_guard lock(mu_);
  events_.clear();
  page_ = page;
}

std::uint64_t PageListeners::page() const {
  std::lock_guard lock(mu_);
  return page_;
}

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
