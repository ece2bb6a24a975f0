#include "updater/install.hpp"

#include <cstdint>

#include "log.hpp"
#include "updater/update_state.hpp"

namespace ivra {

void install_update(const shell::App& app, AvailableUpdate update) {
  set_update_label(app, LABEL_DOWNLOADING);
  std::uint64_t received = 0;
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

}  // namespace ivra
