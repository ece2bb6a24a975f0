#include "updater/appimage_route.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "updater/install.hpp"
#include "updater/unique_fd.hpp"

namespace ivra {
namespace {

namespace fs = std::filesystem;

enum class Payload { Archive, Executable };

constexpr std::array<std::uint8_t, 3> GZIP_MAGIC{0x1F, 0x8B, 0x08};
constexpr std::array<std::uint8_t, 4> ELF_MAGIC{0x7F, 'E', 'L', 'F'};
constexpr std::size_t MIN_EXECUTABLE_SIZE = 53;
constexpr std::string_view KEPT_BACKUP_PREFIX = "ivra-qor-desktop-backup-";
constexpr int MAX_TEMPORARY_NAME_ATTEMPTS = 100;

// Pieces in which the new image is copied.
constexpr std::size_t COPY_PIECE_SIZE = 64 * 1024;

// Reads at `offset` until `out` is full or the file ends; the count read, or -1 with errno.
ssize_t read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> head, const std::array<std::uint8_t, N>& magic) {
  return head.size() >= N && std::equal(magic.begin(), magic.end(), head.begin());
}

std::optional<Payload> payload_kind(const VerifiedPackage& package) {
  std::array<std::uint8_t, 4> buffer{};
  const ssize_t n = read_at(package.fd.get(), 0, buffer);
  const std::span<const std::uint8_t> head(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  if (starts_with(head, GZIP_MAGIC)) return Payload::Archive;
  if (package.size >= MIN_EXECUTABLE_SIZE && starts_with(head, ELF_MAGIC)) return Payload::Executable;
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

// Flushes a directory, so that a rename inside it survives a power loss.
int sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

fs::path directory_of(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The new program while it is written: a hidden file beside the old one, on the same file system,
// so that a rename can put it in place in one step. It is removed again unless it got there.
class NewProgramFile {
 public:
  static std::expected<NewProgramFile, UpdateError> create(const std::string& program) {
    const fs::path target(program);
    for (int attempt = 0; attempt < MAX_TEMPORARY_NAME_ATTEMPTS; ++attempt) {
      const std::string suffix = random_name_suffix();
      if (suffix.empty()) break;
      fs::path path = directory_of(program) / ("." + target.filename().string() + ".new-" + suffix);
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
      if (fd) {
        // Held until the file has its final name, also after the writer is closed: a file that
        // nobody holds is a crash's leftover for the next start to remove.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
          const int error = errno;
          ::unlink(path.c_str());
          return io_failure("cannot lock the new program", error);
        }
        UniqueFd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!lock) {
          const int error = errno;
          ::unlink(path.c_str());
          return io_failure("cannot lock the new program", error);
        }
        return NewProgramFile(std::move(path), std::move(fd), std::move(lock));
      }
      if (errno != EEXIST) return io_failure("cannot create the new program", errno);
    }
    return io_failure("cannot create the new program", EEXIST);
  }
  NewProgramFile(NewProgramFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)), lock_(std::move(other.lock_)) {}
  NewProgramFile& operator=(NewProgramFile&&) = delete;
  ~NewProgramFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }

  // Bits and data reach the disk before the file takes the program's name: after a crash that
  // name must not stand for a file whose data never got written.
  std::expected<void, UpdateError> finish(mode_t permissions) {
    if (::fchmod(fd_.get(), permissions) != 0) return io_failure("cannot set the new program's permissions", errno);
    if (::fsync(fd_.get()) != 0) return io_failure("cannot write the new program", errno);
    if (fd_.close() != 0) return io_failure("cannot write the new program", errno);
    return {};
  }

  // One rename replaces the old program with the new one; nothing in between is ever visible.
  std::expected<void, UpdateError> put_in_place(const std::string& program) {
    if (::rename(path_.c_str(), program.c_str()) != 0) return io_failure("cannot put the new program in place", errno);
    path_.clear();
    // A flush that fails changes nothing now: a power loss could at worst bring back the old
    // program's name entry, which is a whole program too.
    (void)sync_directory(directory_of(program));
    return {};
  }

