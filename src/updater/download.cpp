// Downloading a release's package into a private file and verifying it before anything is
// installed. The package never is in memory whole: it goes to disk as it arrives, and a prehashed
// signature is checked over the hash taken on the way.
#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "updater/appimage_route.hpp"
#include "updater/http.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/package_route.hpp"

namespace ivra {
namespace {

namespace fs = std::filesystem;

// Far above any release of this program; a larger answer is not one of our packages.
constexpr std::uint64_t MAX_PACKAGE_SIZE = std::uint64_t{2} << 30;  // 2 GiB
// A legacy signature covers the data itself, which then has to be read back into memory whole.
constexpr std::uint64_t MAX_LEGACY_SIGNED_SIZE = std::uint64_t{64} << 20;  // 64 MiB
constexpr std::string_view APPIMAGE_PACKAGE_NAME = "package";

template <class T>
using Result = std::expected<T, UpdateError>;

UpdateError io_error(std::string text, int error) {
  return {UpdateErrorKind::Io, std::move(text) + ": " + std::strerror(error)};
}

UpdateError too_large(std::uint64_t size) {
  return {UpdateErrorKind::Network, "the package is larger than " + std::to_string(MAX_PACKAGE_SIZE) +
                                        " bytes (" + std::to_string(size) + ")"};
}

HttpRequest package_request(const AvailableUpdate& update) {
  return HttpRequest{
      .url = update.download_url,
      .accept = "application/octet-stream",
      // The signature covers the bytes as published, and the free-space check and the progress
      // total need their length.
      .coding = ContentCoding::Identity,
      .accept_invalid_certs = update.accept_invalid_certs,
      .accept_invalid_hostnames = update.accept_invalid_hostnames,
      .allow_insecure_transport = update.allow_insecure_transport,
      .limits = update.limits,
  };
}

bool is_success(long status) { return status >= 200 && status < 300; }

struct StagingName {
  std::string_view dir_prefix;
  std::string_view file_name;
};

StagingName staging_name(BundleKind bundle) {
  switch (bundle) {
    case BundleKind::Deb:
      return {DPKG_TOOL.dir_prefix, DPKG_TOOL.file_name};
    case BundleKind::Rpm:
      return {RPM_TOOL.dir_prefix, RPM_TOOL.file_name};
    case BundleKind::AppImage:
    case BundleKind::Msi:
    case BundleKind::Nsis:
    case BundleKind::Unknown:
      break;
  }
  return {APPIMAGE_DIR_PREFIX, APPIMAGE_PACKAGE_NAME};
}

// The package file while it is written: one descriptor writes, the other is the one handed on, so
// that what is installed is the very file that was verified.
struct StagedFile {
  PrivateDir dir;
  UniqueFd writer;
  UniqueFd reader;
};

std::optional<std::uint64_t> free_bytes(int fd) {
  struct statvfs fs_status {};
  if (::fstatvfs(fd, &fs_status) != 0) return std::nullopt;
  return std::uint64_t{fs_status.f_bavail} * fs_status.f_frsize;
}

enum class Placement { Placed, NoRoom, Unusable };

Placement place_file(const fs::path& location, const StagingName& name, std::optional<std::uint64_t> size,
                     std::optional<StagedFile>& out) {
  auto dir = create_private_dir(location, name.dir_prefix);
  if (!dir) return Placement::Unusable;
  const fs::path file = dir->path() / name.file_name;
  UniqueFd writer(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!writer) return Placement::Unusable;
  UniqueFd reader(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!reader) return Placement::Unusable;
  if (size) {
    const auto room = free_bytes(writer.get());
    if (room && *room < *size) return Placement::NoRoom;
  }
  out.emplace(StagedFile{std::move(*dir), std::move(writer), std::move(reader)});
  return Placement::Placed;
}

// The first temporary location that takes a private directory, the file, and (when the size is
// announced) room for all of it.
Result<StagedFile> stage_file(const AvailableUpdate& update, std::optional<std::uint64_t> size) {
  const StagingName name = staging_name(update.bundle);
  bool no_room = false;
  for (const fs::path& location : temporary_locations(update.executable_path)) {
    std::optional<StagedFile> staged;
    const Placement placement = place_file(location, name, size, staged);
    if (placement == Placement::Placed) return std::move(*staged);
    no_room = no_room || placement == Placement::NoRoom;
  }
  if (no_room) return std::unexpected(io_error("no temporary location has room for the package", ENOSPC));
  return std::unexpected(UpdateError{UpdateErrorKind::Io, "no temporary location takes the package"});
}

// What the verification needs before the first byte arrives. Decoding errors are reported after
// the transfer, as they would be if the whole package were checked at once.
struct Verifier {
  Result<MinisignPublicKey> key;
  Result<MinisignSignature> signature;
  std::optional<Blake2b512> hash;  // for a prehashed signature

