#pragma once
// Replacing the AppImage file the program runs from. The old file is renamed into a private
// directory on the same file system, so the running program keeps its image and a failed
// replacement can rename it back.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "updater/update_error.hpp"

namespace ivra {

inline constexpr std::string_view APPIMAGE_DIR_PREFIX = "ivra-qor-appimage-";
inline constexpr std::string_view APPIMAGE_BACKUP_NAME = "current_app.AppImage";

// `bytes` is either a gzip-compressed tar archive holding the AppImage or the AppImage itself.
// The new file gets the old file's permission bits. Io or Other; `note` receives the message
// "backup kept path=..." when the old file could not be put back and was kept elsewhere.
std::expected<void, UpdateError> replace_appimage(const std::string& executable_path,
                                                  std::span<const std::uint8_t> bytes,
                                                  const std::function<void(const std::string&)>& note);

// Whether an archive entry's path names an AppImage: its file name has the extension "AppImage",
// exactly in that case.
bool has_appimage_extension(std::string_view entry_path);

}  // namespace ivra
