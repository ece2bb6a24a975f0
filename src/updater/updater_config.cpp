// The updater's configuration section, the executable it replaces, and the updater of one check.
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "updater/updater.hpp"
#include "url/url.hpp"

namespace ivra {
namespace {

using Json = nlohmann::json;

// Each setting is accepted in camel case and in kebab case.
struct FlagKey {
  // The camel-case spelling; it is also the name every error message quotes, whichever spelling
  // the section used.
  std::string_view name;
  std::string_view alias;
  // Points at the UpdaterConfig field that read_flags writes, so one loop serves every flag.
  bool UpdaterConfig::*member;
};

// Drives read_flags in this order; an entry added here is read, checked and stored with no other
// change.
constexpr FlagKey FLAG_KEYS[] = {
    {"requireSignedVersion", "require-signed-version", &UpdaterConfig::require_signed_version},
    {"allowDowngrades", "allow-downgrades", &UpdaterConfig::allow_downgrades},
    {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
     &UpdaterConfig::dangerous_insecure_transport_protocol},
    {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs", &UpdaterConfig::dangerous_accept_invalid_certs},
    {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
     &UpdaterConfig::dangerous_accept_invalid_hostnames},
};

std::string quoted(std::string_view key) { return std::string("`").append(key).append("`"); }

// The value under either spelling; giving both is refused rather than silently picking one.
std::expected<const Json*, std::string> find_setting(const Json& section, std::string_view name,
                                                     std::string_view alias = {}) {
  // The lookup under an empty alias is skipped, so a setting with one spelling passes only `name`.
  const auto first = section.find(name);
  const auto second = alias.empty() ? section.end() : section.find(alias);
  if (first != section.end() && second != section.end()) {
    return std::unexpected("the updater setting " + quoted(name) + " is given twice, also as " + quoted(alias));
  }
  if (first != section.end()) return &*first;
  if (second != section.end()) return &*second;
  // A null pointer inside a success means neither spelling is present; callers choose whether that
  // is allowed.
  return nullptr;
}

std::expected<void, std::string> read_flags(const Json& section, UpdaterConfig& config) {
  for (const auto& key : FLAG_KEYS) {
    const auto value = find_setting(section, key.name, key.alias);
    if (!value) return std::unexpected(value.error());
    // An absent flag keeps the default from UpdaterConfig, which is false for every flag.
    if (*value == nullptr) continue;
    if (!(*value)->is_boolean()) {
      return std::unexpected("the updater setting " + quoted(key.name) + " must be true or false");
    }
    // Only a JSON boolean is accepted: "true" as a string or 1 as a number fails.
    config.*key.member = (*value)->get<bool>();
  }
  return {};
}

std::expected<void, std::string> check_endpoint(std::string_view text, bool insecure_allowed) {
  const auto url = Url::parse(text);
  if (!url) return std::unexpected(std::string("the update endpoint \"").append(text).append("\" is not a URL: ") + url.error().message);
  if (url->scheme() != "https" && !insecure_allowed) {
    return std::unexpected(std::string("the update endpoint \"").append(text) +
                           "\" must use https (other schemes need `dangerousInsecureTransportProtocol`)");
  }
  return {};
}

std::expected<void, std::string> read_endpoints(const Json& section, UpdaterConfig& config) {
  // The key is the same in both cases, so no alias is looked up.
  const auto value = find_setting(section, "endpoints");
  if (!value) return std::unexpected(value.error());
  // A missing list is accepted here and leaves `endpoints` empty; build_updater then refuses a
  // check with EmptyEndpoints.
  if (*value == nullptr) return {};
  const std::string wanted = "the updater setting `endpoints` must be an array of URL strings";
  if (!(*value)->is_array()) return std::unexpected(wanted);
  // The first element that is not a string or fails check_endpoint ends the whole parse; on any
  // error parse_updater_config discards the partly filled config.
  for (const auto& endpoint : **value) {
    if (!endpoint.is_string()) return std::unexpected(wanted);
    const auto& text = endpoint.get_ref<const std::string&>();
    if (auto checked = check_endpoint(text, config.dangerous_insecure_transport_protocol); !checked) {
      return std::unexpected(checked.error());
    }
    config.endpoints.push_back(text);
  }
  return {};
}

std::expected<void, std::string> read_pubkey(const Json& section, UpdaterConfig& config) {
  const auto value = find_setting(section, "pubkey");
  if (!value) return std::unexpected(value.error());
  // Unlike the flags and endpoints, the key has no default: a section without it cannot be parsed.
  if (*value == nullptr) return std::unexpected("the updater setting `pubkey` is missing");
  if (!(*value)->is_string()) return std::unexpected("the updater setting `pubkey` must be a string");
  config.pubkey = (*value)->get<std::string>();
  return {};
}

std::expected<std::string, UpdateError> find_executable_path() {
  // A set but empty APPIMAGE counts as absent and falls through to the running executable.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage != '\0') {
    return std::string(appimage);
  }
  std::error_code error;
  // Resolving the link gives the executable's real path rather than the link's own path.
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected(UpdateError{UpdateErrorKind::Io, "cannot resolve /proc/self/exe: " + error.message()});
  }
  return path.string();
}

// The AppImage runtime sets APPIMAGE for the process it starts; later changes to the environment
// (a child's, a test's) must not redirect where the update is written.
struct CapturedPath {
  std::mutex mutex;
  // Empty means nothing has been captured yet; once set it also keeps a failure, so a failed
  // lookup is not retried later.
  std::optional<std::expected<std::string, UpdateError>> path;
};

CapturedPath& captured_path() {
  // A function-local static, so its construction is thread-safe and happens on first use.
  static CapturedPath captured;
  return captured;
}

}  // namespace

