#pragma once
// The form in which this executable was delivered. Packaging patches a 3-letter code into a
// 27-byte marker in the executable's read-only data: "IVRA_QOR_BUNDLE_KIND_V1:" + code.
#include <optional>
#include <string_view>

namespace ivra {

enum class BundleKind { Deb, Rpm, AppImage, Msi, Nsis, Unknown };

inline constexpr std::string_view BUNDLE_MARKER_PREFIX = "IVRA_QOR_BUNDLE_KIND_V1:";

// Reads the marker at run time (never folded by the optimiser, so a patched code is seen).
BundleKind current_bundle_kind();
BundleKind bundle_kind_from_code(std::string_view code);  // "DEB", "RPM", "APP", "MSI", "NSS"
// The {{bundle_type}} value: "deb", "rpm", "appimage", "msi", "nsis", "unknown".
std::string_view bundle_type_value(BundleKind kind);
// The installer word in platform keys; none for an unknown kind.
std::optional<std::string_view> installer_word(BundleKind kind);

}  // namespace ivra
