// Windows with a web view: what a window is built from, what it can do beyond
// WindowHandle, and the new-window request a page makes with window.open.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app/app.hpp"
#include "framework/app/config.hpp"

namespace velmora::fw {

// A monitor in physical pixels.
struct Monitor {
  std::string name;
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  double scale_factor = 1.0;
  // The part windows may use (without the desktop's panels); none given: the whole monitor.
  int work_x = 0, work_y = 0;
  unsigned work_width = 0, work_height = 0;
};

// A rectangle of the screen.
struct Area {
  double x = 0, y = 0, width = 0, height = 0;
};

// The work area of `m`, physical pixels.
Area work_area(const Monitor& m);

// A window size no larger than `area` and no smaller than `min` on each side (the minimum
// wins over a smaller area); a side that is not a number takes the minimum.
std::pair<double, double> fit_size(std::pair<double, double> size, std::pair<double, double> area,
                                   std::pair<double, double> min);

// The top-left corner of a window of `size` at `pos`, moved into `area`: as far in as the
// window fits, its left and top edges inside the area when it does not.
std::pair<double, double> fit_position(std::pair<double, double> pos,
                                       std::pair<double, double> size, const Area& area);

enum class WindowEvent { Moved, Resized, StateChanged, CloseRequested, Destroyed };

// The engine's web view for a page's window.open request, before any window holds it.
class PendingWebview {
 public:
  virtual ~PendingWebview() = default;
};
using PendingWebviewPtr = std::shared_ptr<PendingWebview>;

struct NewWindowRequest {
  std::string url;
  std::optional<std::pair<double, double>> size;      // logical pixels
  std::optional<std::pair<double, double>> position;  // logical pixels
  std::string opener_label;
  // Asked from a document (a frame or the top one) not of the application's own origin (or
  // one the engine does not tell), and whether a user's input event led to the request.
  bool from_other_origin = false;
  bool user_gesture = false;
  // The web view the engine proposes for the new window. It was made with a
  // fresh user-content manager that holds the bridge script and nothing else.
  PendingWebviewPtr proposed;
};

struct NewWindowResponse {
  enum class Kind { Allow, Create, Deny } kind = Kind::Deny;
  WindowPtr window;  // for Create: a window built on the request's proposed web view

  static NewWindowResponse deny() { return {}; }
  static NewWindowResponse create(WindowPtr w) { return {Kind::Create, std::move(w)}; }
};

class WebviewWindow;

// The events a web view's page listens to, each registration under an id of
// its own. Events reach a page only through these. Registrations belong to
// the page shown now: a call made by an earlier page of the web view (one
// that waited in the call queue while a new page was committed) changes
// nothing.
class PageListeners {
 public:
  // Registers `event` for the page `page`; none when that page is gone.
  std::optional<std::uint32_t> add(std::string event, std::uint64_t page);
  // False when no registration has that id, or when `page` is gone.
  bool remove(std::uint32_t id, std::uint64_t page);
  bool listens(std::string_view event) const;
  // The page `page` is committed: it starts with none.
  void new_page(std::uint64_t page);
  std::uint64_t page() const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::string> events_;
  std::uint32_t next_ = 1;
  std::uint64_t page_ = 0;
};

struct WindowOptions {
  // The configuration entry's settings; `config.url` is resolved by the caller into `url`.
  WindowConfig config;
  std::string url;  // absolute address, or "about:blank"
  // Web view of a window.open request to host instead of a new one.
  PendingWebviewPtr related;
  std::function<NewWindowResponse(NewWindowRequest&)> on_new_window;
  std::function<void(WebviewWindow&, const std::string& title)> on_document_title;
};

// A web-view window as the desktop backend offers it. Getters called off the
// main thread wait for the main thread; setters are posted.
class WebviewWindow : public WindowHandle {
 public:
  virtual std::string title() const = 0;
  virtual std::string url() const = 0;
  virtual Result<std::pair<int, int>> inner_position() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_decorated() const = 0;
  virtual bool is_resizable() const = 0;
  virtual bool buttons_hidden() const = 0;
  virtual Status minimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status hide() = 0;
  virtual Status set_fullscreen(bool on) = 0;
  virtual Status start_dragging() = 0;
  // Physical pixels; the size is the inner size.
  virtual Status set_position(int x, int y) = 0;
  virtual Status set_size(unsigned width, unsigned height) = 0;
  virtual std::optional<Monitor> current_monitor() const = 0;
  virtual std::vector<Monitor> available_monitors() const = 0;
  virtual Status toggle_devtools() = 0;
  // Runs a script in the window's page.
  virtual Status eval(std::string script) = 0;
  // Hands an event to the listeners of the page `page` (see PageListeners),
  // in that page's document alone: nothing when it is no longer shown.
  virtual Status deliver_event(std::string_view event, const nlohmann::json& payload,
                               std::uint64_t page) = 0;
  // Called on the main thread for every event; returns nothing to remove.
  virtual void on_event(std::function<void(WindowEvent)> listener) = 0;
  // A window that a page opened with window.open: its commands act on it alone.
  virtual bool opened_by_page() const { return false; }

  PageListeners& page_listeners() { return page_listeners_; }

 private:
  PageListeners page_listeners_;
};
using WebviewWindowPtr = std::shared_ptr<WebviewWindow>;

// Options for a window from its configuration entry, its page resolved against
// the application URL (the development URL in development builds).
WindowOptions window_options_from_config(const Context& context, const WindowConfig& config);

inline WebviewWindowPtr as_webview_window(const WindowPtr& w) {
  return std::dynamic_pointer_cast<WebviewWindow>(w);
}

}  // namespace velmora::fw