 private:
  NewProgramFile(fs::path path, UniqueFd fd, UniqueFd lock)
      : path_(std::move(path)), fd_(std::move(fd)), lock_(std::move(lock)) {}
  fs::path path_;
  UniqueFd fd_;
  UniqueFd lock_;  // the same open file as fd_, so the lock outlives the writer's close
};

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

// The entry's own mode is ignored on purpose: archives often store 0644, and the program must
// stay as executable as the file it replaces.
std::expected<void, UpdateError> unpack_program(int fd, const VerifiedPackage& package) {
  ArchiveReader reader(archive_read_new());
  if (!reader) return io_failure("cannot read the archive", ENOMEM);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // The archive is read through the descriptor's own position.
  if (::lseek(package.fd.get(), 0, SEEK_SET) != 0) return io_failure("cannot read the archive", errno);
  if (archive_read_open_fd(reader.get(), package.fd.get(), COPY_PIECE_SIZE) != ARCHIVE_OK) {
    return archive_failure("cannot read the archive", reader.get());
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return other_failure("the archive holds no AppImage");
    if (status < ARCHIVE_WARN) return archive_failure("cannot read the archive", reader.get());
    if (!is_appimage_entry(entry)) continue;
    if (archive_read_data_into_fd(reader.get(), fd) < ARCHIVE_WARN) {
      return archive_failure("cannot unpack the AppImage", reader.get());
    }
    return {};
  }
}

std::expected<void, UpdateError> copy_program(int fd, const VerifiedPackage& package) {
  std::vector<std::uint8_t> piece(COPY_PIECE_SIZE);
  for (std::uint64_t offset = 0; offset < package.size;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), package.size - offset));
    const ssize_t n = read_at(package.fd.get(), offset, std::span(piece).first(wanted));
    if (n < 0) return io_failure("cannot read the downloaded package", errno);
    if (static_cast<std::size_t>(n) != wanted) return io_failure("cannot read the downloaded package", EIO);
    if (const int error = write_all(fd, std::span(piece).first(wanted))) {
      return io_failure("cannot write the new program", error);
    }
    offset += wanted;
  }
  return {};
}

std::expected<void, UpdateError> write_payload(int fd, Payload payload, const VerifiedPackage& package) {
  return payload == Payload::Archive ? unpack_program(fd, package) : copy_program(fd, package);
}

