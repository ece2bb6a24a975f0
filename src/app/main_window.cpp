/*
 * Creates the main window and gives other modules a way to reach it. The options combine an
 * origin-gated marker script, the navigation hooks, the error page and a crash-reload limit. The
 * window's size comes from the config entry labelled main, merged with the saved state before the
 * window is created. main_window looks the window up by label and refuses one whose web view label
 * differs.
 */
#include "app/main_window.hpp"

#include <algorithm>

#include "app/error_page.hpp"
#include "app/navigation_hooks.hpp"
#include "app/window_memory.hpp"
#include "base/log.hpp"
#include "policy/url_class.hpp"

namespace ivra {

// Filters rather than escapes, so the result can sit inside a double-quoted script string:
// "1.2.3-rc\"x" becomes "1.2.3-rcx" and "1.2 beta" becomes "1.2beta".
std::string marker_version(std::string_view package_version) {
  std::string out;
  for (const char c : package_version) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '+';
    if (keep) out += c;
  }
  return out;
}

std::string marker_script(std::string_view package_version) {
  // The hosts are fixed texts and the version holds no quote or backslash: nothing needs escaping.
  std::string origins;
  for (const auto host : OWN_HOSTS) {
    if (!origins.empty()) origins += ',';
    origins.append("\"https://").append(host).append("\"");
  }
  std::string script = "(function(){try{if([";
  script += origins;
  script += "].indexOf(window.location.origin)<0)return;Object.defineProperty(window,";
  script += "\"IvraQorShell\"";
  script += ",{value:Object.freeze({kind:";
  script.append("\"").append(MARKER_KIND).append("\"");
  script += ",version:";
  script.append("\"").append(marker_version(package_version)).append("\"");
  script += "}),writable:false,enumerable:false,configurable:false});}catch(_e){}})();";
  return script;
}

shell::WindowOptions main_window_options(const shell::App& app) {
  shell::WindowOptions options;
  options.main_frame_scripts.push_back(marker_script(app.config().version));
  options.hooks = navigation_hooks(app);
  options.error_page = error_page_html;
  options.crash_reloads = {.max = 3, .period = std::chrono::seconds(60)};
  options.browser_keys = true;
  return options;
}

namespace {

std::expected<shell::WindowConfig, Error> main_window_config(const shell::App& app) {
  const auto& windows = app.config().windows;
  const auto entry = std::find_if(windows.begin(), windows.end(), [](const auto& w) { return w.label == MAIN_LABEL; });
  if (entry == windows.end()) return std::unexpected(Error::other("app.json 에 label=main 창 설정이 없다"));
  return *entry;
}

}  // namespace

// A configured url that fails to parse becomes an Error of the other class that carries the
// parser's message.
std::expected<Url, Error> home_address(const shell::App& app) {
  auto config = main_window_config(app);
  if (!config) return std::unexpected(config.error());
  auto home = Url::parse(config->url);
  if (!home) return std::unexpected(Error::other(home.error().message));
  return std::move(*home);
}

std::expected<void, Error> create_main_window(const shell::App& app) {
  auto config = main_window_config(app);
  if (!config) return std::unexpected(config.error());

  // The saved size and maximized state must be in the config before the window is built. The zoom
  // is applied afterwards by remember_window_state, because it is set on the web view.
  auto restored = restore_window_state(std::move(*config));
  auto window = shell::Window::create(app, restored.config, main_window_options(app));
  if (!window) return std::unexpected(window.error());
  remember_window_state(app, **window, restored.zoom);
  return {};
}

std::shared_ptr<shell::Window> main_window(const shell::App& app) {
  auto window = app.window(MAIN_LABEL);
  // Only a plain window-with-its-web-view counts: its view carries the window's own label.
  if (!window || window->web_view_label() != window->label()) return nullptr;
  return window;
}

void focus_main(const shell::App& app, const std::string& activation_token) {
  auto window = main_window(app);
  if (!window) {
    log_line("instance", "focus skipped reason=no_main_window");
    return;
  }
  // Every step runs whatever the one before gave; failures are reported afterwards, in order.
  const std::pair<const char*, std::expected<void, Error>> steps[] = {
      {"unminimize", window->unminimize()},
      {"show", window->show()},
      {"set_focus", activation_token.empty() ? window->set_focus() : window->present(activation_token)},
  };
  for (const auto& [step, result] : steps) {
    if (!result) log_line("instance", std::string("focus step=") + step + " failed err=" + result.error().text);
  }
}

DeepLinkWindow deep_link_window(const shell::App& app) {
  return {
      .home_address = [app] { return home_address(app); },
      .load = [app](const std::string& address) -> std::optional<std::expected<void, Error>> {
        auto window = main_window(app);
        if (!window) return std::nullopt;
        return window->load_url(address);
      },
      .focus = [app] { focus_main(app); },
  };
}

}  // namespace ivra
