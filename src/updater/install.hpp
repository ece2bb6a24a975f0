#pragma once
// Downloading, verifying and installing a release.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater/private_dir.hpp"
#include "updater/unique_fd.hpp"
#include "updater/updater.hpp"

namespace ivra {

using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// A downloaded package whose signature and signed version were checked.
struct VerifiedPackage {
  PrivateDir dir;  // the installation's private directory (0700); removed with everything in it
  UniqueFd fd;     // the package file inside `dir` (0600), opened read-only, on the exact bytes verified
  std::uint64_t size = 0;
};

// GET the package into a file of a new private directory, counting it through the callback, then
// verify signature and signed version over that file. Nothing is left behind on failure.
// Http, Network (status outside 2xx, no body byte counted; a package over the size cap), Io (no
// temporary location takes the file, disk full), Signature, Other.
std::expected<VerifiedPackage, UpdateError> download_verified(const AvailableUpdate& update,
                                                              const ChunkCallback& on_chunk);

// Installs the verified package by the route of the bundle kind. Io, Other.
// `note` receives extra log messages the route wants written (area "update"), e.g. a kept backup.
std::expected<void, UpdateError> apply_package(const AvailableUpdate& update, VerifiedPackage package,
                                               const std::function<void(const std::string&)>& note = {});

// The same from bytes in memory; the routes still take bytes until they read the file themselves.
std::expected<void, UpdateError> apply_package(const AvailableUpdate& update, const std::vector<std::uint8_t>& bytes,
                                               const std::function<void(const std::string&)>& note = {});

}  // namespace ivra
