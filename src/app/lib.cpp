#include "app/lib.hpp"

#include <csignal>
#include <unistd.h>

#include "app/config.hpp"
#include "instance/deep_links.hpp"
#include "instance/second_launch.hpp"
#include "base/log.hpp"
#include "app/main_window.hpp"
#include "menu/commands.hpp"
#include "menu/menu.hpp"
#include "policy/system_opener.hpp"
#include "policy/throttle.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "updater/check_helper.hpp"
#include "updater/update_state.hpp"

namespace ivra {
namespace {

// The opener has no configuration and no start-up work: it launches programs when asked.
shell::FacilityInit system_opener_facility() {
  return [](shell::App&) -> std::expected<void, Error> { return {}; };
}

std::expected<void, std::string> setup(shell::App& app) {
  app.manage(std::make_shared<ExternalThrottle>());

  if (auto created = create_main_window(app); !created) return std::unexpected(created.error().text);

  auto menu = build_menu(app);
  if (!menu) return std::unexpected(menu.error().text);
  if (auto installed = app.set_menu(*menu); !installed) return std::unexpected(installed.error().text);

  setup_deep_links(app, deep_link_window(app));
  start_update_check(app, update_item_label(app), FirstCheck::AfterFirstLoad);

  log_line("boot", "ready version=" + app.config().version);
  start_leftover_sweep(app);
  return {};
}

[[noreturn]] void fail_start(const std::string& text) {
  log_line("boot", "run failed err=" + text);
  ::_exit(1);
}

}  // namespace

void run() {
  // A helper of the update check ends in here, before anything of the shell exists.
  run_update_check_helper_if_selected();
  // A write to a closed pipe (standard error, a launcher's pipe) must come back as an error.
  std::signal(SIGPIPE, SIG_IGN);

  shell::Builder builder;
  builder.facility("single-instance", single_instance_facility(focus_main))
      .facility("deep-link", deep_link_facility())
      .facility("opener", system_opener_facility())
      .facility("updater", updater_facility([](const Updater& updater) { return fetch_release_in_helper(updater); }));
  builder.on_menu_event(handle_menu_event);
  builder.setup(setup);

  auto config = load_embedded_config();
  if (!config) fail_start(config.error());
  auto app = builder.build(std::move(*config));
  if (!app) fail_start(app.error().text);
  shell::set_default_window_icon(embedded_icon_rgba(), embedded_icon_size(), ICON_SIZE, ICON_SIZE);
  shell::run_event_loop(*app);
}

}  // namespace ivra
