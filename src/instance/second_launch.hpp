#pragma once
// One instance per session: the facility's registration and the running instance's callback.
#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace ivra {

// The program's way to bring its main window to the front; `activation_token` is the launcher's
// token that came with a later launch (empty: none).
using FocusMain = std::function<void(const shell::App& app, const std::string& activation_token)>;

// Decides at start-up whether this launch is the first; a second launch hands its command line
// and its launcher's activation token to the running instance and ends here with status 0.
shell::FacilityInit single_instance_facility(FocusMain focus_main);

// Runs on the facility's own thread for every forwarded command line.
void handle_second_launch(const shell::App& app, const std::vector<std::string>& argv, const std::string& cwd,
                          const std::string& activation_token, const FocusMain& focus_main);

}  // namespace ivra
