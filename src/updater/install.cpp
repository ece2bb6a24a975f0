#include "updater/install.hpp"

#include <cstdint>

#include "log.hpp"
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
  auto failed = [&](const UpdateError& error) {
    log_line("update", "install failed next=" + update.version + " bytes=" + std::to_string(received) +
                           " err=" + std::string(update_error_kind(error)));
    set_update_label(app, LABEL_FAILED);
  };
  auto package = download_verified(update, [&](std::size_t length, std::optional<std::uint64_t>) { received += length; });
  if (!package) return failed(package.error());
  auto applied = apply_package(update, std::move(*package), [](const std::string& note) { log_line("update", note); });
  if (!applied) return failed(applied.error());
  log_line("update", "installed next=" + update.version + " bytes=" + std::to_string(received) + " → restart");
  auto restarted = app.restart();
  if (restarted) return;  // from the main thread the loop is ending now
  // Only a program that could not be started comes back here: keep this one running.
  log_line("update", "restart failed err=" + error_word(restarted.error()));
  set_update_label(app, LABEL_FAILED);
}

}  // namespace

}  // namespace ivra