  explicit Verifier(const AvailableUpdate& update)
      : key(decode_minisign_public_key(update.pubkey)), signature(decode_minisign_signature(update.signature)) {
    if (signature && signature->prehashed) hash.emplace();
  }
};

Result<std::vector<std::uint8_t>> read_back(int fd, std::uint64_t size) {
  if (size > MAX_LEGACY_SIGNED_SIZE) {
    return std::unexpected(UpdateError{UpdateErrorKind::Signature,
                                       "a package over " + std::to_string(MAX_LEGACY_SIGNED_SIZE) +
                                           " bytes needs a prehashed signature"});
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error("cannot read the package back", errno));
    if (n == 0) return std::unexpected(UpdateError{UpdateErrorKind::Io, "the package file is shorter than written"});
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

Result<void> verify_file(const AvailableUpdate& update, Verifier& verifier, int fd, std::uint64_t size) {
  if (!verifier.key) return std::unexpected(verifier.key.error());
  if (!verifier.signature) return std::unexpected(verifier.signature.error());
  if (verifier.hash) {
    const auto verified = verify_minisign_digest(*verifier.key, *verifier.signature, verifier.hash->finish());
    if (!verified) return verified;
  } else {
    const auto bytes = read_back(fd, size);
    if (!bytes) return std::unexpected(bytes.error());
    const auto verified = verify_minisign(*verifier.key, *verifier.signature, *bytes);
    if (!verified) return verified;
  }
  return check_signed_version(verifier.signature->trusted_comment, update.version, update.require_signed_version);
}

}  // namespace

Result<VerifiedPackage> download_verified(const AvailableUpdate& update, const ChunkCallback& on_chunk) {
  Verifier verifier(update);
  std::optional<StagedFile> staged;
  std::optional<UpdateError> stopped;  // why a callback ended the transfer
  std::optional<std::uint64_t> total;
  std::uint64_t written = 0;

  const auto head = http_get(
      package_request(update),
      [&](const HttpResponseHead& response) {
        // An error page is not part of the package: it is neither counted nor kept.
        if (!is_success(response.status)) return false;
        total = response.content_length;
        if (total && *total > MAX_PACKAGE_SIZE) stopped = too_large(*total);
        if (const auto& sig = verifier.signature; !stopped && total && sig) {
          if (auto fits = check_signed_size(*sig, *total); !fits) stopped = fits.error();  // not worth a download
        }
        auto file = stopped ? Result<StagedFile>(std::unexpected(*stopped)) : stage_file(update, total);
        if (!file) {
          stopped = file.error();
          return false;
        }
        staged.emplace(std::move(*file));
        return true;
      },
      [&](std::string_view piece) {
        if (piece.size() > MAX_PACKAGE_SIZE - written) {
          stopped = too_large(written + piece.size());
          return false;
        }
        if (on_chunk) on_chunk(piece.size(), total);
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
        if (const int error = write_all(staged->writer.get(), bytes)) {
          stopped = io_error("cannot write the package", error);
          return false;
        }
        written += piece.size();
        if (verifier.hash) verifier.hash->update(bytes);
        return true;
      });
  if (stopped) return std::unexpected(std::move(*stopped));
  if (!head) return std::unexpected(head.error());
  if (!is_success(head->status)) {
    return std::unexpected(UpdateError{UpdateErrorKind::Network, "Download request failed with status: " +
                                                                     std::to_string(head->status) + " " + head->reason});
  }
  if (!staged) return std::unexpected(UpdateError{UpdateErrorKind::Http, "the response ended before its head"});
  // close() is where a file system that defers its writes reports that they failed.
  if (staged->writer.close() != 0) return std::unexpected(io_error("cannot write the package", errno));

  if (auto verified = verify_file(update, verifier, staged->reader.get(), written); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return VerifiedPackage{std::move(staged->dir), std::move(staged->reader), written};
}

}  // namespace ivra
