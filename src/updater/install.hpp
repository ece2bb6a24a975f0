#pragma once
// Downloading, verifying and installing a release.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater/updater.hpp"

namespace ivra {

using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// GET the package, count it through the callback, verify signature and signed version.
// Http, Network (status outside 2xx, no body byte counted), Signature, Other.
std::expected<std::vector<std::uint8_t>, UpdateError> download_verified(const AvailableUpdate& update,
                                                                        const ChunkCallback& on_chunk);

// Installs the verified bytes by the route of the bundle kind. Io, Other.
// `note` receives extra log messages the route wants written (area "update"), e.g. a kept backup.
std::expected<void, UpdateError> apply_package(const AvailableUpdate& update, const std::vector<std::uint8_t>& bytes,
                                               const std::function<void(const std::string&)>& note = {});

}  // namespace ivra
