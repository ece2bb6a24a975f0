/*
 * Routes a menu identifier to its action. "update" starts a background task, and the six page
 * commands act on the main window. Any other identifier is ignored without a log line. Each page
 * command ends with one "menu" log line that holds either "done" or the error text its helper
 * returned as a string.
 */
#include "menu/commands.hpp"

#include <string_view>

#include "base/log.hpp"
#include "app/main_window.hpp"
#include "app/navigation_hooks.hpp"
#include "policy/url_class.hpp"
#include "updater/update_state.hpp"

namespace ivra {
namespace {

// Only these identifiers need the main window, so handle_menu_event drops any other id before it
// looks the window up.
constexpr std::string_view PAGE_COMMANDS[] = {"home", "reload", "open_in_browser", "zoom_in", "zoom_out", "zoom_reset"};

// Gives nothing for any non-zoom id. Since "home" and "reload" are matched first, that sends
// "open_in_browser" to the final branch of handle_menu_event.
std::optional<shell::ZoomChange> zoom_change(const std::string& id) {
  if (id == "zoom_in") return shell::ZoomChange::In;
  if (id == "zoom_out") return shell::ZoomChange::Out;
  if (id == "zoom_reset") return shell::ZoomChange::Reset;
  return std::nullopt;
}

std::expected<void, std::string> go_home(const shell::App& app, shell::Window& window) {
  const auto home = home_address(app);
  if (!home) return std::unexpected(home.error().text);
  if (auto loaded = window.load_url(home->href()); !loaded) return std::unexpected(loaded.error().text);
  return {};
}

std::expected<void, std::string> reload(shell::Window& window) {
  if (auto reloaded = window.reload(); !reloaded) return std::unexpected(reloaded.error().text);
  return {};
}

std::expected<void, std::string> open_in_browser(const shell::App& app, shell::Window& window) {
  // The window shell answers a request made on the UI thread inline, so waiting here is safe.
  std::optional<std::string> current;
  if (auto address = window.current_url()) current = std::move(*address);
  const auto home = home_address(app);
  const auto target = open_in_browser_target(current, home ? std::optional<Url>(*home) : std::nullopt);
  // The target is nothing only when home is nothing, because open_in_browser_target otherwise
  // returns home. So home.error() is read only when home holds an error.
  if (!target) return std::unexpected(home.error().text);
  open_external(app, *target);
  return {};
}

}  // namespace

std::optional<Url> open_in_browser_target(const std::optional<std::string>& current_address,
                                          const std::optional<Url>& home) {
  if (current_address) {
    // An address that fails to parse, or that is not own-origin, falls through to home. For
    // example, a page on another https site makes "open_in_browser" hand out the home address.
    if (auto url = Url::parse(*current_address); url && is_own_origin(*url)) return *url;
  }
  return home;
}

void handle_menu_event(const shell::App& app, const std::string& id) {
  if (id == "update") {
    // The update work runs as a spawned task of the app. When the spawn fails, the failure is
    // reported rather than dropped silently.
    if (!app.spawn([app] { on_update_menu(app); })) report_update_task_not_started(app, true);
    return;
  }
  bool page_command = false;
  for (const auto command : PAGE_COMMANDS) page_command = page_command || id == command;
  if (!page_command) return;

  auto window = main_window(app);
  if (!window) {
    log_line("menu", "dropped id=" + id + " reason=no_main_window");
    return;
  }
  std::expected<void, std::string> result;
  if (id == "home") {
    result = go_home(app, *window);
  } else if (id == "reload") {
    result = reload(*window);
  } else if (const auto change = zoom_change(id)) {
    // A successful zoom leaves result default-constructed, and a default std::expected<void, ...>
    // holds a value, so it is logged as done.
    if (auto zoomed = window->zoom(*change); !zoomed) result = std::unexpected(zoomed.error().text);
  } else {
    result = open_in_browser(app, *window);
  }
  if (result) {
    log_line("menu", "done id=" + id);
  } else {
    log_line("menu", "failed id=" + id + " err=" + result.error());
  }
}

}  // namespace ivra
