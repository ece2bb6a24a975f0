#pragma once
// The main window: the one window of the program, with the service's web application.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "instance/deep_links.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "url/url.hpp"

namespace ivra {

inline constexpr std::string_view MAIN_LABEL = "main";
inline constexpr std::string_view MARKER_KIND = "webkitgtk";

// The package version reduced to ASCII letters, digits, ".", "-" and "+" (others dropped).
std::string marker_version(std::string_view package_version);
// The document-start script that defines the read-only `IvraQorShell` marker in own-origin pages.
std::string marker_script(std::string_view package_version);

// What the main window adds to a bare web view: the marker, the navigation hooks, the Korean
// error page and a bounded number of reloads after a crash.
shell::WindowOptions main_window_options(const shell::App& app);
std::expected<void, Error> create_main_window(const shell::App& app);
std::shared_ptr<shell::Window> main_window(const shell::App& app);
// The address the main window's configuration loads: the home command and deep links lead there.
std::expected<Url, Error> home_address(const shell::App& app);
// Brings the main window to the front; a launcher's token that came with a later launch lets it
// take the focus where the display server asks for one.
void focus_main(const shell::App& app, const std::string& activation_token = {});
// The main window as the deep-link router reaches it.
DeepLinkWindow deep_link_window(const shell::App& app);

}  // namespace ivra
