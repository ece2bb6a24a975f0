#include "updater/install.hpp"

#include <cstdint>
#include <optional>

#include "base/log.hpp"
#include "instance/router.hpp"
#include "updater/update_state.hpp"
#include "url/url.hpp"

namespace ivra {

namespace {

// A deep link on the first launch's command line was opened by that launch; the new program must
// not open it again. An argument counts as one when it parses as a URL of the program's scheme.
bool is_deep_link_argument(const std::string& argument) {
  const auto url = Url::parse(argument);
  return url && url->scheme() == DEEP_LINK_SCHEME;
}

void run_install(const shell::App& app, const AvailableUpdate& update, std::uint64_t& received);

}  // namespace

HoldExit install_step_hold(const shell::App& app) {
  return [app]() -> std::shared_ptr<void> {
    return std::make_shared<shell::App::ExitGuard>(app.hold_exit("install_step"));
  };
}

// Whatever a library throws (bad_alloc included) ends the installation like any other failure.
void install_update(const shell::App& app, AvailableUpdate update) {
  std::uint64_t received = 0;
  try {
    run_install(app, update, received);
  } catch (...) {
    try {
      log_line("update", "install failed next=" + update.version + " bytes=" + std::to_string(received) + " err=other");
      set_update_label(app, LABEL_FAILED);
    } catch (...) {
      // Out of memory even for the report; the click's task still clears `busy`.
    }
  }
}

namespace {

// The user turned the installation down for now: the next click installs the same release
// without checking again, unless a check has found another one meanwhile.
void offer_again(const shell::App& app, const AvailableUpdate& update) {
  const auto state = app.state<UpdateState>();
  if (!state) return;
  auto pending = state->pending.lock();
  if (!pending.poisoned() && !pending->has_value()) *pending = update;
}

void run_install(const shell::App& app, const AvailableUpdate& update, std::uint64_t& received) {
  set_update_label(app, LABEL_DOWNLOADING);
  throw_if_armed_for_testing(app);
  auto failed = [&](const UpdateError& error) {
    log_line("update", "install failed next=" + update.version + " bytes=" + std::to_string(received) +
                           " err=" + std::string(update_error_kind(error)));
    if (error.cancelled_by_user) offer_again(app, update);
    set_update_label(app, LABEL_FAILED);
  };
  auto package = download_verified(update, [&](std::size_t length, std::optional<std::uint64_t>) { received += length; });
  if (!package) return failed(package.error());
  auto note = [](const std::string& message) { log_line("update", message); };
  auto installed = apply_package(update, std::move(*package), install_step_hold(app));
  if (!installed) return failed(installed.error());
  log_line("update", "installed next=" + update.version + " bytes=" + std::to_string(received) + " → restart");
  auto& backup = installed->backup;
  auto restarted = app.restart({
      .started = [&] {
        if (backup) backup->discard();
      },
      // The new program would not start: the old one, which does, goes back in its place.
      .not_started = [&] {
        if (backup) (void)backup->restore(note);
      },
      .drop_argument = is_deep_link_argument,
  });
  if (restarted) return;  // from the main thread the loop is ending now
  // Only a program that could not be started comes back here: keep this one running.
  log_line("update", "restart failed err=" + error_word(restarted.error()));
  set_update_label(app, LABEL_FAILED);
}

}  // namespace

}  // namespace ivra
