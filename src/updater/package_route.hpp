#pragma once
// Installing a Debian or RPM package with the system's package tool, as root through pkexec or
// sudo. Root's tool reads the package from a sealed, verified memory copy held by this process.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "updater/child_process.hpp"
#include "updater/secret_buffer.hpp"
#include "updater/update_error.hpp"

namespace ivra {

struct PackageTool {
  std::string_view command;     // run as root: command argument <package path>
  std::string_view argument;
  std::string_view file_name;   // the package's name in the private directory, and of its memory copy
  std::string_view dir_prefix;  // the download's private directory's name prefix
};

inline constexpr PackageTool DPKG_TOOL{"dpkg", "-i", "package.deb", "ivra-qor-deb-"};
inline constexpr PackageTool RPM_TOOL{"rpm", "-U", "package.rpm", "ivra-qor-rpm-"};

struct AvailableUpdate;
struct VerifiedPackage;

// Io when the package cannot be sealed, or sudo cannot be started or given the password;
// Signature or Other when the sealed copy no longer verifies against the update's signature;
// Other when every way to run the tool as root failed, and Other marked as cancelled by the user
// when the password dialog was dismissed. pkexec first, then sudo without a prompt, and only then
// the password dialogs. The package's file and directory are removed before the tool is run;
// `hold_exit` is held while pkexec or sudo runs.
std::expected<void, UpdateError> install_with_package_tool(const PackageTool& tool, const AvailableUpdate& update,
                                                           VerifiedPackage package, const HoldExit& hold_exit);

// A password dialog's output as the password: less one trailing line feed, decoded as UTF-8 with
// each ill-formed sequence replaced by U+FFFD. The result has room for one more byte (the line
// feed that ends it for sudo).
SecretBuffer password_from_dialog_output(std::span<const unsigned char> output);

}  // namespace ivra
