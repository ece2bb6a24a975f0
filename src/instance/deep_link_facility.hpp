#pragma once
// The deep-link facility: registers this program with the desktop as the handler of its link
// schemes, takes a link from a command line (its own or one forwarded by a second launch), keeps
// it as the current link and announces it to listeners. What to do with a link is the router's
// business, not this facility's.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "url/url.hpp"

namespace ivra {

// The event listeners receive; its payload is a JSON array of URL texts.
inline constexpr std::string_view DEEP_LINK_EVENT = "deep-link://new-url";

// The scheme names of the configuration's "deep-link" section: "desktop" is one protocol object or a
// list of them, each with a "schemes" list. Anything else there is not used on Linux.
std::vector<std::string> configured_schemes(const nlohmann::json& deep_link_section);

class DeepLinkFacility {
 public:
  // `executable_path` is the running executable (its file name names the desktop-entry file); empty
  // means "find it" (/proc/self/exe) at registration. The Exec line points at the AppImage instead
  // when APPIMAGE is set, read here, at construction, because a restart may change the environment.
  // An empty `product_name` falls back to the desktop-entry file name. `icon_name` is the icon theme
  // name the packages install (empty: the file names none).
  DeepLinkFacility(std::vector<std::string> schemes, std::string product_name, std::string executable_path,
                   std::string icon_name = {});
  DeepLinkFacility(const DeepLinkFacility&) = delete;
  DeepLinkFacility& operator=(const DeepLinkFacility&) = delete;

  // Writes or updates "{exe}-handler.desktop" below the user's data directory, refreshes the desktop
  // database and makes this program the default for each configured scheme, in order; the first
  // error ends it. Blocks while the two desktop tools run.
  std::expected<void, Error> register_all_schemes();

  // Takes a link when the command line (program name first) holds exactly one more argument that
  // parses as an absolute URL of a configured scheme: replaces the current links with it and
  // publishes it to every listener, all while holding the store's lock, so a listener must not read
  // the store. A listener's exception leaves the store poisoned and propagates to the caller.
  void take_link_from_command_line(const std::vector<std::string>& argv);

  using Listener = std::function<void(const std::string& payload)>;
  // Listeners stay subscribed for the facility's life; they run on the thread that took the link.
  void listen(Listener listener);

  // A copy of the last link list taken; nullopt before any. An error when a listener once failed
  // while the store was locked.
  std::expected<std::optional<std::vector<Url>>, Error> current_links();

  // Subscribes `listener` and answers the links taken before it, as current_links() does, in one
  // step under the store's lock, which taking a link holds until it has published: a link taken
  // at any moment reaches either this answer or the listener, never both and never neither. The
  // listener stays subscribed when the answer is an error.
  std::expected<std::optional<std::vector<Url>>, Error> listen_with_current(Listener listener);

 private:
  std::expected<void, Error> register_scheme(const std::string& scheme);
  void publish(const std::string& payload);

  std::vector<std::string> schemes_;
  std::string product_name_;
  std::string executable_path_;
  std::string icon_name_;
  std::optional<std::string> appimage_path_;
  Guarded<std::optional<std::vector<Url>>> store_;
  std::mutex listeners_mutex_;
  std::vector<std::shared_ptr<const Listener>> listeners_;
};

}  // namespace ivra
