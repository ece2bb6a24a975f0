#pragma once
// Downloading, verifying and installing a release.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater/appimage_route.hpp"
#include "updater/updater.hpp"

namespace ivra {

using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// GET the package, count it through the callback, verify signature and signed version.
// Http, Network (status outside 2xx, no body byte counted), Signature, Other.
std::expected<std::vector<std::uint8_t>, UpdateError> download_verified(const AvailableUpdate& update,
                                                                        const ChunkCallback& on_chunk);

// An installed package. On the AppImage route it holds the old program until the new one has
// been started, so that a restart that fails can take the old one back.
struct InstalledPackage {
  std::optional<AppImageBackup> backup;
};

// Whether the bundle kind installs by replacing the program's file, a step of seconds that an
// exit must wait for (the package tools' route waits on a person instead).
bool replaces_program_file(BundleKind bundle);

// Installs the verified bytes by the route of the bundle kind. Io, Other.
std::expected<InstalledPackage, UpdateError> apply_package(const AvailableUpdate& update,
                                                           const std::vector<std::uint8_t>& bytes);

}  // namespace ivra
