#pragma once
// Replacing the AppImage file the program runs from. The new image is written beside it and
// renamed over it, so the path always holds one whole program, old or new; the old one is kept
// (a second link in a private directory on the same file system) until the new one has been
// started, so that a new program that cannot start can be taken back.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "updater/private_dir.hpp"
#include "updater/update_error.hpp"

namespace ivra {

inline constexpr std::string_view APPIMAGE_DIR_PREFIX = "ivra-qor-appimage-";
inline constexpr std::string_view APPIMAGE_BACKUP_NAME = "current_app.AppImage";

using NoteCallback = std::function<void(const std::string&)>;

// The old program after a replacement. Dropping it (or discard()) removes it.
class AppImageBackup {
 public:
  AppImageBackup(PrivateDir dir, std::string program_path);
  AppImageBackup(AppImageBackup&&) = default;
  AppImageBackup& operator=(AppImageBackup&&) = delete;

  // The new program runs: the old one goes.
  void discard();
  // The new program could not be started: the old one goes back to the program's path. Io when
  // it cannot; it is then kept (outside the private directory when it can be moved) and `note`
  // receives "backup kept path=...".
  std::expected<void, UpdateError> restore(const NoteCallback& note);

 private:
  std::filesystem::path backup() const;
  PrivateDir dir_;
  std::string program_path_;
};

struct VerifiedPackage;

// The package is either a gzip-compressed tar archive holding the AppImage or the AppImage
// itself. A program path that is a symbolic link is resolved first: the file it leads to is
// replaced and the link is kept. The new file gets the old file's permission bits (set-id bits stripped). The old program
// is kept in the package's private directory when that is on the program's file system, else in
// a new one. Io or Other; on failure the program's path still holds the old program and nothing
// is left behind.
std::expected<AppImageBackup, UpdateError> replace_appimage(const std::string& executable_path,
                                                            VerifiedPackage package);

// The program's file behind any symbolic links, as an absolute path. Io when it cannot be resolved.
std::expected<std::string, UpdateError> resolve_program_path(const std::string& program_path);

// Whether an archive entry's path names an AppImage: its file name has the extension "AppImage",
// exactly in that case.
bool has_appimage_extension(std::string_view entry_path);

}  // namespace ivra
