#include "updater/appimage_route.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "updater/private_dir.hpp"
#include "updater/unique_fd.hpp"

namespace ivra {
namespace {

namespace fs = std::filesystem;

enum class Payload { Archive, Executable };

constexpr std::array<std::uint8_t, 3> GZIP_MAGIC{0x1F, 0x8B, 0x08};
constexpr std::array<std::uint8_t, 4> ELF_MAGIC{0x7F, 'E', 'L', 'F'};
constexpr std::size_t MIN_EXECUTABLE_SIZE = 53;
constexpr std::string_view KEPT_BACKUP_PREFIX = "ivra-qor-desktop-backup-";
constexpr int MAX_KEPT_NAME_ATTEMPTS = 100;

template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& magic) {
  return bytes.size() >= N && std::equal(magic.begin(), magic.end(), bytes.begin());
}

std::optional<Payload> payload_kind(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, GZIP_MAGIC)) return Payload::Archive;
  if (bytes.size() >= MIN_EXECUTABLE_SIZE && starts_with(bytes, ELF_MAGIC)) return Payload::Executable;
  return std::nullopt;
}

UpdateError io_error(const std::string& what, int errnum) {
  return {UpdateErrorKind::Io, what + ": " + std::generic_category().message(errnum)};
}
std::unexpected<UpdateError> io_failure(const std::string& what, int errnum) {
  return std::unexpected(io_error(what, errnum));
}
std::unexpected<UpdateError> archive_failure(const std::string& what, archive* reader) {
  const char* text = archive_error_string(reader);
  return std::unexpected(UpdateError{UpdateErrorKind::Io, what + ": " + (text != nullptr ? text : "unknown error")});
}
std::unexpected<UpdateError> other_failure(std::string text) {
  return std::unexpected(UpdateError{UpdateErrorKind::Other, std::move(text)});
}

// The new program is created, never opened over something that reappeared at its path.
std::expected<UniqueFd, UpdateError> create_program_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (!fd) return io_failure("cannot create the new program", errno);
  return fd;
}

// The data is flushed before the old program is deleted: after a crash the new file must not
// turn out empty with the old one already gone.
std::expected<void, UpdateError> finish_program_file(UniqueFd fd, mode_t permissions) {
  if (::fchmod(fd.get(), permissions) != 0) return io_failure("cannot set the new program's permissions", errno);
  if (::fsync(fd.get()) != 0) return io_failure("cannot write the new program", errno);
  if (fd.close() != 0) return io_failure("cannot write the new program", errno);
  return {};
}

std::expected<void, UpdateError> write_program(const std::string& path, std::span<const std::uint8_t> bytes,
                                               mode_t permissions) {
  auto fd = create_program_file(path);
  if (!fd) return std::unexpected(fd.error());
  if (const int error = write_all(fd->get(), bytes)) return io_failure("cannot write the new program", error);
  return finish_program_file(std::move(*fd), permissions);
}

struct ArchiveReadFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;

// Links and directories carry no program; a hard link's data lives in another entry.
bool is_appimage_entry(archive_entry* entry) {
  const char* path = archive_entry_pathname(entry);
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         path != nullptr && has_appimage_extension(path);
}

std::expected<void, UpdateError> unpack_program(const std::string& path, std::span<const std::uint8_t> bytes,
                                                mode_t permissions) {
  ArchiveReader reader(archive_read_new());
  if (!reader) return io_failure("cannot read the archive", ENOMEM);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return archive_failure("cannot read the archive", reader.get());
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return other_failure("the archive holds no AppImage");
    if (status < ARCHIVE_WARN) return archive_failure("cannot read the archive", reader.get());
    if (!is_appimage_entry(entry)) continue;

    auto fd = create_program_file(path);
    if (!fd) return std::unexpected(fd.error());
    if (archive_read_data_into_fd(reader.get(), fd->get()) < ARCHIVE_WARN) {
      return archive_failure("cannot unpack the AppImage", reader.get());
    }
    // The entry's own mode is ignored on purpose: archives often store 0644, and the program
    // must stay as executable as the file it replaces.
    return finish_program_file(std::move(*fd), permissions);
  }
}

