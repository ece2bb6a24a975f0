// The release tool, run as a program: what `sign` publishes must pass minisign's own check and
// the updater's, and `verify` must judge a release the way the updater does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "child_process.hpp"
#include "test_support.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

#include <nlohmann/json.hpp>

namespace ivra {
namespace {

// The built tool's path; SetUp checks that it exists before each test.
const std::string TOOL = IVRA_BINARY_DIR "/tools/ivra-release";
const std::string DATA = IVRA_TEST_DATA "/minisign/";

// Runs the ivra-release program as a child process, and each test gets its own temporary directory
// in dir_.
class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(TOOL)) << TOOL << " is missing: build the ivra-release target first";
  }

  // Puts the tool's path in front as argv[0], so callers pass only the subcommand and its options.
  static test::ChildResult run(std::vector<std::string> args) {
    args.insert(args.begin(), TOOL);
    return test::run_program(args);
  }

  // Builds a `verify` command that checks against the fixture public key unless another is given.
  // Extra options go after the required ones.
  static test::ChildResult verify(const std::string& manifest, const std::string& package,
                                  const std::string& pubkey = DATA + "keys/fixture.pub",
                                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"verify", "--manifest", manifest, "--package", package, "--pubkey", pubkey};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  // Created when the test object is built, so every test writes into a fresh directory.
  const std::string dir_ = test::make_temp_dir("release-tool");
};

TEST_F(ReleaseTool, SignedManifestVerifiesWithMinisignAndWithVerify) {
  const std::string package = DATA + "payloads/app.AppImage";
  const std::string manifest = dir_ + "/latest.json";
  // The version is given with a "v" prefix, and two platform keys are given for one package.
  const auto signed_run = run({"sign", "--package", package, "--version", "v1.3.0", "--secret-key",
                               DATA + "keys/fixture.key", "--url", "https://download.qor.ivra.example/app.AppImage",
                               "--platform", "linux-x86_64-appimage", "--platform", "linux-x86_64", "--out", manifest});
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;

  const auto release = read_release_manifest(test::read_file(manifest));
  ASSERT_TRUE(release) << release.error().message;
  // The manifest stores the version without the "v".
  EXPECT_EQ(release->version.to_string(), "1.3.0");
  ASSERT_TRUE(release->pub_date);
  // The publication date is written with a zero offset.
  EXPECT_EQ(release->pub_date->offset_minutes, 0);
  ASSERT_TRUE(release->platforms);
  // Each --platform option becomes one entry in the manifest.
  EXPECT_EQ(release->platforms->size(), 2u);

  // The manifest carries the whole signature file; minisign itself must accept it.
  const auto package_entry = select_package(*release, "linux", "x86_64", BundleKind::AppImage);
  ASSERT_TRUE(package_entry);
  EXPECT_EQ(package_entry->url.href(), "https://download.qor.ivra.example/app.AppImage");
  // The signature field is the Base64 of the whole .minisig file; it is decoded and written out so
  // that minisign -V can check it directly.
  const auto sig_file = decode_base64(package_entry->signature);
  ASSERT_TRUE(sig_file);
  const std::string sig_path = dir_ + "/app.AppImage.minisig";
  test::write_file(sig_path, std::string(sig_file->begin(), sig_file->end()));
  const auto minisign =
      test::run_program({"minisign", "-V", "-p", DATA + "keys/fixture.pub", "-m", package, "-x", sig_path});
  EXPECT_EQ(minisign.exit_code, 0) << minisign.out << minisign.err;
  // The trusted comment names the version without the "v", as "version:1.3.0".
  EXPECT_NE(minisign.out.find("version:1.3.0"), std::string::npos) << minisign.out;

  const auto verified = verify(manifest, package);
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  // On success verify prints exactly "ok" followed by a newline.
  EXPECT_EQ(verified.out, "ok\n");
}

