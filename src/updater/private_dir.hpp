#pragma once
// Where an installation may put its temporary files, and the private directory it makes there.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "updater/unique_fd.hpp"

namespace ivra {

// The temporary locations in the order they are tried: TMPDIR (else /tmp); XDG_CACHE_HOME when
// absolute, else .cache in HOME; the directory of the executable path. Relative ones are made
// absolute against the current directory. A location without a value (no HOME) is left out.
std::vector<std::filesystem::path> temporary_locations(const std::string& executable_path);

// A directory this installation created; it is removed with everything in it when the owner
// goes, unless it is marked to be kept. While it lives, this process holds a lock on it: a
// directory whose lock nobody holds was left by a process that is gone (see remove_leftovers).
class PrivateDir {
 public:
  PrivateDir(std::filesystem::path path, UniqueFd owner_lock)
      : path_(std::move(path)), owner_lock_(std::move(owner_lock)) {}
  explicit PrivateDir(std::filesystem::path path) : path_(std::move(path)) {}
  ~PrivateDir();
  PrivateDir(PrivateDir&& other) noexcept
      : path_(std::move(other.path_)), owner_lock_(std::move(other.owner_lock_)), keep_(other.keep_) {
    other.keep_ = true;
  }
  PrivateDir& operator=(PrivateDir&&) = delete;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Kept for the user (the only copy of a program that runs): a later start must not sweep it away.
  void keep_for_user();
  // Removes the directory with everything in it now; nothing is left for the destructor.
  void remove();

 private:
  std::filesystem::path path_;
  UniqueFd owner_lock_;
  bool keep_ = false;
};

// The name of the file that marks a private directory as kept for the user.
inline constexpr std::string_view KEPT_MARKER_NAME = ".kept";

// Creates `prefix` + 6 random characters inside the location, with mode 0700. A name that exists
// already is drawn again, at most 65,536 times in all. The errno of the failure when no directory
// could be made.
std::expected<PrivateDir, int> create_private_dir(const std::filesystem::path& location, std::string_view prefix);

// 6 characters from [A-Za-z0-9] drawn from the kernel's random source; empty when it fails.
std::string random_name_suffix();

}  // namespace ivra
