#pragma once
// The updater: its configuration, one check against the release endpoints, and what a check finds.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "updater/bundle.hpp"
#include "updater/semver.hpp"
#include "updater/update_error.hpp"

namespace ivra {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = false;
  bool allow_downgrades = false;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
};

// Reads the "updater" section (both spellings of every key). Endpoints must be https unless the
// insecure-transport flag is set. The error is a display text; the application then cannot start.
std::expected<UpdaterConfig, std::string> parse_updater_config(const nlohmann::json& section);

// A body that arrives slower than this, averaged over RATE_WINDOW, fails: a server that sends a
// byte now and then would otherwise hold the update item busy for the rest of the session.
inline constexpr std::uint64_t MIN_TRANSFER_RATE = 1024;  // bytes per second
inline constexpr std::chrono::seconds RATE_WINDOW{60};

// Limits that keep a dead or crawling server from holding a check forever; the time a transfer may
// take grows with its length, so there is no overall time limit.
struct HttpLimits {
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};  // no byte received for this long fails the transfer
  std::uint64_t min_rate = MIN_TRANSFER_RATE;
  std::chrono::milliseconds rate_window = RATE_WINDOW;
};

struct Updater {
  UpdaterConfig config;
  Semver current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  BundleKind bundle = BundleKind::Unknown;
  std::string executable_path;
  HttpLimits limits;
};

struct AvailableUpdate {
  std::string version;          // canonical, no leading "v"
  std::string current_version;  // the running package version
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  std::string pubkey;
  bool require_signed_version = false;
  // The transport switches of the configuration, so that the download is held to the same rules
  // as the manifest request.
  bool allow_insecure_transport = false;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  BundleKind bundle = BundleKind::Unknown;
  std::string executable_path;
  HttpLimits limits;
};

struct NoUpdate {};

// The executable path the updater replaces: $APPIMAGE as seen at start-up, else the running
// executable. Captured once, early in start-up.
void capture_executable_path();
std::expected<std::string, UpdateError> updater_executable_path();

// Builds an updater for one check. EmptyEndpoints, Io (no executable path).
std::expected<Updater, UpdateError> build_updater(const UpdaterConfig& config, std::string_view current_version);

// One check against the endpoints, in order.
std::expected<std::variant<NoUpdate, AvailableUpdate>, UpdateError> fetch_release(const Updater& updater);

}  // namespace ivra