// Moves the backup next to the private directory, which is about to be removed, under a name
// that replaces nothing.
std::optional<fs::path> move_backup_out(const fs::path& backup, const fs::path& location) {
  for (int attempt = 0; attempt < MAX_TEMPORARY_NAME_ATTEMPTS; ++attempt) {
    const std::string suffix = random_name_suffix();
    if (suffix.empty()) return std::nullopt;
    fs::path kept = location / (std::string(KEPT_BACKUP_PREFIX) + suffix + ".AppImage");
    if (::renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

enum class Attempt { Kept, NextLocation };

// A second link to the old program in a 0700 private directory of this location; the program's
// path is not touched. A location on another file system (or another mount of the same one,
// which refuses links across) is not usable.
std::expected<Attempt, UpdateError> keep_old_program_in(PrivateDir& dir, const std::string& program,
                                                        dev_t program_device) {
  struct stat dir_status {};
  if (::stat(dir.path().c_str(), &dir_status) != 0 || dir_status.st_dev != program_device) {
    return Attempt::NextLocation;
  }
  if (::chmod(dir.path().c_str(), 0700) != 0) return io_failure("cannot restrict the private directory", errno);
  const fs::path backup = dir.path() / APPIMAGE_BACKUP_NAME;
  if (::link(program.c_str(), backup.c_str()) != 0) {
    if (errno == EXDEV) return Attempt::NextLocation;
    return io_failure("cannot keep the old program", errno);
  }
  return Attempt::Kept;
}

// The package's own private directory first: the download made it in the first temporary location
// that took one, and the old program then leaves together with the package.
std::expected<PrivateDir, UpdateError> keep_old_program(const std::string& program, dev_t program_device,
                                                        PrivateDir& package_dir) {
  const auto in_package_dir = keep_old_program_in(package_dir, program, program_device);
  if (!in_package_dir) return std::unexpected(in_package_dir.error());
  if (*in_package_dir == Attempt::Kept) return std::move(package_dir);
  for (const fs::path& location : temporary_locations(program)) {
    auto dir = create_private_dir(location, APPIMAGE_DIR_PREFIX);
    if (!dir) continue;
    const auto attempt = keep_old_program_in(*dir, program, program_device);
    if (!attempt) return std::unexpected(attempt.error());
    if (*attempt == Attempt::Kept) return std::move(*dir);
  }
  return other_failure("no temporary location is on the program's file system");
}

}  // namespace

std::expected<std::string, UpdateError> resolve_program_path(const std::string& program_path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(program_path.c_str(), nullptr), &std::free);
  if (!resolved) return io_failure("cannot resolve the program's path", errno);
  return std::string(resolved.get());
}

bool has_appimage_extension(std::string_view entry_path) {
  const auto slash = entry_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? entry_path : entry_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "AppImage";
}

AppImageBackup::AppImageBackup(PrivateDir dir, std::string program_path)
    : dir_(std::move(dir)), program_path_(std::move(program_path)) {}

fs::path AppImageBackup::backup() const { return dir_.path() / APPIMAGE_BACKUP_NAME; }

void AppImageBackup::discard() { dir_.remove(); }

std::expected<void, UpdateError> AppImageBackup::restore(const NoteCallback& note) {
  if (::rename(backup().c_str(), program_path_.c_str()) == 0) {
    (void)sync_directory(directory_of(program_path_));
    dir_.remove();
    return {};
  }
  // The old program is the only one known to start: it is kept wherever it can stay.
  const UpdateError failure = io_error("cannot put the old program back", errno);
  const auto outside = move_backup_out(backup(), dir_.path().parent_path());
  if (outside) {
    dir_.remove();
  } else {
    dir_.keep_for_user();
  }
  if (note) note("backup kept path=" + outside.value_or(backup()).string());
  return std::unexpected(failure);
}

std::expected<AppImageBackup, UpdateError> replace_appimage(const std::string& program_path,
                                                            VerifiedPackage package) {
  // Launchers keep a link to a versioned file: the file is what gets replaced, the link stays and
  // leads to the new program. Resolved once, so that every check and step acts on the same file.
  const auto resolved = resolve_program_path(program_path);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string& executable_path = *resolved;
  struct stat program_status {};
  if (::stat(executable_path.c_str(), &program_status) != 0) {
    return io_failure("cannot read the status of the program file", errno);
  }
  const auto payload = payload_kind(package);
  if (!payload) return other_failure("the package is neither a gzip archive nor an ELF executable");
  // Permission bits only: set-id bits are not handed on to a downloaded file.
  const mode_t permissions = program_status.st_mode & 0777;

  auto dir = keep_old_program(executable_path, program_status.st_dev, package.dir);
  if (!dir) return std::unexpected(dir.error());
  auto file = NewProgramFile::create(executable_path);
  if (!file) return std::unexpected(file.error());
  if (auto written = write_payload(file->fd(), *payload, package); !written) return std::unexpected(written.error());
  if (auto finished = file->finish(permissions); !finished) return std::unexpected(finished.error());
  if (auto placed = file->put_in_place(executable_path); !placed) return std::unexpected(placed.error());
  return AppImageBackup(std::move(*dir), executable_path);
}

}  // namespace ivra
