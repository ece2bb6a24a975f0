#pragma once
// Deep links of the "ivra-qor" scheme: registration at start-up and routing into the main window.
#include <string>
#include <vector>

#include "error.hpp"
#include "shell/app.hpp"
#include "url/url.hpp"

namespace ivra {

shell::FacilityInit deep_link_facility();

// The setup step: register the scheme, listen for new links, route this launch's link.
void setup_deep_links(const shell::App& app);

void route_deep_links(const shell::App& app, const std::vector<Url>& links);

std::string deep_link_error_kind(const Error& error);

}  // namespace ivra
