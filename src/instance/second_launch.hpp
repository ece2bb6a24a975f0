#pragma once
// One instance per session: the facility's registration and the running instance's callback.
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace ivra {

// Decides at start-up whether this launch is the first; a second launch hands its command line
// to the running instance and ends here with status 0.
shell::FacilityInit single_instance_facility();

// Runs on the facility's own thread for every forwarded command line.
void handle_second_launch(const shell::App& app, const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace ivra
