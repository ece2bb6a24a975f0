#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "updater/appimage_route.hpp"
#include "updater/install.hpp"
#include "updater/package_route.hpp"

namespace ivra {
namespace {

// A Debian package is an ar archive whose first member is "debian-binary".
constexpr std::string_view DEB_MAGIC{"!<arch>\ndebian-binary"};
// The RPM lead is 96 bytes; its magic alone does not make a package.
constexpr std::array<std::uint8_t, 4> RPM_MAGIC{0xED, 0xAB, 0xEE, 0xDB};
constexpr std::size_t MIN_RPM_SIZE = 97;

bool is_debian_package(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= DEB_MAGIC.size() && std::equal(DEB_MAGIC.begin(), DEB_MAGIC.end(), bytes.begin());
}

bool is_rpm_package(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= MIN_RPM_SIZE && std::equal(RPM_MAGIC.begin(), RPM_MAGIC.end(), bytes.begin());
}

std::unexpected<UpdateError> not_installable(std::string_view format) {
  return std::unexpected(UpdateError{UpdateErrorKind::Other, "the package is not " + std::string(format)});
}

// Temporary: the routes still take the package in memory.
std::expected<std::vector<std::uint8_t>, UpdateError> read_package(const VerifiedPackage& package) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(package.size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(package.fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = n < 0 ? std::strerror(errno) : "the file is shorter than verified";
      return std::unexpected(UpdateError{UpdateErrorKind::Io, "cannot read the downloaded package: " + reason});
    }
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

std::expected<void, UpdateError> apply_package(const AvailableUpdate& update, VerifiedPackage package,
                                               const std::function<void(const std::string&)>& note) {
  auto bytes = read_package(package);
  if (!bytes) return std::unexpected(bytes.error());
  return apply_package(update, *bytes, note);
}

std::expected<void, UpdateError> apply_package(const AvailableUpdate& update, const std::vector<std::uint8_t>& bytes,
                                               const std::function<void(const std::string&)>& note) {
  switch (update.bundle) {
    case BundleKind::Deb:
      if (!is_debian_package(bytes)) return not_installable("a Debian package");
      return install_with_package_tool(DPKG_TOOL, bytes, update.executable_path);
    case BundleKind::Rpm:
      if (!is_rpm_package(bytes)) return not_installable("an RPM package");
      return install_with_package_tool(RPM_TOOL, bytes, update.executable_path);
    case BundleKind::AppImage:
    case BundleKind::Msi:
    case BundleKind::Nsis:
    case BundleKind::Unknown:
      break;
  }
  return replace_appimage(update.executable_path, bytes, note);
}

}  // namespace ivra