TEST_F(ReleaseTool, VerifyPrintsTheUpdatersVerdict) {
  // Three manifests are written here: one that is not JSON, one with no version, and one whose
  // only platform is Windows.
  test::write_file(dir_ + "/html.json", "<html></html>");
  test::write_file(dir_ + "/no-version.json", R"({"url":"https://a.example/p","signature":"s"})");
  test::write_file(dir_ + "/windows-only.json",
                   R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"https://a.example/p","signature":"s"}}})");
  struct Row {
    std::string manifest;
    std::string package;
    std::vector<std::string> extra;
    std::string out;
  };
  const std::string m = DATA + "manifests/";
  const std::string app = DATA + "payloads/app.AppImage";
  // Each expected output is the name of an updater error kind; a manifest path that does not exist
  // gives "io".
  const Row rows[] = {
      {m + "latest-1.2.0.json", app, {}, "ok"},
      {m + "latest-v1.2.0-vprefix.json", app, {}, "ok"},
      {m + "latest-1.2.0-legacy-sig.json", app, {}, "ok"},
      {m + "latest-1.2.0-sig-says-1.2.1.json", app, {}, "other"},
      {m + "latest-1.2.0-sig-no-version.json", app, {}, "other"},
      {m + "latest-1.2.0-wrongkey.json", app, {}, "signature"},
      {m + "latest-1.2.0.json", DATA + "payloads/app.AppImage.tampered", {}, "signature"},
      // A deb build takes the generic entry, which is the tarball's.
      {m + "latest-1.2.0.json", app, {"--bundle", "deb"}, "signature"},
      {m + "latest-1.2.0.json", DATA + "payloads/app.tar.gz", {"--bundle", "deb"}, "ok"},
      {dir_ + "/html.json", app, {}, "http"},
      {dir_ + "/no-version.json", app, {}, "json"},
      {dir_ + "/windows-only.json", app, {}, "target_not_found"},
      {dir_ + "/missing.json", app, {}, "io"},
  };
  for (const auto& row : rows) {
    const auto result = verify(row.manifest, row.package, DATA + "keys/fixture.pub", row.extra);
    EXPECT_EQ(result.out, row.out + "\n") << row.manifest << " " << row.package << "\n" << result.err;
    // The exit code is 0 only for "ok" and 1 for every other verdict.
    EXPECT_EQ(result.exit_code, row.out == "ok" ? 0 : 1) << row.manifest;
  }
  // The wrongkey manifest passes against other.pub, so its "signature" verdict above came from the
  // key alone.
  EXPECT_EQ(verify(m + "latest-1.2.0-wrongkey.json", app, DATA + "keys/other.pub").out, "ok\n");
}

