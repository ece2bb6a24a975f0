#include "app/navigation_hooks.hpp"
#include "policy/system_opener.hpp"
#include "policy/throttle.hpp"

namespace ivra {

void open_external(const shell::App& app, const Url& url) {
  // Registered first thing in setup, before any window exists that could ask.
  auto throttle = app.state<ExternalThrottle>();
  if (!throttle) return;
  open_external_with(*throttle, url, [](const std::string& target) { return system_open(target); });
}

}  // namespace ivra
