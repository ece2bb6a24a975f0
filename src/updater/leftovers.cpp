#include "updater/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "updater/appimage_route.hpp"
#include "updater/package_route.hpp"
#include "updater/private_dir.hpp"
#include "updater/unique_fd.hpp"

namespace ivra {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> PRIVATE_DIR_PREFIXES{DPKG_TOOL.dir_prefix, RPM_TOOL.dir_prefix,
                                                               APPIMAGE_DIR_PREFIX};
constexpr std::string_view NEW_PROGRAM_INFIX = ".new-";
constexpr std::size_t NAME_SUFFIX_LENGTH = 6;

// An owner takes its lock right after it created the name; younger names may still be in that
// moment and are left for the next start.
constexpr std::chrono::seconds MINIMUM_AGE{60};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

bool is_name_suffix(std::string_view text) {
  if (text.size() != NAME_SUFFIX_LENGTH) return false;
  for (const char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

bool has_generated_name(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && is_name_suffix(name.substr(prefix.size()));
}

bool has_private_dir_name(std::string_view name) {
  for (const std::string_view prefix : PRIVATE_DIR_PREFIXES) {
    if (has_generated_name(name, prefix)) return true;
  }
  return false;
}

std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  DirStream stream(::opendir(dir.c_str()));
  if (!stream) return names;
  while (const dirent* entry = ::readdir(stream.get())) names.emplace_back(entry->d_name);
  return names;
}

// This user's, old enough, and not held by a live owner. On success the caller holds the lock
// through `fd` until it has removed the name.
bool is_abandoned(int fd, const struct stat& status) {
  if (status.st_uid != ::geteuid()) return false;
  const auto age = std::chrono::seconds(std::time(nullptr) - status.st_mtime);
  if (age < MINIMUM_AGE) return false;
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// The name still leads to the file that was opened and locked.
bool still_names(int dir_fd, const std::string& name, const struct stat& opened) {
  struct stat now {};
  return ::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == opened.st_dev &&
         now.st_ino == opened.st_ino;
}

std::size_t remove_new_program_files(const fs::path& program) {
  fs::path dir = program.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = "." + program.filename().string() + std::string(NEW_PROGRAM_INFIX);
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return 0;
  std::size_t removed = 0;
  for (const std::string& name : entry_names(dir)) {
    if (!has_generated_name(name, prefix)) continue;
    UniqueFd fd(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (!is_abandoned(fd.get(), status) || !still_names(dir_fd.get(), name, status)) continue;
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

std::size_t remove_private_dirs(const fs::path& location) {
  UniqueFd location_fd(::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!location_fd) return 0;
  std::size_t removed = 0;
  for (const std::string& name : entry_names(location)) {
    if (!has_private_dir_name(name)) continue;
    UniqueFd fd(::openat(location_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0) continue;
    if (!is_abandoned(fd.get(), status)) continue;
    // The only copy of a program that runs, kept after a failed restore: the user's to deal with.
    if (::faccessat(fd.get(), std::string(KEPT_MARKER_NAME).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (!still_names(location_fd.get(), name, status)) continue;
    // Inside the directory nothing is followed: links are removed as links.
    std::error_code ec;
    if (fs::remove_all(location / name, ec) > 0 && !ec) ++removed;
  }
  return removed;
}

}  // namespace

LeftoversRemoved remove_leftovers(const std::string& executable_path) {
  LeftoversRemoved removed;
  // Beside the file the updater replaces, and beside a link to it, where older versions wrote.
  std::vector<fs::path> programs{fs::path(executable_path)};
  if (const auto resolved = resolve_program_path(executable_path); resolved && *resolved != executable_path) {
    programs.emplace_back(*resolved);
  }
  for (const fs::path& program : programs) removed.files += remove_new_program_files(program);

  std::vector<fs::path> seen;
  for (const fs::path& program : programs) {
    for (const fs::path& location : temporary_locations(program.string())) {
      if (std::find(seen.begin(), seen.end(), location) != seen.end()) continue;
      seen.push_back(location);
      removed.directories += remove_private_dirs(location);
    }
  }
  return removed;
}

}  // namespace ivra
