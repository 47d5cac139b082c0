/*
 * Builds the application's windows and decides what the main page may open. create builds window
 * "main" from its configuration and installs on_new_window. That handler turns a sized request
 * into a pop-up through open_popup and passes any other URL, once admitted, to the default
 * browser. Every path except a created pop-up denies the web view's own window. open_popup fits
 * the pop-up to the work area from popup_area and fit_popup_size, centres it over "main" with
 * centred, clamps the position and labels it from the POPUPS counter.
 */
#include "src/main_window.hpp"

#include <algorithm>
#include <limits>

#include "framework/app/config.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/plugins/window_state.hpp"
#include "framework/runtime/log.hpp"

namespace velmora::main_window {

namespace {
// Log target of this file's warnings.
constexpr const char* kTarget = "velmora_lib::main_window";
}

// Every open_popup call takes the next number whether or not its window is created, so labels
// never repeat until the unsigned counter wraps.
std::atomic<std::uint32_t> POPUPS{0};

fw::Status create(fw::AppHandle& app) {
  const fw::Context& ctx = app.context();
  auto entry = std::find_if(ctx.windows.begin(), ctx.windows.end(),
                            [](const fw::WindowConfig& w) { return w.label == "main"; });
  // Without a window entry labelled "main" in the context, creation fails and names the config
  // file.
  if (entry == ctx.windows.end()) {
    return fw::Error(fmt::format("{} has no main window", kConfigFileName));
  }
  fw::WindowOptions options = fw::window_options_from_config(ctx, *entry);
  // These settings override the configuration entry: overlay title bar, hidden title and buttons
  // placed at (14, 18).
  options.config.title_bar_style = fw::WindowConfig::TitleBarStyle::Overlay;
  options.config.hidden_title = true;
  options.config.traffic_light_position = std::pair<double, double>(14.0, 18.0);
  fw::AppHandle* handle = &app;
  // The handler keeps only a pointer to `app`, which therefore has to outlive the window.
  options.on_new_window = [handle](fw::NewWindowRequest& request) {
    return on_new_window(*handle, request);
  };
  auto window = app.create_window(options);
  if (!window) return std::move(window).error();
  return {};
}

fw::NewWindowResponse on_new_window(fw::AppHandle& app, fw::NewWindowRequest& request) {
  // A page not of the application's own origin (a frame, or a page put into
  // the main window) opens nothing unless the user's input asked for it.
  const bool refused = request.from_other_origin && !request.user_gesture;
  // One reason text, shared by both refusal warnings.
  const char* why =
      "a page not known to be of the application's origin asked without a user gesture";
  // A sized request becomes our own pop-up window. A refused one is denied before any number is
  // taken from POPUPS.
  if (request.size) {
    if (refused) {
      fw::log::warn(kTarget, "could not open a popup window: {}", why);
      return fw::NewWindowResponse::deny();
    }
    auto popup = open_popup(app, request);
    if (popup) return fw::NewWindowResponse::create(*popup);
    fw::log::warn(kTarget, "could not open a popup window: {:#}", popup.error());
    return fw::NewWindowResponse::deny();
  }
  // Only what the page itself could open through the opener: a frame of
  // another origin must not hand the desktop a file, a program's scheme or a
  // deep link of ours, nor anything at all without the user's input.
  auto admitted = fw::plugins::opener::admit(app, request.url);
  // The opener's check runs first, so a URL it rejects logs that reason even when the request is
  // also refused. Only an admitted URL from an allowed request reaches open_default.
  if (!admitted) {
    fw::log::warn(kTarget, "could not open {} in the browser: {}", request.url, admitted.error());
  } else if (refused) {
    fw::log::warn(kTarget, "could not open {} in the browser: {}", request.url, why);
  } else if (auto st = fw::plugins::opener::open_default(*admitted); !st) {
    fw::log::warn(kTarget, "could not open {} in the browser: {}", request.url, st.error());
  }
  // Links never open inside the application; at most they go to the default browser.
  return fw::NewWindowResponse::deny();
}

// Divides the physical position and size by s, then adds half the leftover room, never a negative
// amount. Example: s = 2, pos (200, 100), size (1600, 1200) and a 400×300 pop-up give x = 100 +
// (800 − 400)·0.5 = 300 and y = 50 + (600 − 300)·0.5 = 200.
std::pair<double, double> centred(double s, std::pair<int, int> pos,
                                  std::pair<unsigned, unsigned> size, double w, double h) {
  double x = pos.first / s + std::max((size.first / s - w) * 0.5, 0.0);
  double y = pos.second / s + std::max((size.second / s - h) * 0.5, 0.0);
  return {x, y};
}

std::optional<fw::Area> popup_area(const fw::WindowPtr& main) {
  // Each missing step gives none: no window, not a web view window, or no monitor. A scale that is
  // zero, negative or NaN also gives none, since !(s > 0) catches NaN.
  auto view = main ? fw::as_webview_window(main) : nullptr;
  auto monitor = view ? view->current_monitor() : std::nullopt;
  if (!monitor || !(monitor->scale_factor > 0)) return std::nullopt;
  double s = monitor->scale_factor;
  fw::Area a = fw::work_area(*monitor);
  a = {a.x / s, a.y / s, a.width / s, a.height / s};
  // Room for a frame and title bar as large as the main window's.
  auto outer = main->outer_size();
  auto inner = view->inner_size();
  // Frame size is the outer minus the inner size per axis, in logical pixels. An axis where outer
  // is not larger is left as is, and the area never drops below zero; outer width 1620 with inner
  // 1600 at s = 2 takes 10 off.
  if (outer && inner) {
    if (outer->first > inner->first)
      a.width = std::max(0.0, a.width - (outer->first - inner->first) / s);
    if (outer->second > inner->second)
      a.height = std::max(0.0, a.height - (outer->second - inner->second) / s);
  }
  return a;
}

std::pair<double, double> fit_popup_size(std::pair<double, double> requested,
                                         const std::optional<fw::Area>& area) {
  // With no area the room is infinite, so only the kPopupMinSize floor limits the size.
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::pair<double, double> room =
      area ? std::pair(area->width, area->height) : std::pair(inf, inf);
  return fw::fit_size(requested, room, {kPopupMinSize, kPopupMinSize});
}

fw::Result<fw::WindowPtr> open_popup(fw::AppHandle& app, fw::NewWindowRequest& request) {
  // Relaxed order is enough: the value only has to differ per call.
  std::uint32_t n = POPUPS.fetch_add(1, std::memory_order_relaxed);
  std::string label = fmt::format("popup-{}", n);
  // The proposed web view already has a fresh user-content manager (the
  // backend can only choose it when the engine asks for the view).
  std::optional<std::pair<double, double>> place = request.position;
  // The page's requested position is the fallback. When "main" reports scale, position and size,
  // the pop-up is centred over it instead.
  auto main = app.window("main");
  auto area = popup_area(main);
  // request.size is read unchecked; callers pass only sized requests, as on_new_window does.
  auto [w, h] = fit_popup_size(*request.size, area);
  if (main) {
    auto s = main->scale_factor();
    auto pos = main->outer_position();
    auto size = main->outer_size();
    if (s && pos && size && *s > 0) place = centred(*s, *pos, *size, w, h);
  }
  // The position is clamped into the work area only when both a place and an area are known.
  if (place && area) place = fw::fit_position(*place, {w, h}, *area);
  fw::WindowOptions options;
  options.config.label = label;
  options.config.url = "about:blank";
  options.url = "about:blank";
  options.config.width = w;
  options.config.height = h;
  if (place) {
    options.config.x = place->first;
    options.config.y = place->second;
  }
  options.config.title = app.context().product_name;
  // The window is tied to the web view the engine proposed for the request.
  options.related = request.proposed;
  // The title follows the document's title; a failure to set it is ignored.
  options.on_document_title = [](fw::WebviewWindow& window, const std::string& title) {
    (void)window.set_title(title);
  };
  return app.create_window(options);
}

void bring_forward(fw::AppHandle& app) {
  auto main = app.window("main");
  // Each step's result is ignored, so one failing does not stop the next.
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

fw::PluginPtr state_plugin() {
  namespace ws = fw::plugins::window_state;
  return ws::Builder()
      .with_state_flags(ws::kSize | ws::kPosition | ws::kMaximized | ws::kFullscreen)
      .with_filter([](const std::string& label) { return label == "main"; })
      .build();
}

fw::Status set_window_buttons_hidden(fw::AppHandle& app, const fw::WindowPtr& window, bool hidden) {
  fw::WindowPtr w = window;
  // The window pointer is copied into the posted task. Only a failure to post is reported; the
  // result of set_buttons_hidden itself is discarded.
  auto posted = app.run_on_main_thread([w, hidden] { (void)w->set_buttons_hidden(hidden); });
  if (!posted) return fw::Error(posted.error().message());
  return {};
}

}  // namespace velmora::main_window
