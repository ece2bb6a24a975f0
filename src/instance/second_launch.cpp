#include "instance/second_launch.hpp"

#include <unistd.h>

#include "instance/deep_link_facility.hpp"
#include "instance/single_instance.hpp"
#include "base/log.hpp"
#include "shell/app_core.hpp"

namespace ivra {
namespace {

// The one line about the name after a restart whose new program did not start; nothing for an
// instance that never held it.
void log_reclaim(SingleInstance::Reclaim outcome) {
  switch (outcome) {
    case SingleInstance::Reclaim::Reclaimed: return log_line("instance", "lock reclaimed");
    case SingleInstance::Reclaim::Taken: return log_line("instance", "lock lost reason=taken");
    case SingleInstance::Reclaim::Failed: return log_line("instance", "lock lost reason=bus_failed");
    case SingleInstance::Reclaim::NotReleased: return;
  }
}

}  // namespace

shell::FacilityInit single_instance_facility(FocusMain focus_main) {
  return [focus_main = std::move(focus_main)](shell::App& app) -> std::expected<void, Error> {
    shell::App handle = app;
    auto instance = SingleInstance::start(
        app.config().identifier, shell::startup_command_line(),
        [handle, focus_main](std::vector<std::string> argv, std::string cwd, std::string activation_token) {
          handle_second_launch(handle, argv, cwd, activation_token, focus_main);
        },
        shell::startup_activation_token());
    if (!instance) return std::unexpected(instance.error());
    if ((*instance)->role() == SingleInstance::Role::Forwarded) {
      app.core().run_cleanups();
      ::_exit(0);
    }
    std::shared_ptr<SingleInstance> kept = std::move(*instance);
    // Give the name back before the process ends or restarts, so that a restarted program becomes
    // the first instance instead of handing its arguments to this dying one; take it back when
    // the restarted program could not be started and this one runs on.
    app.add_cleanup([kept] { kept->release(); }, [kept] { log_reclaim(kept->reclaim()); });
    app.manage(std::move(kept));
    return {};
  };
}

void handle_second_launch(const shell::App& app, const std::vector<std::string>& argv, const std::string& /*cwd*/,
                          const std::string& activation_token, const FocusMain& focus_main) {
  if (auto links = app.state<DeepLinkFacility>()) {
    links->take_link_from_command_line(argv);
    // The listener only queues the routing on the UI thread (it runs under the store's lock and
    // must not wait there). Waiting here, outside that lock, for the queue to get past it keeps
    // the link opened before the window is focused and before the caller gets its reply.
    (void)app.run_on_main([] {});
  }
  log_line("instance", "second_launch → focus_main");
  if (focus_main) focus_main(app, activation_token);
}

}  // namespace ivra
