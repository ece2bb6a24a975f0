/*
 * Builds a desktop notification for a finished or failed download and carries out the action the
 * user picks from it. The action callback captures the file path and passes the chosen action id
 * to act, and notification failures are logged by log_failure.
 */
#include "app/download_notice.hpp"

#include <filesystem>

#include "base/log.hpp"
#include "shell/desktop.hpp"

namespace ivra {
namespace {

void log_failure(const shell::NotificationFailure& failure) {
  if (failure.no_service) {
    log_line("download", "notification skipped reason=no_service");
  } else {
    log_line("download", "notification failed err=" + failure.text);
  }
}

// Each id is compared against both known actions, so an unknown id does nothing; opener failures
// are logged under the action's name.
void act(const std::string& action, const std::string& file) {
  auto failed = [action](const std::string& err) { log_line("download", action + " failed err=" + err); };
  if (action == ACTION_OPEN) shell::open_with_default_application(file, failed);
  if (action == ACTION_SHOW_IN_FOLDER) shell::show_in_folder(file, failed);
}

}  // namespace

void notify_download_finished(const shell::App& app, bool success, const std::string& file) {
  shell::Notification notice;
  notice.app_name = app.config().product_name;
  // "/tmp/report.pdf" gives "report.pdf"; an empty path or one ending in a slash gives an empty
  // name, which is shown as the unnamed-file text.
  const std::string name = std::filesystem::path(file).filename().string();
  notice.body = name.empty() ? DOWNLOAD_UNNAMED : name;
  // A success with an empty path is reported as a failure with no actions, since there is nothing
  // to open.
  if (success && !file.empty()) {
    notice.summary = DOWNLOAD_DONE_SUMMARY;
    notice.category = "transfer.complete";
    notice.actions = {{ACTION_OPEN, ACTION_OPEN_LABEL}, {ACTION_SHOW_IN_FOLDER, ACTION_SHOW_IN_FOLDER_LABEL}};
  } else {
    notice.summary = DOWNLOAD_FAILED_SUMMARY;
    notice.category = "transfer.error";
  }
  shell::show_notification(notice, [file](const std::string& action) { act(action, file); }, log_failure);
}

}  // namespace ivra
