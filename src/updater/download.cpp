// Downloading a release's package and verifying it before anything is installed.
#include <algorithm>

#include "updater/http.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"

namespace ivra {
namespace {

// A hostile Content-Length must not make us reserve gigabytes before a single byte arrived.
constexpr std::uint64_t MAX_RESERVE = 64u * 1024u * 1024u;

HttpRequest package_request(const AvailableUpdate& update) {
  return HttpRequest{
      .url = update.download_url,
      .accept = "application/octet-stream",
      .accept_invalid_certs = update.accept_invalid_certs,
      .accept_invalid_hostnames = update.accept_invalid_hostnames,
      .allow_insecure_transport = update.allow_insecure_transport,
      .limits = update.limits,
  };
}

bool is_success(long status) { return status >= 200 && status < 300; }

}  // namespace

std::expected<std::vector<std::uint8_t>, UpdateError> download_verified(const AvailableUpdate& update,
                                                                        const ChunkCallback& on_chunk) {
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint64_t> total;
  const auto head = http_get(
      package_request(update),
      [&](const HttpResponseHead& response) {
        // An error page is not part of the package: it is neither counted nor kept.
        if (!is_success(response.status)) return false;
        total = response.content_length;
        if (total) bytes.reserve(static_cast<std::size_t>(std::min(*total, MAX_RESERVE)));
        return true;
      },
      [&](std::string_view piece) {
        if (on_chunk) on_chunk(piece.size(), total);
        bytes.insert(bytes.end(), piece.begin(), piece.end());
      });
  if (!head) return std::unexpected(head.error());
  if (!is_success(head->status)) {
    return std::unexpected(UpdateError{UpdateErrorKind::Network, "Download request failed with status: " +
                                                                     std::to_string(head->status) + " " + head->reason});
  }

  auto verified = verify_package(update.pubkey, update.signature, bytes, update.version, update.require_signed_version);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return bytes;
}

}  // namespace ivra
