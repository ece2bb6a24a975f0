// Downloading and verifying a release package from a loopback HTTPS server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <numeric>

#include "https_server.hpp"
#include "real_peers.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"

namespace ivra {
namespace {

using nlohmann::json;
using test::ScriptedServer;

// Minisign fixtures: package files under payloads, and the base64 signature and key texts under
// b64 that the rows below pair with them.
const std::string FIXTURES = std::string(IVRA_TEST_DATA) + "/minisign";
// The fixture signature app.AppImage.minisig.b64 verifies PAYLOAD under fixture.pub.b64, while
// TAMPERED is served wherever a Signature failure is expected with that same signature.
const std::string PAYLOAD = FIXTURES + "/payloads/app.AppImage";
const std::string TAMPERED = FIXTURES + "/payloads/app.AppImage.tampered";

// Reads a file under the b64 folder, and its text goes into the update unchanged as signature or
// key.
std::string fixture(const std::string& name) { return test::read_file(FIXTURES + "/b64/" + name); }

// Builds an update that passes every check when PAYLOAD is served: version 1.2.0 over 0.1.0, the
// fixture key, and a signed version required. Failure rows swap in another signature file or
// override fields afterwards. Bundle and executable path stay at their defaults unless set.
AvailableUpdate update_from(const std::string& url, const std::string& signature_file = "app.AppImage.minisig.b64") {
  AvailableUpdate update;
  update.version = "1.2.0";
  update.current_version = "0.1.0";
  update.download_url = url;
  update.signature = fixture(signature_file);
  update.pubkey = fixture("fixture.pub.b64");
  update.require_signed_version = true;
  return update;
}

// Holds what one download produced: the result plus what the progress callback saw. The callback's
// record is kept even when the result is an error, so tests can check how many bytes arrived
// before a failure.
struct Download {
  std::expected<VerifiedPackage, UpdateError> result;
  std::vector<std::optional<std::uint64_t>> totals;  // the total announced with each piece
  std::uint64_t counted = 0;
};

// Wraps download_verified with a progress callback that adds up each piece's length and records
// the total announced with it, one entry per call. When the server stalls after 1000 bytes,
// counted is 1000 even though result is an error.
Download download(const AvailableUpdate& update) {
  std::vector<std::optional<std::uint64_t>> totals;
  std::uint64_t counted = 0;
  auto result = download_verified(update, [&](std::size_t length, std::optional<std::uint64_t> total) {
    counted += length;
    totals.push_back(total);
  });
  return Download{std::move(result), std::move(totals), counted};
}

// The whole file behind the descriptor, read from its start.
std::string file_content(int fd) {
  std::string content;
  char buffer[65536];
  // pread takes an explicit offset, so wherever the download's writes left the descriptor's
  // position does not matter, and the position is not moved.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return content;
}

// Success maps to nullopt, so tables can list "no failure" beside the failure kinds in one
// optional column.
std::optional<UpdateErrorKind> failure_kind(const Download& d) {
  if (d.result) return std::nullopt;
  return d.result.error().kind;
}

// Each test runs inside a LoopbackHttpsEnv held for its whole duration, and its set method changes
// variables such as TMPDIR for one test.
class DownloadTest : public ::testing::Test {
 protected:
  test::LoopbackHttpsEnv env_;
};

TEST_F(DownloadTest, SignedPackageArrivesCountedAndVerified) {
  const auto server = ScriptedServer::https({{"/app.AppImage", {{"body_file", PAYLOAD}}}});

  const auto d = download(update_from(server.url("/app.AppImage")));

  ASSERT_TRUE(d.result) << d.result.error().message;
  const std::string payload = test::read_file(PAYLOAD);
  EXPECT_EQ(file_content(d.result->fd.get()), payload);
  EXPECT_EQ(d.result->size, payload.size());
  // Every received byte reaches the progress callback once, so the pieces add up to the file size.
  EXPECT_EQ(d.counted, payload.size());
  ASSERT_FALSE(d.totals.empty());
  // The scripted server sends a Content-Length, so every piece carries the full length as its
  // total.
  for (const auto& total : d.totals) EXPECT_EQ(total, payload.size());
  // The package is asked for as raw bytes, whereas the manifest check asks for application/json.
  EXPECT_EQ(server.requests().at(0)["headers"]["Accept"], "application/octet-stream");
}

// Release hosts publish pre-compressed copies beside their files and answer over HTTP/2. The
// package is asked for as it is, so that the signed bytes arrive and the announced total is the
// length that goes on disk.
TEST_F(DownloadTest, ARealServerThatCompressesDeliversThePublishedBytes) {
  const std::string root = test::make_temp_dir("site");
  std::filesystem::copy_file(PAYLOAD, root + "/app.AppImage");
  // gzip -k writes app.AppImage.gz beside the original and keeps the original.
  const int status = test::wait_for_exit(test::spawn_program({"gzip", "-k", root + "/app.AppImage"}));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto nginx = test::RealPeer::nginx(root, test::RealPeer::Http2::On);

  // The /moved/ path reaches the package through a redirect, and the request is then seen at
  // /app.AppImage.
  const auto d = download(update_from(nginx.https_url("/moved/app.AppImage")));

  ASSERT_TRUE(d.result) << d.result.error().message;
  const std::string payload = test::read_file(PAYLOAD);
  EXPECT_EQ(file_content(d.result->fd.get()), payload);
  EXPECT_EQ(d.counted, payload.size());
  for (const auto& total : d.totals) EXPECT_EQ(total, payload.size());
  const auto seen = nginx.wait_for_request(0, "/app.AppImage");
  // Although nginx offers HTTP/2 and a gzip copy exists, the download speaks HTTP/1.1 and asks for
  // the identity coding.
  EXPECT_EQ(seen.protocol, "HTTP/1.1");
  EXPECT_EQ(seen.accept_encoding, "identity");
}

TEST_F(DownloadTest, ErrorStatusIsNetworkAndItsBodyIsNotCounted) {
  const auto server = ScriptedServer::https({{"/app.AppImage", {{"status", 404}, {"body", "<html>missing</html>"}}}});

  const auto d = download(update_from(server.url("/app.AppImage")));

  ASSERT_EQ(failure_kind(d), UpdateErrorKind::Network);
  EXPECT_EQ(d.result.error().message, "Download request failed with status: 404 Not Found");
  // The 404 page is never handed to the progress callback, so no byte counts.
  EXPECT_EQ(d.counted, 0u);
}

TEST_F(DownloadTest, StallMidwayIsHttpWithTheBytesSoFarCounted) {
  const auto server = ScriptedServer::https({{"/app.AppImage", {{"body_file", PAYLOAD}, {"stall_after", 1000}}}});

  auto update = update_from(server.url("/app.AppImage"));
  // Sets a 2 s connect limit and a 1 s stall limit, so the stall after 1000 bytes ends the
  // transfer quickly.
  update.limits = {std::chrono::seconds(2), std::chrono::seconds(1)};
  const auto d = download(update);

  EXPECT_EQ(failure_kind(d), UpdateErrorKind::Http);
  EXPECT_EQ(d.counted, 1000u);
}

TEST_F(DownloadTest, WithoutContentLengthThereIsNoTotalButThePackageArrives) {
  const auto server = ScriptedServer::https({{"/app.AppImage", {{"body_file", PAYLOAD}, {"content_length", nullptr}}}});

  const auto d = download(update_from(server.url("/app.AppImage")));

  ASSERT_TRUE(d.result) << d.result.error().message;
  EXPECT_EQ(d.counted, test::read_file(PAYLOAD).size());
  // Without a Content-Length no piece carries a total, yet the counted bytes still equal the
  // package size.
  for (const auto& total : d.totals) EXPECT_EQ(total, std::nullopt);
}

// A legacy signature covers the data itself, which the verification then holds in memory whole:
// over the cap the package is not worth downloading. A prehashed one over the same length starts.
TEST_F(DownloadTest, ALegacySignatureOverAnAnnouncedLengthAboveTheCapIsRefusedUnread) {
  // Announces a length one byte above the cap, while the body is the fixture package. Both rows
  // use this one route.
  const auto over_cap = std::to_string(LEGACY_SIGNATURE_SIZE_CAP + 1);
  const auto server = ScriptedServer::https({{"/app.AppImage", {{"body_file", PAYLOAD}, {"content_length", over_cap}}}});
  const struct {
    const char* signature_file;
    UpdateErrorKind error;
    bool counted;
  } cases[] = {
      {"app.AppImage.legacy.minisig.b64", UpdateErrorKind::Signature, false},
      {"app.AppImage.minisig.b64", UpdateErrorKind::Http, true},  // the body ends before its announced length
  };
  // With the legacy signature the download is refused as Signature before any byte counts. With
  // the prehashed one bytes arrive and count, then the body ends short of the announced length and
  // the failure is Http.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature_file);
    const auto d = download(update_from(server.url("/app.AppImage"), c.signature_file));
    EXPECT_EQ(failure_kind(d), c.error);
    EXPECT_EQ(d.counted > 0, c.counted) << d.counted;
  }
}

// The package waits in a private directory of the first temporary location, which goes with the
// package; a failed download leaves nothing there.
TEST_F(DownloadTest, ThePackageLivesInAPrivateDirectoryAndFailuresLeaveNothing) {
  const std::string tmp = test::make_temp_dir("download-tmp");
  // A fresh TMPDIR for this test only, so entries() sees nothing but what the downloads leave in
  // it.
  env_.set("TMPDIR", tmp);
  const auto server = ScriptedServer::https({
      {"/app.AppImage", {{"body_file", PAYLOAD}}},
      {"/tampered", {{"body_file", TAMPERED}}},
      {"/missing", {{"status", 404}}},
      {"/huge", {{"body", "x"}, {"content_length", "3000000000"}}},
      {"/stall", {{"body_file", PAYLOAD}, {"stall_after", 1000}}},
  });
  const auto entries = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) found.push_back(entry.path());
    return found;
  };
  {
    auto update = update_from(server.url("/app.AppImage"));
    // The bundle kind appears in the directory name: Deb gives the prefix ivra-qor-deb-.
    update.bundle = BundleKind::Deb;
    const auto d = download(update);
    ASSERT_TRUE(d.result) << d.result.error().message;
    const auto dir = d.result->dir.path();
    EXPECT_EQ(dir.parent_path(), tmp);
    EXPECT_TRUE(dir.filename().string().starts_with("ivra-qor-deb-")) << dir;
    struct stat dir_status {};
    struct stat file_status {};
    ASSERT_EQ(::stat(dir.c_str(), &dir_status), 0);
    ASSERT_EQ(::fstat(d.result->fd.get(), &file_status), 0);
    // Expects the directory at 0700, the file at 0600, and the package descriptor open read-only.
    EXPECT_EQ(dir_status.st_mode & 0777, 0700u);
    EXPECT_EQ(file_status.st_mode & 0777, 0600u);
    EXPECT_EQ(::fcntl(d.result->fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  }
  // d was destroyed at the end of the block above, and its directory went with it.
  EXPECT_TRUE(entries().empty()) << "the directory goes with the package";

  const struct {
    const char* path;
    UpdateErrorKind kind;
    bool short_limits;
  } failures[] = {
      {"/tampered", UpdateErrorKind::Signature, false},
      {"/missing", UpdateErrorKind::Network, false},
      {"/huge", UpdateErrorKind::Network, false},
      {"/stall", UpdateErrorKind::Http, true},
  };
  // Runs each failure kind in turn, none of which may leave a directory behind. /huge announces
  // 3000000000 bytes with a one-byte body and is expected as Network.
  for (const auto& c : failures) {
    SCOPED_TRACE(c.path);
    auto update = update_from(server.url(c.path));
    // Only the stalling route gets the short limits; the other rows run with the defaults.
    if (c.short_limits) update.limits = {std::chrono::seconds(2), std::chrono::seconds(1)};
    const auto d = download(update);
    EXPECT_EQ(failure_kind(d), c.kind);
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(DownloadTest, PlainHttpAddressNeedsTheInsecureTransportFlag) {
  const auto plain = ScriptedServer::plain({{"/app.AppImage", {{"body_file", PAYLOAD}}}});
  auto update = update_from(plain.url("/app.AppImage"));

  // A plain http URL fails as Http without the flag, and the server never sees a request.
  EXPECT_EQ(failure_kind(download(update)), UpdateErrorKind::Http);
  EXPECT_TRUE(plain.requests().empty());

  update.allow_insecure_transport = true;
  EXPECT_EQ(failure_kind(download(update)), std::nullopt);
}

// The verifier has its own tests; these rows show that the download hands it the update's key,
// signature, version and signed-version rule.
TEST_F(DownloadTest, PackageIsCheckedAgainstTheUpdatesSignatureAndVersion) {
  const auto server = ScriptedServer::https({
      {"/app.AppImage", {{"body_file", PAYLOAD}}},
      {"/tampered", {{"body_file", TAMPERED}}},
  });
  const struct {
    const char* name;
    std::string path;
    std::string signature;
    std::string version;
    bool require_signed_version;
    std::optional<UpdateErrorKind> failure;
  } cases[] = {
      {"tampered payload", "/tampered", "app.AppImage.minisig.b64", "1.2.0", true, UpdateErrorKind::Signature},
      {"another key", "/app.AppImage", "app.AppImage.wrongkey.minisig.b64", "1.2.0", true, UpdateErrorKind::Signature},
      {"signed for 1.2.1", "/app.AppImage", "app.AppImage.v121.minisig.b64", "1.2.0", true, UpdateErrorKind::Other},
      {"no signed version, required", "/app.AppImage", "app.AppImage.noversion.minisig.b64", "1.2.0", true,
       UpdateErrorKind::Other},
      {"no signed version, not required", "/app.AppImage", "app.AppImage.noversion.minisig.b64", "1.2.0", false,
       std::nullopt},
  };
  // Each row changes one input: the served bytes, the signature file, or the signed-version rule.
  // Wrong bytes or a wrong key fail as Signature. A signed version other than 1.2.0, or no signed
  // version when one is required, fails as Other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto update = update_from(server.url(c.path), c.signature);
    update.version = c.version;
    update.require_signed_version = c.require_signed_version;
    EXPECT_EQ(failure_kind(download(update)), c.failure);
  }
}

}  // namespace
}  // namespace ivra
