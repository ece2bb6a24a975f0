#pragma once
// The main window's navigation, new-window and download hooks: they apply the pure decisions of
// policy/ to a live application (log, opener, window).
#include <string>
#include <string_view>

#include "policy/navigation.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "url/url.hpp"

namespace ivra {

// True when the web view may go on; otherwise the address went outside or was refused, with its line.
bool route_navigation(const shell::App& app, const Url& url, std::string_view via);

bool navigation_hook(const shell::App& app, const std::string& uri);
void new_window_hook(const shell::App& app, const std::string& uri);
bool download_hook(const std::string& uri);
void download_finished_hook(bool success);

// The three hooks, each holding its own copy of the handle where it needs one.
shell::WebViewHooks navigation_hooks(const shell::App& app);

// Hands an address to the desktop's opener through the process-wide repeat throttle.
void open_external(const shell::App& app, const Url& url);

}  // namespace ivra
