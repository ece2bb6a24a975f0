/*
 * Creates a directory private to this process for a download, under one of several candidate
 * locations, and removes it again unless it is kept for the user. temporary_locations lists the
 * candidates in order: TMPDIR (or /tmp), then the cache directory, then the executable's
 * directory, each made absolute against the current directory. create_private_dir makes a
 * mode-0700 directory with a random suffix and holds an exclusive flock on it for as long as the
 * PrivateDir lives. remove and keep_for_user both set keep_, so the destructor deletes the tree at
 * most once and never deletes a kept one.
 */
#include "updater/private_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace ivra {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view NAME_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t NAME_SUFFIX_LENGTH = 6;
// After this many names that all already exist, creation gives up with EEXIST.
constexpr int MAX_NAME_ATTEMPTS = 65'536;

// An unset and an empty variable are treated alike as absent.
std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

fs::path from_current_dir(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return path;  // the relative path still names something while the directory exists
  return (cwd / path).lexically_normal();
}

// Held for the directory's life; the kernel lets go of it when this process ends, however it
// ends. 0 or the errno of the failure.
int lock_as_owner(const fs::path& dir, UniqueFd& lock) {
  // O_NOFOLLOW makes the open fail if the name is now a symbolic link rather than the directory
  // just made.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  // LOCK_NB fails at once instead of waiting when another process already holds the lock.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno;
  lock = std::move(fd);
  return 0;
}

}  // namespace

std::vector<fs::path> temporary_locations(const std::string& executable_path) {
  std::vector<fs::path> locations;
  locations.push_back(from_current_dir(env_path("TMPDIR").value_or("/tmp")));

  const auto cache = env_path("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored and HOME/.cache is used instead.
  if (cache && cache->is_absolute()) {
    locations.push_back(*cache);
  } else if (const auto home = env_path("HOME")) {
    locations.push_back(from_current_dir(*home / ".cache"));
  }

  fs::path executable_dir = fs::path(executable_path).parent_path();
  // A bare program name has an empty parent, so the current directory is used.
  if (executable_dir.empty()) executable_dir = ".";
  locations.push_back(from_current_dir(executable_dir));
  return locations;
}

PrivateDir::~PrivateDir() {
  if (keep_) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void PrivateDir::keep_for_user() {
  keep_ = true;
  const std::filesystem::path marker = path_ / KEPT_MARKER_NAME;
  // Only the marker's existence matters; the descriptor closes when this function returns.
  UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

void PrivateDir::remove() {
  if (!keep_) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Set even after removal so the destructor does not remove the path a second time.
  keep_ = true;
}

std::string random_name_suffix() {
  std::string suffix;
  std::array<unsigned char, 16> pool{};
  while (suffix.size() < NAME_SUFFIX_LENGTH) {
    const ssize_t n = ::getrandom(pool.data(), pool.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The empty result leaves errno from getrandom for create_private_dir to return.
      return {};
    }
    for (ssize_t i = 0; i < n && suffix.size() < NAME_SUFFIX_LENGTH; ++i) {
      // 248 is the largest multiple of 62 below 256: dropping the bytes above it keeps every
      // character equally likely.
      if (pool[i] < 248) suffix.push_back(NAME_ALPHABET[pool[i] % NAME_ALPHABET.size()]);
    }
  }
  return suffix;
}

std::expected<PrivateDir, int> create_private_dir(const fs::path& location, std::string_view prefix) {
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    const std::string suffix = random_name_suffix();
    if (suffix.empty()) return std::unexpected(errno);
    fs::path path = location / (std::string(prefix) + suffix);
    // A taken name fails with EEXIST and the loop retries with a fresh suffix.
    if (::mkdir(path.c_str(), 0700) == 0) {
      // A directory without its owner's lock would look abandoned to the next start's sweep.
      UniqueFd lock;
      if (const int error = lock_as_owner(path, lock)) {
        ::rmdir(path.c_str());
        return std::unexpected(error);
      }
      return PrivateDir(std::move(path), std::move(lock));
    }
    // Any error other than a name clash ends the attempts at once.
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

}  // namespace ivra