// Moves the backup next to the private directory, which is about to be removed, under a name
// that replaces nothing.
std::optional<fs::path> move_backup_out(const fs::path& backup, const fs::path& location) {
  for (int attempt = 0; attempt < MAX_KEPT_NAME_ATTEMPTS; ++attempt) {
    const std::string suffix = random_name_suffix();
    if (suffix.empty()) return std::nullopt;
    fs::path kept = location / (std::string(KEPT_BACKUP_PREFIX) + suffix + ".AppImage");
    if (::renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Puts the old program back after a failed replacement; rename replaces a half-written new file
// in one step. When the old file cannot go back it is the only working copy of the program: it
// is kept (outside the private directory if it can be moved, else with the directory) and the
// user is told where.
std::optional<UpdateError> restore_program(const fs::path& backup, const std::string& path, PrivateDir& dir,
                                           const std::function<void(const std::string&)>& note) {
  if (::rename(backup.c_str(), path.c_str()) == 0) {
    dir.set_keep(false);
    return std::nullopt;
  }
  const UpdateError failure = io_error("cannot put the old program back", errno);
  const auto outside = move_backup_out(backup, dir.path().parent_path());
  if (outside) dir.set_keep(false);
  if (note) note("backup kept path=" + outside.value_or(backup).string());
  return failure;
}

enum class Attempt { Replaced, NextLocation };

std::expected<Attempt, UpdateError> replace_via(const fs::path& location, const std::string& path,
                                                dev_t program_device, Payload payload,
                                                std::span<const std::uint8_t> bytes,
                                                const std::function<void(const std::string&)>& note) {
  auto dir = create_private_dir(location, APPIMAGE_DIR_PREFIX);
  if (!dir) return Attempt::NextLocation;
  struct stat dir_status {};
  if (::stat(dir->path().c_str(), &dir_status) != 0 || dir_status.st_dev != program_device) {
    return Attempt::NextLocation;
  }
  if (::chmod(dir->path().c_str(), 0700) != 0) return io_failure("cannot restrict the private directory", errno);
  struct stat program_status {};
  if (::stat(path.c_str(), &program_status) != 0) return io_failure("cannot read the program's permissions", errno);
  // Permission bits only: set-id bits are not handed on to a downloaded file.
  const mode_t permissions = program_status.st_mode & 0777;

  const fs::path backup = dir->path() / APPIMAGE_BACKUP_NAME;
  if (::rename(path.c_str(), backup.c_str()) != 0) {
    // Two mounts of one file system share a device number but not renames.
    if (errno == EXDEV) return Attempt::NextLocation;
    return io_failure("cannot move the program aside", errno);
  }
  // From here on the backup is the only copy of the old program: nothing may delete it by accident.
  dir->set_keep(true);

  auto placed = payload == Payload::Archive ? unpack_program(path, bytes, permissions)
                                            : write_program(path, bytes, permissions);
  if (!placed) {
    if (auto restore_failure = restore_program(backup, path, *dir, note)) {
      restore_failure->message = placed.error().message + "; " + restore_failure->message;
      return std::unexpected(*restore_failure);
    }
    return std::unexpected(placed.error());
  }
  dir->set_keep(false);
  return Attempt::Replaced;
}

}  // namespace

bool has_appimage_extension(std::string_view entry_path) {
  const auto slash = entry_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? entry_path : entry_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "AppImage";
}

std::expected<void, UpdateError> replace_appimage(const std::string& executable_path,
                                                  std::span<const std::uint8_t> bytes,
                                                  const std::function<void(const std::string&)>& note) {
  struct stat program_status {};
  if (::stat(executable_path.c_str(), &program_status) != 0) {
    return io_failure("cannot read the status of the program file", errno);
  }
  const auto payload = payload_kind(bytes);
  if (!payload) return other_failure("the package is neither a gzip archive nor an ELF executable");

  for (const fs::path& location : temporary_locations(executable_path)) {
    const auto attempt = replace_via(location, executable_path, program_status.st_dev, *payload, bytes, note);
    if (!attempt) return std::unexpected(attempt.error());
    if (*attempt == Attempt::Replaced) return {};
  }
  return other_failure("no temporary location is on the program's file system");
}

}  // namespace ivra
