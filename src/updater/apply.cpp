/*
 * Installs a verified package in the way the update's bundle kind names. Debian and RPM kinds are
 * first checked against their format's opening bytes, read with pread from the package's
 * descriptor, and then handed to the package tool. Every other kind, Msi, Nsis and Unknown
 * included, goes on to replace_appimage while an exit hold is kept, when hold_exit is set. Success
 * yields an InstalledPackage that is empty after a tool install and holds the old program's backup
 * after a replacement.
 */
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// The package's first bytes, as many as there are up to `count`.
std::vector<std::uint8_t> head_of(const VerifiedPackage& package, std::size_t count) {
  // Never larger than the package: with count 21 and a 10-byte package the vector has 10 bytes,
  // and the Debian check then fails on size.
  std::vector<std::uint8_t> head(std::min<std::uint64_t>(count, package.size));
  std::size_t done = 0;
  while (done < head.size()) {
    // pread reads at an explicit offset and leaves the descriptor's file offset where it was.
    const ssize_t n = ::pread(package.fd.get(), head.data() + done, head.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  head.resize(done);
  return head;
}

bool is_debian_package(const VerifiedPackage& package) {
  const auto head = head_of(package, DEB_MAGIC.size());
  return head.size() == DEB_MAGIC.size() && std::equal(DEB_MAGIC.begin(), DEB_MAGIC.end(), head.begin());
}

bool is_rpm_package(const VerifiedPackage& package) {
  const auto head = head_of(package, RPM_MAGIC.size());
  // A file of 96 bytes or fewer is refused even when its first four bytes match.
  return package.size >= MIN_RPM_SIZE && head.size() == RPM_MAGIC.size() &&
         std::equal(RPM_MAGIC.begin(), RPM_MAGIC.end(), head.begin());
}

std::unexpected<UpdateError> not_installable(std::string_view format) {
  return std::unexpected(UpdateError{UpdateErrorKind::Other, "the package is not " + std::string(format)});
}

std::expected<InstalledPackage, UpdateError> installed_by_tool(std::expected<void, UpdateError> installed) {
  if (!installed) return std::unexpected(installed.error());
  return InstalledPackage{};
}

}  // namespace

std::expected<InstalledPackage, UpdateError> apply_package(const AvailableUpdate& update, VerifiedPackage package,
                                                           const HoldExit& hold_exit) {
  switch (update.bundle) {
    case BundleKind::Deb:
      if (!is_debian_package(package)) return not_installable("a Debian package");
      return installed_by_tool(install_with_package_tool(DPKG_TOOL, update, std::move(package), hold_exit));
    case BundleKind::Rpm:
      if (!is_rpm_package(package)) return not_installable("an RPM package");
      return installed_by_tool(install_with_package_tool(RPM_TOOL, update, std::move(package), hold_exit));
    case BundleKind::AppImage:
    case BundleKind::Msi:
    case BundleKind::Nsis:
    case BundleKind::Unknown:
      break;
  }
  // A quit while the program's file is replaced waits for the replacement to end.
  const auto hold = hold_exit ? hold_exit() : nullptr;
  // hold lives until this function returns, so it spans the whole replacement.
  auto backup = replace_appimage(update.executable_path, std::move(package));
  if (!backup) return std::unexpected(backup.error());
  return InstalledPackage{std::move(*backup)};
}

}  // namespace ivra
