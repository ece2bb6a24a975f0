#include "updater/install.hpp"

#include <cstdint>
#include <optional>

#include "base/log.hpp"
#include "updater/update_state.hpp"

namespace ivra {

namespace {

void run_install(const shell::App& app, const AvailableUpdate& update, std::uint64_t& received);

}  // namespace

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

void run_install(const shell::App& app, const AvailableUpdate& update, std::uint64_t& received) {
  set_update_label(app, LABEL_DOWNLOADING);
  throw_if_armed_for_testing(app);
  auto failed = [&](const UpdateError& error) {
    log_line("update", "install failed next=" + update.version + " bytes=" + std::to_string(received) +
                           " err=" + std::string(update_error_kind(error)));
    set_update_label(app, LABEL_FAILED);
  };
  auto package = download_verified(update, [&](std::size_t length, std::optional<std::uint64_t>) { received += length; });
  if (!package) return failed(package.error());
  auto note = [](const std::string& message) { log_line("update", message); };
  auto installed = [&] {
    // A quit while the program's file is being replaced waits for the replacement to end.
    std::optional<shell::App::ExitGuard> hold;
    if (replaces_program_file(update.bundle)) hold.emplace(app.hold_exit("install_step"));
    return apply_package(update, std::move(*package));
  }();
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
  });
  if (restarted) return;  // from the main thread the loop is ending now
  // Only a program that could not be started comes back here: keep this one running.
  log_line("update", "restart failed err=" + error_word(restarted.error()));
  set_update_label(app, LABEL_FAILED);
}

}  // namespace

}  // namespace ivra
