#pragma once
// Installing a Debian or RPM package with the system's package tool, as root through pkexec or
// sudo. Root's tool reads the package from a sealed memory file of this process.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "updater/secret_buffer.hpp"
#include "updater/update_error.hpp"

namespace ivra {

struct PackageTool {
  std::string_view command;     // run as root: command argument <package path>
  std::string_view argument;
  std::string_view file_name;   // the package's name, as the memory file's name
  std::string_view dir_prefix;  // the private directory's name prefix
};

inline constexpr PackageTool DPKG_TOOL{"dpkg", "-i", "package.deb", "ivra-qor-deb-"};
inline constexpr PackageTool RPM_TOOL{"rpm", "-U", "package.rpm", "ivra-qor-rpm-"};

// Io when the package cannot be sealed, or sudo cannot be started or given the password; Other
// when every way to run the tool as root failed.
std::expected<void, UpdateError> install_with_package_tool(const PackageTool& tool,
                                                           std::span<const std::uint8_t> bytes);

// A password dialog's output as the password: decoded as UTF-8 with each ill-formed sequence
// replaced by U+FFFD, and Unicode white space removed at both ends. The result has room for one
// more byte (the line feed that ends it for sudo).
SecretBuffer password_from_dialog_output(std::span<const unsigned char> output);

}  // namespace ivra
