#pragma once
// The application-wide menu-command handler.
#include <expected>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "url/url.hpp"

namespace ivra {

void handle_menu_event(const shell::App& app, const std::string& id);

// What "open_in_browser" hands outside: the current address when it is an own-origin page, else
// the home address. Nothing only when the home address itself does not parse.
std::optional<Url> open_in_browser_target(const std::optional<std::string>& current_address,
                                          const std::optional<Url>& home);

}  // namespace ivra
