// A package that does not fit on the file system of the temporary locations. Its own program, so
// that the forked child which mounts a small file system is the first to use the HTTP client.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "child_process.hpp"
#include "https_server.hpp"
#include "updater/install.hpp"

namespace ivra {
namespace {

namespace fs = std::filesystem;
using test::ScriptedServer;

const std::string FIXTURES = std::string(IVRA_TEST_DATA) + "/minisign";

// What is left on the small file system besides the program's (empty) folder.
std::size_t left_on(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.path() == dir / "app" ? 0 : 1;
  return n;
}

// Every temporary location (TMPDIR, the cache folder, the program's folder) is on one 1 MiB tmpfs.
std::string download_onto_small_disk(const fs::path& work, const std::vector<std::string>& urls) {
  if (auto failure = test::enter_own_mount_namespace()) return *failure;
  const fs::path small = work / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) return "error: cannot mount";
  fs::create_directories(small / "app");
  ::setenv("TMPDIR", small.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", small.c_str(), 1);

  std::string report;
  for (const auto& url : urls) {
    AvailableUpdate update;
    update.version = "1.2.0";
    update.download_url = url;
    update.signature = test::read_file(FIXTURES + "/b64/app.AppImage.minisig.b64");
    update.pubkey = test::read_file(FIXTURES + "/b64/fixture.pub.b64");
    update.bundle = BundleKind::AppImage;
    update.executable_path = (small / "app" / "Ivra.AppImage").string();
    const auto result = download_verified(update, {});
    const bool io = !result && result.error().kind == UpdateErrorKind::Io;
    report += std::string(result ? "ok" : io ? "io" : "other:" + result.error().message) +
              " left=" + std::to_string(left_on(small)) + "\n";
  }
  return report;
}

TEST(DownloadFullDisk, PackageLargerThanTheFreeSpaceFailsWithIoAndLeavesNothing) {
  test::LoopbackHttpsEnv env;
  const std::string package = test::make_temp_dir("full-disk") + "/package";
  test::write_file(package, std::string(std::size_t{3} << 20, 'x'));
  const auto server = ScriptedServer::https({
      {"/announced", {{"body_file", package}}},
      {"/unannounced", {{"body_file", package}, {"content_length", nullptr}}},  // the disk fills while writing
  });
  const fs::path work = test::make_temp_dir("full-disk-work");

  const auto child = test::run_forked([&](int report_fd) {
    std::string text;
    try {
      text = download_onto_small_disk(work, {server.url("/announced"), server.url("/unannounced")});
    } catch (const std::exception& e) {
      text = std::string("error: ") + e.what();
    }
    test::write_report(report_fd, text);
    ::_exit(0);
  });

  EXPECT_EQ(child.out, "io left=0\nio left=0\n");
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace ivra
