// The AppImage route of apply_package: the new image is written beside the old one and renamed
// over it, the old one stays as a backup until the new one has been started, and every failure
// or kill leaves a whole program at the path.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"
#include "updater/appimage_route.hpp"
#include "updater/install.hpp"
#include "updater/leftovers.hpp"
#include "package_fixture.hpp"

namespace {
// Fault injection for what no file system offers on demand. While set, a rename onto this path
// fails; everything else goes to the real call.
std::string g_fail_rename_onto;

// A kill at one step of the replacement, for a child process that runs it: the process ends on
// the spot, as under SIGKILL or a power loss (nothing after it reaches the disk either way).
enum class KillAt { Nowhere, NewImageFlushed, BeforeRename, AfterRename, DirectoryFlushed };
KillAt g_kill_at = KillAt::Nowhere;
constexpr int KILLED = 9;
}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  if (!g_fail_rename_onto.empty() && g_fail_rename_onto == to) {
    errno = EIO;
    return -1;
  }
  if (g_kill_at == KillAt::BeforeRename) ::_exit(KILLED);
  const int result = ::renameat(AT_FDCWD, from, AT_FDCWD, to);
  if (g_kill_at == KillAt::AfterRename) ::_exit(KILLED);
  return result;
}

extern "C" int fsync(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) == 0) {
    if (g_kill_at == KillAt::NewImageFlushed && S_ISREG(status.st_mode)) ::_exit(KILLED);
    if (g_kill_at == KillAt::DirectoryFlushed && S_ISDIR(status.st_mode)) ::_exit(KILLED);
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace ivra {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

struct TarEntry {
  enum Type { File, Directory, Symlink };
  std::string path;
  std::string content;  // the link target for a symlink
  Type type = File;
  int mode = 0644;
};

struct ArchiveWriteFree {
  void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

std::vector<std::uint8_t> tar_gz(const std::vector<TarEntry>& entries) {
  std::vector<std::uint8_t> buffer(8 << 20);
  std::size_t used = 0;
  std::unique_ptr<archive, ArchiveWriteFree> writer(archive_write_new());
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  if (archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("cannot open the archive writer");
  }
  for (const TarEntry& e : entries) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    archive_entry_set_filetype(entry.get(), e.type == TarEntry::File        ? AE_IFREG
                                            : e.type == TarEntry::Directory ? AE_IFDIR
                                                                            : AE_IFLNK);
    if (e.type == TarEntry::Symlink) archive_entry_set_symlink(entry.get(), e.content.c_str());
    archive_entry_set_size(entry.get(), e.type == TarEntry::File ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(writer.get(), entry.get());
    if (e.type == TarEntry::File) archive_write_data(writer.get(), e.content.data(), e.content.size());
  }
  archive_write_close(writer.get());
  buffer.resize(used);
  return buffer;
}

// Bytes that gzip cannot shrink, so that a cut archive breaks inside the entry's data.
std::string incompressible(std::size_t size) {
  std::string text(size, '\0');
  std::uint32_t state = 2463534242u;
  for (char& c : text) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return text;
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

const std::string OLD_PROGRAM = "#!/bin/sh\necho old program\n";

// An installed AppImage at app/Ivra.AppImage with mode 0750, TMPDIR and XDG_CACHE_HOME in the
// work folder.
class AppImageRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = test::make_temp_dir("apply-appimage");
    for (const char* dir : {"tmp", "cache", "app"}) fs::create_directory(work_ / dir);
    for (const char* name : {"TMPDIR", "XDG_CACHE_HOME"}) {
      const char* old = std::getenv(name);
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv("TMPDIR", (work_ / "tmp").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (work_ / "cache").c_str(), 1);
    reset_program();
  }
  void TearDown() override {
    g_fail_rename_onto.clear();
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void reset_program() { test::write_file(program().string(), OLD_PROGRAM, 0750); }

  // The bytes as the download leaves them, in a private directory of the first temporary location.
  VerifiedPackage downloaded(const std::vector<std::uint8_t>& bytes) const {
    return test::verified_package_of(bytes, work_ / "tmp", "ivra-qor-appimage-");
  }
  fs::path program() const { return work_ / "app" / "Ivra.AppImage"; }

  AvailableUpdate update(BundleKind bundle = BundleKind::AppImage) const {
    AvailableUpdate u;
    u.version = "0.2.0";
    u.bundle = bundle;
    u.executable_path = program().string();
    return u;
  }

  // Nothing but the program is left behind: no private directory, no backup, no new image.
  void expect_nothing_left() const {
    EXPECT_TRUE(entries_of(work_ / "tmp").empty()) << ::testing::PrintToString(entries_of(work_ / "tmp"));
    EXPECT_TRUE(entries_of(work_ / "cache").empty()) << ::testing::PrintToString(entries_of(work_ / "cache"));
    EXPECT_EQ(entries_of(work_ / "app"), std::vector<std::string>{"Ivra.AppImage"});
  }

  void expect_old_program() const {
    EXPECT_EQ(test::read_file(program().string()), OLD_PROGRAM);
    EXPECT_EQ(mode_of(program()), 0750u);
  }

  // Until the new program has been started the old one waits, whole, in one private directory of
  // the first temporary location.
  void expect_backup_of_old_program() const {
    const auto dirs = entries_of(work_ / "tmp");
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(dirs[0].starts_with("ivra-qor-appimage-")) << dirs[0];
    EXPECT_EQ(mode_of(work_ / "tmp" / dirs[0]), 0700u);
    EXPECT_EQ(test::read_file((work_ / "tmp" / dirs[0] / "current_app.AppImage").string()), OLD_PROGRAM);
  }

  fs::path work_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

TEST_F(AppImageRouteTest, PlainExecutableReplacesTheProgramForEveryNonPackageKind) {
  const std::vector<std::uint8_t> new_program = bytes_of(test::read_file("/bin/true"));
  for (BundleKind bundle : {BundleKind::AppImage, BundleKind::Msi, BundleKind::Nsis, BundleKind::Unknown}) {
    SCOPED_TRACE(static_cast<int>(bundle));
    reset_program();
    auto result = apply_package(update(bundle), downloaded(new_program));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(bytes_of(test::read_file(program().string())), new_program);
    EXPECT_EQ(mode_of(program()), 0750u);
    EXPECT_EQ(std::system(program().c_str()), 0);
    expect_backup_of_old_program();

    ASSERT_TRUE(result->backup.has_value());
    result->backup->discard();
    expect_nothing_left();
  }
}

TEST_F(AppImageRouteTest, ANewProgramThatDidNotStartGivesWayToTheOldOne) {
  auto result = apply_package(update(), downloaded(bytes_of(test::read_file("/bin/true"))));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  std::vector<std::string> notes;

  const auto restored = result->backup->restore([&](const std::string& note) { notes.push_back(note); });

  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_TRUE(notes.empty());
  expect_old_program();
  expect_nothing_left();
}

TEST_F(AppImageRouteTest, OldProgramThatCannotGoBackIsKeptOutsideThePrivateDirectory) {
  std::vector<std::string> notes;
  std::optional<std::expected<void, UpdateError>> restored;
  {
    auto result = apply_package(update(), downloaded(bytes_of(test::read_file("/bin/true"))));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    g_fail_rename_onto = program().string();
    restored = result->backup->restore([&](const std::string& note) { notes.push_back(note); });
  }

  ASSERT_FALSE(restored->has_value());
  EXPECT_EQ(restored->error().kind, UpdateErrorKind::Io);
  ASSERT_EQ(notes.size(), 1u);
  ASSERT_TRUE(notes[0].starts_with("backup kept path=")) << notes[0];
  const fs::path kept = notes[0].substr(std::string_view("backup kept path=").size());
  EXPECT_EQ(kept.parent_path(), work_ / "tmp");
  EXPECT_EQ(test::read_file(kept.string()), OLD_PROGRAM);
  EXPECT_EQ(entries_of(work_ / "tmp"), std::vector<std::string>{kept.filename().string()});
}

TEST_F(AppImageRouteTest, ArchiveGivesItsFirstRegularAppImageEntryTheOldPermissions) {
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::optional<std::string> installed;  // none: the old program stays
    std::optional<UpdateErrorKind> error;
  };
  const std::vector<Case> cases{
      {"first of several, stored 0644",
       {{"Ivra.AppImage", "", TarEntry::Directory, 0755},
        {"link.AppImage", "Ivra-0.2.0.AppImage", TarEntry::Symlink},
        {"README", "read me"},
        {"lower.appimage", "wrong case"},
        {".AppImage", "hidden file, no extension"},
        {"Ivra-0.2.0/Ivra-0.2.0.AppImage", "the new program", TarEntry::File, 0644},
        {"Second.AppImage", "not this one", TarEntry::File, 0755}},
       "the new program",
       std::nullopt},
      {"an entry stored without any permission", {{"Ivra.AppImage", "new", TarEntry::File, 0}}, "new", std::nullopt},
      {"an entry stored set-user-id", {{"Ivra.AppImage", "new", TarEntry::File, 04755}}, "new", std::nullopt},
      {"no AppImage entry", {{"README", "read me"}, {"Ivra.appimage", "wrong case"}}, std::nullopt,
       UpdateErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_program();
    {
      const auto result = apply_package(update(), downloaded(tar_gz(c.entries)));
      if (c.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, *c.error) << result.error().message;
        expect_old_program();
      } else {
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(test::read_file(program().string()), *c.installed);
        EXPECT_EQ(mode_of(program()), 0750u);
      }
    }
    expect_nothing_left();
  }
}

TEST_F(AppImageRouteTest, SetIdBitsOfTheOldProgramAreNotHandedOn) {
  test::write_file(program().string(), OLD_PROGRAM, 0750);
  ASSERT_EQ(::chmod(program().c_str(), 06755), 0);
  const auto result = apply_package(update(), downloaded(bytes_of(test::read_file("/bin/true"))));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(mode_of(program()), 0755u);
}

TEST_F(AppImageRouteTest, BrokenArchiveLeavesTheOldProgram) {
  const auto whole = tar_gz({{"Ivra.AppImage", incompressible(256 * 1024), TarEntry::File, 0755}});
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases{
      {"cut inside the AppImage's data", {whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)}},
      {"a gzip stream that holds no tar archive", {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3, 4, 5}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto result = apply_package(update(), downloaded(bytes));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, UpdateErrorKind::Io) << result.error().message;
    expect_old_program();
    expect_nothing_left();
  }
}

TEST_F(AppImageRouteTest, RefusesBeforeTouchingAnything) {
  std::vector<std::uint8_t> short_elf = bytes_of("\x7f" "ELF");
  short_elf.resize(52, 1);
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> not_installable{
      {"text", bytes_of("#!/bin/sh\necho a script is no AppImage\n")},
      {"an ELF header cut at 52 bytes", short_elf},
      {"a gzip magic without its method byte", {0x1F, 0x8B}},
      {"a Debian package", bytes_of("!<arch>\ndebian-binary   2.0\n")},
  };
  for (const auto& [name, bytes] : not_installable) {
    SCOPED_TRACE(name);
    const auto result = apply_package(update(), downloaded(bytes));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, UpdateErrorKind::Other);
    expect_old_program();
    expect_nothing_left();
  }

  AvailableUpdate missing = update();
  missing.executable_path = (work_ / "app" / "gone.AppImage").string();
  const auto result = apply_package(missing, downloaded(bytes_of(test::read_file("/bin/true"))));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, UpdateErrorKind::Io);
  expect_nothing_left();
}

TEST_F(AppImageRouteTest, AKillAtAnyStepLeavesAWholeProgramAtThePath) {
  const std::string new_program = test::read_file("/bin/true");
  const std::vector<std::pair<KillAt, std::string>> cases{
      {KillAt::NewImageFlushed, OLD_PROGRAM},
      {KillAt::BeforeRename, OLD_PROGRAM},
      {KillAt::AfterRename, new_program},
      {KillAt::DirectoryFlushed, new_program},
  };
  for (const auto& [kill_at, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(kill_at));
    reset_program();
    const auto child = test::run_forked([&](int) {
      g_kill_at = kill_at;
      (void)apply_package(update(), downloaded(bytes_of(new_program)));
      ::_exit(0);
    });
    ASSERT_EQ(child.exit_code, KILLED) << child.status;

    EXPECT_TRUE(test::read_file(program().string()) == expected) << "the path holds neither whole program";
    EXPECT_EQ(mode_of(program()), 0750u);
    // What the kill left is a leftover, never something at the program's name.
    for (const std::string& name : entries_of(work_ / "app")) {
      if (name != "Ivra.AppImage") {
        EXPECT_TRUE(name.starts_with(".Ivra.AppImage.new-")) << name;
      }
    }
    for (const char* dir : {"app", "tmp"}) {
      for (const std::string& name : entries_of(work_ / dir)) {
        if (name != "Ivra.AppImage") fs::remove_all(work_ / dir / name);
      }
    }
  }
}

// Launchers keep a link to a versioned file: the file behind the link gets the new program, the
// link stays a link, and a restore puts the old program back into that file.
TEST_F(AppImageRouteTest, AProgramReachedThroughALinkIsReplacedBehindTheLink) {
  const fs::path versions = work_ / "app" / "versions";
  fs::create_directory(versions);
  const fs::path target = versions / "Ivra-1.0.AppImage";
  fs::rename(program(), target);
  fs::create_symlink("versions/Ivra-1.0.AppImage", program());
  const std::vector<std::uint8_t> new_program = bytes_of(test::read_file("/bin/true"));

  auto result = apply_package(update(), downloaded(new_program));

  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_TRUE(fs::is_symlink(program()));
  EXPECT_EQ(fs::read_symlink(program()), "versions/Ivra-1.0.AppImage");
  EXPECT_EQ(bytes_of(test::read_file(target.string())), new_program);
  EXPECT_EQ(mode_of(target), 0750u);
  expect_backup_of_old_program();
  EXPECT_EQ(entries_of(versions), std::vector<std::string>{"Ivra-1.0.AppImage"});

  ASSERT_TRUE(result->backup->restore({}).has_value());
  EXPECT_TRUE(fs::is_symlink(program()));
  EXPECT_EQ(test::read_file(target.string()), OLD_PROGRAM);
  EXPECT_EQ(mode_of(target), 0750u);
}

// A kill mid-installation leaves a half-written image beside the program and a private directory
// with the package and the old program. The next start's sweep removes exactly those: nothing of
// a live installation, of another user, of another program, no link, nothing just made.
TEST_F(AppImageRouteTest, TheSweepRemovesWhatAKilledInstallationLeftAndNothingElse) {
  const auto killed = test::run_forked([&](int) {
    g_kill_at = KillAt::BeforeRename;
    (void)apply_package(update(), downloaded(bytes_of(test::read_file("/bin/true"))));
    ::_exit(0);
  });
  ASSERT_EQ(killed.exit_code, KILLED) << killed.status;
  std::vector<std::string> left_by_kill = entries_of(work_ / "tmp");
  for (const std::string& name : entries_of(work_ / "app")) {
    if (name != "Ivra.AppImage") left_by_kill.push_back(name);
  }
  ASSERT_EQ(left_by_kill.size(), 2u) << ::testing::PrintToString(left_by_kill);

  // What must stay: a live installation's directory and image (this process holds their locks),
  // a directory kept for the user, another user's directory, a link, names of another shape.
  auto live_dir = create_private_dir(work_ / "tmp", "ivra-qor-deb-");
  ASSERT_TRUE(live_dir.has_value());
  const fs::path live_image = work_ / "app" / ".Ivra.AppImage.new-Live00";
  test::write_file(live_image.string(), "half");
  UniqueFd live_image_lock(::open(live_image.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live_image_lock.get(), LOCK_EX), 0);
  fs::path kept_path;
  {
    auto kept = create_private_dir(work_ / "tmp", "ivra-qor-appimage-");
    ASSERT_TRUE(kept.has_value());
    kept->keep_for_user();
    kept_path = kept->path();
  }  // its owner is gone, its backup stays
  const std::vector<std::string> stay{"ivra-qor-rpm-Others", "ivra-qor-deb-Linked", "ivra-qor-deb-short",
                                      "ivra-qor-rpm-Young0", "unrelated-dir"};
  fs::create_directory(work_ / "tmp" / stay[0]);
  ASSERT_EQ(::chown((work_ / "tmp" / stay[0]).c_str(), 65534, 65534), 0);
  fs::create_directory(work_ / "linked-target");
  test::write_file((work_ / "linked-target" / "precious").string(), "x");
  fs::create_directory_symlink(work_ / "linked-target", work_ / "tmp" / stay[1]);
  fs::create_directory(work_ / "tmp" / stay[2]);
  fs::create_directory(work_ / "tmp" / stay[4]);
  test::write_file((work_ / "app" / ".Other.AppImage.new-Abc123").string(), "another program's");
  // Everything but the young one is old enough to be judged.
  const auto backdate = [](const fs::path& path) {
    const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  for (const char* dir : {"tmp", "app"}) {
    for (const std::string& name : entries_of(work_ / dir)) backdate(work_ / dir / name);
  }
  fs::create_directory(work_ / "tmp" / stay[3]);

  const LeftoversRemoved removed = remove_leftovers(program().string());

  EXPECT_EQ(removed.files, 1u);
  EXPECT_EQ(removed.directories, 1u);
  for (const std::string& name : left_by_kill) {
    EXPECT_FALSE(fs::exists(work_ / "tmp" / name) || fs::exists(work_ / "app" / name)) << name;
  }
  std::vector<fs::path> expected_to_stay{live_dir->path(), live_image, kept_path, work_ / "linked-target" / "precious",
                                         work_ / "app" / ".Other.AppImage.new-Abc123", program()};
  for (const std::string& name : stay) expected_to_stay.push_back(work_ / "tmp" / name);
  for (const fs::path& path : expected_to_stay) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_EQ(test::read_file(program().string()), OLD_PROGRAM);
}

// The cross-device cases need mounts that only this test sees: a child process enters its own
// mount namespace, sets the scene, runs apply_package there and reports what it observed.
struct MountScene {
  std::string name;
  // TMPDIR and XDG_CACHE_HOME: "tmpfs" (a file system of its own), "bind" (a second mount of the
  // work folder's file system) or "plain" (a directory beside the program's).
  std::string tmpdir, cache;
  bool program_on_own_tmpfs;  // the program file is a bind mount from another tmpfs
  std::string expected;
};

std::string observe(const fs::path& work, const fs::path& program, const std::optional<UpdateError>& error,
                    const std::vector<fs::path>& locations) {
  std::string report = error ? (error->kind == UpdateErrorKind::Other ? "other" : "io") : "ok";
  report += std::string(" program=") + (test::read_file(program.string()) == OLD_PROGRAM ? "old" : "new");
  std::size_t left = 0;
  for (const fs::path& location : locations) left += entries_of(location).size();
  left += entries_of(work / "app").size() - 1;
  return report + " left=" + std::to_string(left);
}

std::string run_scene(const fs::path& work, const MountScene& scene) {
  if (auto failure = test::enter_own_mount_namespace()) return *failure;
  const auto tmpfs = [](const fs::path& at) {
    fs::create_directories(at);
    return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m") == 0;
  };
  const auto location = [&](const std::string& kind, const std::string& name) -> std::optional<fs::path> {
    const fs::path at = work / name;
    fs::create_directories(at);
    if (kind == "tmpfs" && !tmpfs(at)) return std::nullopt;
    if (kind == "bind") {
      fs::create_directories(work / (name + "-source"));
      if (::mount((work / (name + "-source")).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
    }
    return at;
  };
  const auto tmpdir = location(scene.tmpdir, "tmp");
  const auto cache = location(scene.cache, "cache");
  if (!tmpdir || !cache) return "error: cannot mount";
  ::setenv("TMPDIR", tmpdir->c_str(), 1);
  ::setenv("XDG_CACHE_HOME", cache->c_str(), 1);

  const fs::path program = work / "app" / "Ivra.AppImage";
  fs::create_directories(program.parent_path());
  test::write_file(program.string(), OLD_PROGRAM, 0750);
  if (scene.program_on_own_tmpfs) {
    if (!tmpfs(work / "other-fs")) return "error: cannot mount";
    test::write_file((work / "other-fs" / "Ivra.AppImage").string(), OLD_PROGRAM, 0750);
    if (::mount((work / "other-fs" / "Ivra.AppImage").c_str(), program.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "error: cannot bind the program";
    }
  }

  AvailableUpdate update;
  update.bundle = BundleKind::AppImage;
  update.executable_path = program.string();
  auto result = apply_package(update, test::verified_package_of(bytes_of(test::read_file("/bin/true")), *tmpdir,
                                                                "ivra-qor-appimage-"));
  if (result && result->backup) result->backup->discard();
  return observe(work, program, result ? std::nullopt : std::optional(result.error()), {*tmpdir, *cache});
}

std::string run_scene_in_child(const fs::path& work, const MountScene& scene) {
  const auto child = test::run_forked([&](int report_fd) {
    std::string text;
    try {
      text = run_scene(work, scene);
    } catch (const std::exception& e) {
      text = std::string("error: ") + e.what();
    }
    test::write_report(report_fd, text);
    ::_exit(0);
  });
  return child.out;
}

TEST(AppImageRouteMounts, SkipsLocationsTheProgramCannotBeRenamedInto) {
  const std::vector<MountScene> scenes{
      {"every location on another file system", "tmpfs", "tmpfs", true, "other program=old left=0"},
      {"a second mount of the same file system, then another file system, then the program's directory", "bind",
       "tmpfs", false, "ok program=new left=0"},
  };
  for (const MountScene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    const fs::path work = test::make_temp_dir("apply-mounts");
    EXPECT_EQ(run_scene_in_child(work, scene), scene.expected);
  }
}

}  // namespace
}  // namespace ivra
