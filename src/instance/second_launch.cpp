#include "instance/second_launch.hpp"

#include <unistd.h>

#include "instance/deep_link_facility.hpp"
#include "instance/single_instance.hpp"
#include "log.hpp"
#include "main_window.hpp"
#include "shell/app_core.hpp"

namespace ivra {

shell::FacilityInit single_instance_facility() {
  return [](shell::App& app) -> std::expected<void, Error> {
    shell::App handle = app;
    auto instance = SingleInstance::start(
        app.config().identifier, shell::startup_command_line(),
        [handle](std::vector<std::string> argv, std::string cwd) { handle_second_launch(handle, argv, cwd); });
    if (!instance) return std::unexpected(instance.error());
    if ((*instance)->role() == SingleInstance::Role::Forwarded) {
      app.core().run_cleanups();
      ::_exit(0);
    }
    std::shared_ptr<SingleInstance> kept = std::move(*instance);
    // Give the name back before the process ends or restarts, so that a restarted program becomes
    // the first instance instead of handing its arguments to this dying one.
    app.add_cleanup([kept] { kept->release(); });
    app.manage(std::move(kept));
    return {};
  };
}

void handle_second_launch(const shell::App& app, const std::vector<std::string>& argv, const std::string& /*cwd*/) {
  if (auto links = app.state<DeepLinkFacility>()) {
    links->take_link_from_command_line(argv);
    // The listener only queues the routing on the UI thread (it runs under the store's lock and
    // must not wait there). Waiting here, outside that lock, for the queue to get past it keeps
    // the link opened before the window is focused and before the caller gets its reply.
    (void)app.run_on_main([] {});
  }
  log_line("instance", "second_launch → focus_main");
  focus_main(app);
}

}  // namespace ivra