TEST_F(ReleaseTool, UsageErrorsExitWithTwo) {
  const std::string m = DATA + "manifests/latest-1.2.0.json";
  const std::string app = DATA + "payloads/app.AppImage";
  const std::string key = DATA + "keys/fixture.key";
  const std::string out = dir_ + "/out.json";
  const std::vector<std::string> sign_base{"sign", "--package", app, "--secret-key", key, "--out", out};
  const auto sign_with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = sign_base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // The rows are: no arguments, an unknown command, --pubkey missing, --pubkey with no value, an
  // unknown bundle, a repeated --manifest, an unknown option, sign without --url, a two-part
  // version, and a relative URL.
  const std::vector<std::string> rows[] = {
      {},
      {"publish"},
      {"verify", "--manifest", m, "--package", app},
      {"verify", "--manifest", m, "--package", app, "--pubkey"},
      {"verify", "--manifest", m, "--package", app, "--pubkey", key, "--bundle", "zip"},
      {"verify", "--manifest", m, "--manifest", m, "--package", app, "--pubkey", key},
      {"verify", "--manifest", m, "--package", app, "--pubkey", key, "--colour", "red"},
      sign_with({"--version", "1.3.0"}),
      sign_with({"--version", "1.3", "--url", "https://a.example/p"}),
      sign_with({"--version", "1.3.0", "--url", "relative/p"}),
  };
  for (const auto& args : rows) {
    const auto result = run(args);
    std::string line;
    for (const auto& arg : args) line += arg + " ";
    EXPECT_EQ(result.exit_code, 2) << line << "\n" << result.err;
    EXPECT_NE(result.err.find("usage:"), std::string::npos) << line;
  }
  // All sign rows name the same output file, and no usage error may create it.
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The public key file is passed as the secret key. The tool must fail with exit code 1, not the
// usage code 2, and write no manifest.
TEST_F(ReleaseTool, SignFailsWithoutAUsableSecretKey) {
  const std::string out = dir_ + "/out.json";
  const auto result = run({"sign", "--package", DATA + "payloads/app.AppImage", "--version", "1.3.0", "--secret-key",
                           DATA + "keys/fixture.pub", "--url", "https://a.example/p", "--out", out});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Keys made by `minisign -G` are encrypted with a password. The tool reads it from a file named on
// the command line or from its terminal, signs, and says plainly when the password is wrong.
TEST_F(ReleaseTool, SignReadsAPasswordProtectedKeyFromAFileOrTheTerminal) {
  const std::string key = DATA + "encrypted/release.key";
  const std::string package = DATA + "payloads/app.AppImage";
  // The two password files differ only in the case of the first letter, and each ends with a
  // newline.
  test::write_file(dir_ + "/right", "Right-pass1\n");
  test::write_file(dir_ + "/wrong", "right-pass1\n");
  const auto sign_args = [&](const std::string& out) {
    return std::vector<std::string>{TOOL,  "sign",         "--package", package, "--version", "1.3.0", "--secret-key",
                                    key,   "--url",        "https://a.example/app.AppImage",  "--platform",
                                    "linux-x86_64-appimage", "--out", out};
  };
  const auto with_file = [&](const std::string& out, const std::string& password_file) {
    auto args = sign_args(out);
    args.insert(args.end(), {"--password-file", password_file});
    return args;
  };
  // script(1) gives the tool a terminal of its own and types what the test hands it.
  const auto on_terminal = [&](const std::string& out) {
    // Each argument is wrapped in single quotes so that script's shell keeps it as one word; none
    // of these arguments contains a quote.
    std::string command;
    for (const std::string& arg : sign_args(out)) command += "'" + arg + "' ";
    return std::vector<std::string>{"script", "-qec", command, "/dev/null"};
  };
  // setsid -w starts the tool in a new session with no controlling terminal and waits for it, so
  // the tool has neither a terminal nor a password file.
  const std::vector<std::string> no_terminal_args = [&] {
    auto args = sign_args(dir_ + "/none.json");
    args.insert(args.begin(), {"setsid", "-w"});
    return args;
  }();
  const struct {
    std::string name;
    std::vector<std::string> argv;
    std::optional<std::string> typed;
    std::string out;
    std::string error;  // in standard error (or the terminal's output); empty: success
  } cases[] = {
      {"password file", with_file(dir_ + "/file.json", dir_ + "/right"), std::nullopt, dir_ + "/file.json", ""},
      {"terminal", on_terminal(dir_ + "/tty.json"), "Right-pass1\n", dir_ + "/tty.json", ""},
      {"wrong password", with_file(dir_ + "/wrong.json", dir_ + "/wrong"), std::nullopt, dir_ + "/wrong.json",
       "wrong password for the secret key"},
      {"no terminal and no file", no_terminal_args, std::nullopt, dir_ + "/none.json", "--password-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The typed text, if any, is handed to ChildProcess::start, and script passes it on to the
    // tool's terminal.
    const auto result = test::ChildProcess::start(c.argv, {}, {}, c.typed).wait();
    if (!c.error.empty()) {
      EXPECT_NE(result.exit_code, 0);
      // Under script the terminal's messages arrive on standard output, so both streams are
      // searched.
      EXPECT_NE((result.err + result.out).find(c.error), std::string::npos) << result.err << result.out;
      // A failed sign must leave no manifest behind.
      EXPECT_FALSE(std::filesystem::exists(c.out));
      continue;
    }
    ASSERT_EQ(result.exit_code, 0) << result.err << result.out;
    const auto release = read_release_manifest(test::read_file(c.out));
    ASSERT_TRUE(release) << release.error().message;
    const auto entry = select_package(*release, "linux", "x86_64", BundleKind::AppImage);
    ASSERT_TRUE(entry);
    const auto sig_file = decode_base64(entry->signature);
    ASSERT_TRUE(sig_file);
    test::write_file(dir_ + "/app.minisig", std::string(sig_file->begin(), sig_file->end()));
    // A successful manifest must pass minisign's own check with the matching public key and the
    // tool's verify.
    const auto minisign = test::run_program(
        {"minisign", "-V", "-p", DATA + "encrypted/release.pub", "-m", package, "-x", dir_ + "/app.minisig"});
    EXPECT_EQ(minisign.exit_code, 0) << minisign.out << minisign.err;
    EXPECT_EQ(verify(c.out, package, DATA + "encrypted/release.pub").out, "ok\n");
  }
}

// A legacy signature covers the data itself, which the updater would have to hold whole: over the
// cap verify refuses it as the updater does, while a prehashed signature of the same file passes.
TEST_F(ReleaseTool, VerifyRefusesALegacySignatureOverTheSizeCap) {
  const std::string big = dir_ + "/big.AppImage";
  {
    // Seeking to LEGACY_SIGNATURE_SIZE_CAP and writing one byte makes the file one byte longer
    // than the cap, with zero bytes before it.
    std::ofstream out(big, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(LEGACY_SIGNATURE_SIZE_CAP));
    out.put('\1');
  }
  const struct {
    const char* name;
    std::vector<std::string> extra;
    const char* verdict;
  } cases[] = {
      {"legacy", {"-l"}, "signature"},
      {"prehashed", {}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // minisign's -l option makes a legacy signature; without it the signature is prehashed.
    std::vector<std::string> args{"minisign", "-S", "-s", DATA + "keys/fixture.key", "-m", big,
                                  "-x",       dir_ + "/big.minisig", "-t", "version:1.2.0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto signed_run = test::run_program(args);
    ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
    const std::string sig = test::read_file(dir_ + "/big.minisig");
    // The manifest is built in memory with only a version and one AppImage entry, whose signature
    // is the Base64 of the whole signature file.
    nlohmann::json manifest{{"version", "1.2.0"},
                            {"platforms",
                             {{"linux-x86_64-appimage",
                               {{"url", "https://a.example/big.AppImage"},
                                {"signature", encode_base64({reinterpret_cast<const std::uint8_t*>(sig.data()),
                                                             sig.size()})}}}}}};
    test::write_file(dir_ + "/big.json", manifest.dump());
    EXPECT_EQ(verify(dir_ + "/big.json", big).out, std::string(c.verdict) + "\n");
  }
}

}  // namespace
}  // namespace ivra
