#pragma once
// Deep links of the "ivra-qor" scheme: registration at start-up and routing into the main window.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "shell/app.hpp"
#include "url/url.hpp"

namespace ivra {

shell::FacilityInit deep_link_facility();

// What the router needs of the program's main window, handed in by the program.
struct DeepLinkWindow {
  // The address that links resolve against.
  std::function<std::expected<Url, Error>()> home_address;
  // Asks the main window to load the address; nothing when there is no main window.
  std::function<std::optional<std::expected<void, Error>>(const std::string& address)> load;
  std::function<void()> focus;
};

// The setup step: register the scheme, listen for new links, route this launch's link.
void setup_deep_links(const shell::App& app, DeepLinkWindow window);

void route_deep_links(const DeepLinkWindow& window, const std::vector<Url>& links);

// The links of a "deep-link://new-url" payload, a JSON array of absolute URLs; nothing for any
// other payload, which listeners drop.
std::optional<std::vector<Url>> deep_link_payload_urls(const std::string& payload);

std::string deep_link_error_kind(const Error& error);

}  // namespace ivra
