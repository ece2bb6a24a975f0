#pragma once
// The desktop session's services that the shell hands things to: desktop notifications
// (org.freedesktop.Notifications on the session bus), the default application for a file, and
// the file manager (org.freedesktop.FileManager1). Main thread only; every answer comes back on
// the main loop.
#include <functional>
#include <string>
#include <vector>

namespace ivra::shell {

struct NotificationAction {
  std::string id;
  std::string label;
};

struct Notification {
  std::string app_name;
  std::string summary;  // plain text
  std::string body;     // plain text: escaped where the service reads markup
  std::string category;  // a standard category such as "transfer.complete", or empty
  std::vector<NotificationAction> actions;
};

struct NotificationFailure {
  bool no_service = false;  // no session bus, or nobody serves notifications on it
  std::string text;         // the error's text
};

// Shows a notification. `on_action` gets an action's id each time the user picks one (only from
// the service that showed it); `on_failure` is called when it could not be shown.
void show_notification(const Notification& notification, std::function<void(const std::string& action)> on_action,
                       std::function<void(const NotificationFailure&)> on_failure);

// Opens a file with the desktop's default application for its type; `on_failure` gets the error.
void open_with_default_application(const std::string& path, std::function<void(const std::string&)> on_failure);

// Shows a file selected in the file manager, else opens its folder; `on_failure` gets the error
// when neither works.
void show_in_folder(const std::string& path, std::function<void(const std::string&)> on_failure);

}  // namespace ivra::shell
