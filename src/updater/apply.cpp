#include <algorithm>
#include <array>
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

}  // namespace

bool replaces_program_file(BundleKind bundle) { return bundle != BundleKind::Deb && bundle != BundleKind::Rpm; }

std::expected<InstalledPackage, UpdateError> apply_package(const AvailableUpdate& update,
                                                           const std::vector<std::uint8_t>& bytes) {
  switch (update.bundle) {
    case BundleKind::Deb:
      if (!is_debian_package(bytes)) return not_installable("a Debian package");
      if (auto installed = install_with_package_tool(DPKG_TOOL, bytes); !installed) {
        return std::unexpected(installed.error());
      }
      return InstalledPackage{};
    case BundleKind::Rpm:
      if (!is_rpm_package(bytes)) return not_installable("an RPM package");
      if (auto installed = install_with_package_tool(RPM_TOOL, bytes); !installed) {
        return std::unexpected(installed.error());
      }
      return InstalledPackage{};
    case BundleKind::AppImage:
    case BundleKind::Msi:
    case BundleKind::Nsis:
    case BundleKind::Unknown:
      break;
  }
  auto backup = replace_appimage(update.executable_path, bytes);
  if (!backup) return std::unexpected(backup.error());
  return InstalledPackage{std::move(*backup)};
}

}  // namespace ivra
