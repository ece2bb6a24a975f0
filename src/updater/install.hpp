#pragma once
// Downloading, verifying and installing a release.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater/appimage_route.hpp"
#include "updater/child_process.hpp"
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

// An installed package. On the AppImage route it holds the old program until the new one has
// been started, so that a restart that fails can take the old one back.
struct InstalledPackage {
  std::optional<AppImageBackup> backup;
};

// Installs the verified package by the route of the bundle kind; the package's directory is gone
// when the route has returned, unless the AppImage route keeps the old program in it. Io, Other
// (and Signature when the package tools' sealed copy no longer verifies). `hold_exit` is held
// while the program's file is replaced, or while root's package tool runs.
std::expected<InstalledPackage, UpdateError> apply_package(const AvailableUpdate& update, VerifiedPackage package,
                                                           const HoldExit& hold_exit = {});

}  // namespace ivra
