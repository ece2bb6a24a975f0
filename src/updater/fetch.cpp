// One update check: ask the endpoints in order for the release manifest, then decide whether
// the release is offered to this program and which package it gets.
#include <array>
#include <utility>

#include "updater/http.hpp"
#include "updater/manifest.hpp"
#include "updater/updater.hpp"
#include "url/url.hpp"

namespace ivra {
namespace {

// What one endpoint's answer means for the check.
struct NotUsable {};  // a status outside 2xx: try the next endpoint, report nothing
struct Remembered {   // reported only if no later endpoint gives a manifest
  UpdateError error;
};
using EndpointAnswer = std::variant<NoUpdate, RemoteRelease, NotUsable, Remembered>;

// A manifest is a few kilobytes; anything far larger is not one, and is not read on.
constexpr std::size_t MAX_MANIFEST_SIZE = 1024 * 1024;

bool is_success(long status) { return status >= 200 && status < 300; }

// The version goes into a URL; only what cannot stand there as it is gets encoded.
std::string percent_encode_version(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127 || byte > 127 || c == '+') {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// An endpoint written with {{...}} variables may already have been through a URL serializer,
// which encodes the braces; both forms are filled, the encoded ones first.
std::string fill_endpoint(std::string endpoint, const Updater& updater, std::string_view encoded_version) {
  const std::array<std::pair<std::string_view, std::string_view>, 4> variables{{
      {"current_version", encoded_version},
      {"target", updater.target},
      {"arch", updater.arch},
      {"bundle_type", bundle_type_value(updater.bundle)},
  }};
  for (const auto& [name, value] : variables) {
    replace_all(endpoint, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  for (const auto& [name, value] : variables) replace_all(endpoint, "{{" + std::string(name) + "}}", value);
  return endpoint;
}

HttpRequest manifest_request(const Updater& updater, std::string url) {
  return HttpRequest{
      .url = std::move(url),
      .accept = "application/json",
      .accept_invalid_certs = updater.config.dangerous_accept_invalid_certs,
      .accept_invalid_hostnames = updater.config.dangerous_accept_invalid_hostnames,
      .allow_insecure_transport = updater.config.dangerous_insecure_transport_protocol,
      .limits = updater.limits,
  };
}

// An unexpected result ends the whole check at once.
std::expected<EndpointAnswer, UpdateError> ask_endpoint(const Updater& updater, std::string_view endpoint,
                                                        std::string_view encoded_version) {
  const auto url = Url::parse(fill_endpoint(std::string(endpoint), updater, encoded_version));
  if (!url) return std::unexpected(UpdateError{UpdateErrorKind::Url, "invalid endpoint URL: " + url.error().message});

  std::optional<long> status;
  std::string body;
  bool too_large = false;
  const auto sent = http_get(
      manifest_request(updater, url->href()),
      [&](const HttpResponseHead& head) {
        status = head.status;
        return is_success(head.status) && head.status != 204;
      },
      [&](std::string_view piece) {
        too_large = piece.size() > MAX_MANIFEST_SIZE - body.size();
        if (!too_large) body.append(piece);
        return !too_large;
      });
  if (too_large) {
    return std::unexpected(UpdateError{UpdateErrorKind::Http, "the manifest at " + url->href() + " is larger than " +
                                                                  std::to_string(MAX_MANIFEST_SIZE) + " bytes"});
  }
  if (!sent) {
    // Once a usable answer has begun, a broken body is this endpoint's final word.
    if (status && is_success(*status)) return std::unexpected(sent.error());
    return Remembered{sent.error()};
  }
  if (sent->status == 204) return NoUpdate{};
  if (!is_success(sent->status)) return NotUsable{};

  auto release = read_release_manifest(body);
  if (release) return std::move(*release);
  if (release.error().kind == UpdateErrorKind::Http) return std::unexpected(release.error());
  return Remembered{UpdateError{UpdateErrorKind::Json, release.error().message}};
}

// Asks the endpoints in configured order until one gives a manifest or ends the check.
std::expected<std::variant<NoUpdate, RemoteRelease>, UpdateError> find_release(const Updater& updater) {
  const std::string encoded_version = percent_encode_version(updater.current_version.to_string());
  std::optional<UpdateError> remembered;
  for (const auto& endpoint : updater.config.endpoints) {
    auto answer = ask_endpoint(updater, endpoint, encoded_version);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (std::holds_alternative<NoUpdate>(*answer)) return NoUpdate{};
    if (auto* release = std::get_if<RemoteRelease>(&*answer)) return std::move(*release);
    if (auto* failure = std::get_if<Remembered>(&*answer)) remembered = std::move(failure->error);
  }
  if (remembered) return std::unexpected(std::move(*remembered));
  return std::unexpected(UpdateError{UpdateErrorKind::ReleaseNotFound, "no endpoint gave a release manifest"});
}

AvailableUpdate describe_update(const Updater& updater, const RemoteRelease& release, const ReleasePackage& package) {
  return AvailableUpdate{
      .version = release.version.to_string(),
      .current_version = updater.current_version.to_string(),
      .date = release.pub_date ? std::optional(release.pub_date->text) : std::nullopt,
      .notes = release.notes,
      .download_url = package.url.href(),
      .signature = package.signature,
      .pubkey = updater.config.pubkey,
      .require_signed_version = updater.config.require_signed_version,
      .allow_insecure_transport = updater.config.dangerous_insecure_transport_protocol,
      .accept_invalid_certs = updater.config.dangerous_accept_invalid_certs,
      .accept_invalid_hostnames = updater.config.dangerous_accept_invalid_hostnames,
      .bundle = updater.bundle,
      .executable_path = updater.executable_path,
      .limits = updater.limits,
  };
}

}  // namespace

std::expected<std::variant<NoUpdate, AvailableUpdate>, UpdateError> fetch_release(const Updater& updater) {
  auto found = find_release(updater);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto* release = std::get_if<RemoteRelease>(&*found);
  if (release == nullptr) return NoUpdate{};

  // A release that is not offered needs no package for this system.
  if (!is_update_offered(release->version, updater.current_version, updater.config.allow_downgrades)) {
    return NoUpdate{};
  }
  const auto package = select_package(*release, updater.target, updater.arch, updater.bundle);
  if (!package) return std::unexpected(package.error());
  return describe_update(updater, *release, *package);
}

}  // namespace ivra