// An error comes back as display text naming the key at fault; the first failing step wins.
std::expected<UpdaterConfig, std::string> parse_updater_config(const nlohmann::json& section) {
  if (!section.is_object()) return std::unexpected("the updater configuration must be an object");
  UpdaterConfig config;
  // The flags first: whether an endpoint may use plain http depends on one of them.
  if (auto read = read_flags(section, config); !read) return std::unexpected(read.error());
  // Pubkey is read last, so a section whose endpoints are invalid reports that before a missing
  // pubkey.
  if (auto read = read_endpoints(section, config); !read) return std::unexpected(read.error());
  if (auto read = read_pubkey(section, config); !read) return std::unexpected(read.error());
  return config;
}

// Runs the lookup again and replaces any earlier capture, whether it was a success or a failure.
void capture_executable_path() {
  auto& captured = captured_path();
  std::lock_guard lock(captured.mutex);
  captured.path = find_executable_path();
}

// Captures on first use if start-up never did, and returns a copy taken under the lock.
std::expected<std::string, UpdateError> updater_executable_path() {
  auto& captured = captured_path();
  std::lock_guard lock(captured.mutex);
  if (!captured.path) captured.path = find_executable_path();
  return *captured.path;
}

// Checks run in a fixed order: no endpoint, then no executable path, then an unparsable version,
// each returning its own error kind.
std::expected<Updater, UpdateError> build_updater(const UpdaterConfig& config, std::string_view current_version) {
  if (config.endpoints.empty()) {
    return std::unexpected(UpdateError{UpdateErrorKind::EmptyEndpoints, "the updater configuration lists no endpoint"});
  }
  auto executable = updater_executable_path();
  if (!executable) return std::unexpected(executable.error());
  auto version = Semver::parse(current_version);
  if (!version) {
    return std::unexpected(UpdateError{UpdateErrorKind::Semver, std::string("the package version \"").append(current_version) +
                                                                    "\" is not a semantic version: " + version.error()});
  }
  // Target, arch and limits keep their defaults from Updater; only the fields below come from the
  // inputs.
  Updater updater;
  updater.config = config;
  updater.current_version = std::move(*version);
  updater.bundle = current_bundle_kind();
  updater.executable_path = std::move(*executable);
  return updater;
}

}  // namespace ivra
