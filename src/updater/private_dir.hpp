#pragma once
// Where an installation may put its temporary files, and the private directory it makes there.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ivra {

// The temporary locations in the order they are tried: TMPDIR (else /tmp); XDG_CACHE_HOME when
// absolute, else .cache in HOME; the directory of the executable path. Relative ones are made
// absolute against the current directory. A location without a value (no HOME) is left out.
std::vector<std::filesystem::path> temporary_locations(const std::string& executable_path);

// A directory this installation created; it is removed with everything in it when the owner
// goes, unless it is marked to be kept.
class PrivateDir {
 public:
  explicit PrivateDir(std::filesystem::path path) : path_(std::move(path)) {}
  ~PrivateDir();
  PrivateDir(PrivateDir&& other) noexcept : path_(std::move(other.path_)), keep_(other.keep_) { other.keep_ = true; }
  PrivateDir& operator=(PrivateDir&&) = delete;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void set_keep(bool keep) { keep_ = keep; }
  // Removes the directory with everything in it now; nothing is left for the destructor.
  void remove();

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// Creates `prefix` + 6 random characters inside the location, with mode 0700. A name that exists
// already is drawn again, at most 65,536 times in all. The errno of the failure when no directory
// could be made.
std::expected<PrivateDir, int> create_private_dir(const std::filesystem::path& location, std::string_view prefix);

// 6 characters from [A-Za-z0-9] drawn from the kernel's random source; empty when it fails.
std::string random_name_suffix();

}  // namespace ivra
