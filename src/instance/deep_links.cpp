#include "instance/deep_links.hpp"

#include <nlohmann/json.hpp>

#include "instance/deep_link_facility.hpp"
#include "instance/router.hpp"
#include "base/log.hpp"
#include "policy/url_class.hpp"

namespace ivra {
namespace {

void log_deeplink(const std::string& message) { log_line("deeplink", message); }

}  // namespace

std::optional<std::vector<Url>> deep_link_payload_urls(const std::string& payload) {
  const auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<Url> urls;
  for (const auto& element : doc) {
    if (!element.is_string()) return std::nullopt;
    auto url = Url::parse(element.get<std::string>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

std::string deep_link_error_kind(const Error& error) { return error_word(error); }

shell::FacilityInit deep_link_facility() {
  return [](shell::App& app) -> std::expected<void, Error> {
    const auto* section = app.config().plugin("deep-link");
    std::vector<std::string> schemes = section ? configured_schemes(*section) : std::vector<std::string>{};
    // The packages install the icon under the package's name.
    auto facility = std::make_shared<DeepLinkFacility>(std::move(schemes), app.config().product_name, std::string(),
                                                       app.config().package_name);
    // Taken before any listener exists; the setup step reads it back from the store.
    facility->take_link_from_command_line(shell::startup_command_line());
    app.manage(std::move(facility));
    return {};
  };
}

void setup_deep_links(const shell::App& app, DeepLinkWindow window) {
  auto facility = app.state<DeepLinkFacility>();
  if (!facility) return;
  // Registration writes a file and waits for two desktop tools, one of them a shell script: it
  // waits until the first page has loaded and then runs in the background, tools included, so it
  // never competes with the page. Its line therefore always follows "ready".
  app.after_first_load([app, facility] {
    (void)app.spawn(
        [facility] {
          if (auto registered = facility->register_all_schemes(); registered) {
            log_deeplink("register=runtime");
          } else if (registered.error().cls == ErrorClass::Unsupported) {
            log_deeplink("register=bundle");
          } else {
            log_deeplink("register=failed err=" + deep_link_error_kind(registered.error()));
          }
        },
        shell::TaskPriority::Background);
  });

  // Subscribing and reading the links taken so far is one step of the facility: a link forwarded
  // in between would otherwise be opened twice, once by the listener and once from the store.
  auto current = facility->listen_with_current([app, window](const std::string& payload) {
    auto urls = deep_link_payload_urls(payload);
    if (!urls) return;
    // The facility holds its store lock while it publishes: never wait for the UI thread here.
    app.post([window, urls = std::move(*urls)] { route_deep_links(window, urls); });
  });
  if (!current) {
    log_deeplink("get_current failed err=" + deep_link_error_kind(current.error()));
  } else if (*current) {
    route_deep_links(window, **current);
  }
}

void route_deep_links(const DeepLinkWindow& window, const std::vector<Url>& links) {
  const std::size_t total = links.size();
  std::size_t rejected = 0;
  std::optional<Url> target;
  const auto home = window.home_address();
  for (const auto& link : links) {
    auto resolved = home ? resolve_deep_link(link, *home) : std::unexpected(deep_link_reason::BASE);
    if (!resolved) {
      ++rejected;
      log_deeplink("rejected reason=" + std::string(resolved.error()) + " scheme=" + scheme_tag(link));
      continue;
    }
    target = std::move(*resolved);  // the last acceptable link wins
  }
  const std::string counts = "total=" + std::to_string(total) + " rejected=" + std::to_string(rejected);
  if (!target) {
    log_deeplink("nothing to open " + counts);
    return;
  }
  auto loaded = window.load(target->href());
  if (!loaded) {
    log_deeplink("dropped reason=no_main_window");
    return;
  }
  if (*loaded) {
    log_deeplink("opened " + counts);
  } else {
    log_deeplink("navigate failed err=" + loaded->error().text);
  }
  window.focus();
}

}  // namespace ivra
