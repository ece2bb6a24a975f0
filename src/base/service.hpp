#pragma once
// The service's addresses, all derived from its bare domain (the build setting IVRA_SERVICE_DOMAIN).
#include <string_view>

namespace ivra {

inline constexpr std::string_view SERVICE_DOMAIN = IVRA_SERVICE_DOMAIN;
inline constexpr std::string_view PACKAGE_VERSION = IVRA_PACKAGE_VERSION;
// Hosts strictly below the product subdomain may serve downloads (the update host lives there).
inline constexpr std::string_view DOWNLOAD_DOMAIN_SUFFIX = ".qor." IVRA_SERVICE_DOMAIN;

}  // namespace ivra
