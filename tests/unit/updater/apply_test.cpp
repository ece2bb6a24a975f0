// The package route of apply_package: format checks, temporary locations and the chain
// pkexec → password dialogs → sudo, run against fake tools on a private PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "updater/install.hpp"
#include "updater/package_route.hpp"
#include "package_fixture.hpp"

namespace ivra {
namespace {

namespace fs = std::filesystem;

using EnvOverride = test::ScopedEnv;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> debian_package() { return bytes_of(std::string("!<arch>\ndebian-binary   ") + "2.0\n"); }

std::vector<std::uint8_t> rpm_package() {
  std::vector<std::uint8_t> bytes{0xED, 0xAB, 0xEE, 0xDB, 3, 0};
  bytes.resize(200, 0x5A);
  return bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  return names;
}

struct FakeTool {
  FakeTool(std::string name, int status, std::string output = {}, bool needs_no_password = false)
      : name(std::move(name)), status(status), output(std::move(output)), needs_no_password(needs_no_password) {}
  std::string name;
  int status;
  std::string output;  // what it prints on standard output
  bool needs_no_password;  // a sudo that never asks (a NOPASSWD rule, cached credentials)
};

// What this process writes to its standard error while `body` runs: the diagnostic log's stream.
template <class Body>
std::string standard_error_during(Body&& body) {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  FILE* capture = std::tmpfile();
  ::dup2(::fileno(capture), STDERR_FILENO);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(capture);
  return text;
}

// A work folder with a PATH that holds only the fake tools a test installs. Every fake appends
// "name|arg|arg..." to record/calls, copies the file named by its last argument (the package),
// keeps what it read on standard input, where its standard streams lead and its ignored signals,
// and writes a line to standard error. A "sudo -n" fails as real sudo does when it would need a
// password, and otherwise runs its command. A "sudo -A -p <prompt>" runs $SUDO_ASKPASS with the
// prompt as real sudo does and keeps what it printed, unless it is a sudo that needs no password;
// a sudo whose status is 0 then runs its command when there is a fake of it.
class PackageRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = test::make_temp_dir("apply");
    // Signed before TMPDIR points into the work folder, whose temporary locations must stay empty.
    deb_signature_ = test::fixture_signature(debian_package(), "0.2.0");
    rpm_signature_ = test::fixture_signature(rpm_package(), "0.2.0");
    for (const char* dir : {"bin", "record", "tmp", "cache", "app", "home"}) fs::create_directory(work_ / dir);
    env_.set("PATH", (work_ / "bin").string());
    env_.set("TMPDIR", (work_ / "tmp").string());
    env_.set("XDG_CACHE_HOME", (work_ / "cache").string());
    env_.set("HOME", (work_ / "home").string());
  }

  void install_fake(const FakeTool& tool) {
    const fs::path record = work_ / "record";
    if (!tool.output.empty()) test::write_file((work_ / "bin" / (tool.name + ".out")).string(), tool.output);
    std::ostringstream script;
    script << "#!/bin/sh\n"
           << "{ printf '%s' '" << tool.name << "'; for a in \"$@\"; do printf '|%s' \"$a\"; done; echo; } >> "
           << record / "calls" << "\n"
           << "for a in \"$@\"; do last=$a; done\n"
           << "[ -f \"$last\" ] && /bin/cat \"$last\" > " << record / (tool.name + ".package") << "\n"
           << "/bin/cat > " << record / (tool.name + ".stdin") << "\n"
           << "echo \"stdin=$(/bin/readlink /proc/$$/fd/0)\" > " << record / (tool.name + ".proc") << "\n"
           << "echo \"stderr=$(/bin/readlink /proc/$$/fd/2)\" >> " << record / (tool.name + ".proc") << "\n"
           << "/bin/grep SigIgn /proc/$$/status >> " << record / (tool.name + ".proc") << "\n"
           << "/bin/ls /proc/$$/fd >> " << record / (tool.name + ".proc") << "\n"
           << "/bin/env > " << record / (tool.name + ".env") << "\n"
           << "echo '" << tool.name << " writes to standard error' >&2\n"
           << "if [ \"$1\" = -n ]; then\n"
           << "  shift\n"
           << (tool.needs_no_password ? "  [ " + std::to_string(tool.status) +
                                            " = 0 ] && command -v \"$1\" > /dev/null && exec \"$@\"\n"
                                      : "  exit 1\n")
           << "fi\n"
           << "if [ \"$1\" = -A ] && [ \"$2\" = -p ]; then\n"
           << (tool.needs_no_password ? "" : "  \"$SUDO_ASKPASS\" \"$3\" > " + (record / "sudo.password").string() + "\n")
           << "  shift 3\n"
           << "  [ " << tool.status << " = 0 ] && command -v \"$1\" > /dev/null && exec \"$@\"\n"
           << "fi\n"
           << "[ -f " << work_ / "bin" / (tool.name + ".out") << " ] && /bin/cat "
           << work_ / "bin" / (tool.name + ".out") << "\n"
           << "exit " << tool.status << "\n";
    test::write_file((work_ / "bin" / tool.name).string(), script.str(), 0755);
  }

  std::string recorded(const std::string& name) const {
    const fs::path path = work_ / "record" / name;
    return fs::exists(path) ? test::read_file(path.string()) : std::string();
  }

  // A release of the bundle kind's package, signed with the fixture key.
  AvailableUpdate update_for(BundleKind bundle) const {
    AvailableUpdate update;
    update.version = "0.2.0";
    update.bundle = bundle;
    update.executable_path = (work_ / "app" / "ivra-qor-desktop").string();
    update.pubkey = test::fixture_public_key();
    update.signature = bundle == BundleKind::Rpm ? rpm_signature_ : deb_signature_;
    update.require_signed_version = true;
    return update;
  }

  // The bytes as the download leaves them, in a private directory of the first temporary location.
  VerifiedPackage downloaded(const std::vector<std::uint8_t>& bytes) const {
    return test::verified_package_of(bytes, work_ / "tmp", "ivra-qor-deb-");
  }

  // A call as recorded, with {pkg} and {pw} standing for paths into this process's descriptors: the
  // sealed package and the password pipe.
  static bool call_matches(const std::string& call, const std::string& expected) {
    const std::string own_descriptor = "/proc/" + std::to_string(::getpid()) + "/fd/[0-9]+";
    std::string pattern;
    for (std::size_t at = 0; at < expected.size();) {
      if (expected.compare(at, 5, "{pkg}") == 0 || expected.compare(at, 4, "{pw}") == 0) {
        pattern += own_descriptor;
        at += expected[at + 1] == 'p' && expected[at + 2] == 'k' ? 5 : 4;
        continue;
      }
      if (std::string("\\^$.|?*+()[]{}").find(expected[at]) != std::string::npos) pattern += '\\';
      pattern += expected[at++];
    }
    return std::regex_match(call, std::regex(pattern));
  }

  void expect_no_private_dirs() const {
    for (const char* dir : {"tmp", "cache", "app"}) {
      const auto left = entries_of(work_ / dir);
      EXPECT_TRUE(left.empty()) << dir << " still holds " << ::testing::PrintToString(left);
    }
  }

  fs::path work_;
  std::string deb_signature_;
  std::string rpm_signature_;
  EnvOverride env_;
};

constexpr const char* PROMPT = "Enter your password to install the update:";
const std::string ZENITY_CALL =
    std::string("zenity|--password|--title=Authentication Required|--text=") + PROMPT;
const std::string KDIALOG_CALL = std::string("kdialog|--password|") + PROMPT;

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

struct RouteCase {
  std::string name;
  BundleKind bundle;
  std::vector<FakeTool> tools;
  std::vector<std::string> calls;  // {pkg}: the package's path, {pw}: the password's
  std::optional<std::string> password;  // what sudo got from its askpass program
  std::optional<UpdateErrorKind> error;  // none: success
  bool cancelled = false;                // the error says the user turned the installation down
};

TEST_F(PackageRouteTest, RunsTheToolAsRootThroughTheFirstWayThatWorks) {
  const std::string SUDO_ASKPASS_CALL = "sudo|-A|-p|{pw}|dpkg|-i|{pkg}";
  const std::string SUDO_NO_PROMPT_CALL = "sudo|-n|dpkg|-i|{pkg}";
  const std::vector<RouteCase> cases{
      {"pkexec succeeds", BundleKind::Deb, {{"pkexec", 0}, {"zenity", 0, "never\n"}, {"sudo", 0}},
       {"pkexec|dpkg|-i|{pkg}"}, std::nullopt, std::nullopt},
      {"rpm through pkexec", BundleKind::Rpm, {{"pkexec", 0}}, {"pkexec|rpm|-U|{pkg}"}, std::nullopt, std::nullopt},
      {"sudo without a password is asked for none", BundleKind::Deb,
       {{"pkexec", 1}, {"zenity", 0, "never\n"}, {"sudo", 0, {}, /*needs_no_password=*/true}},
       {"pkexec|dpkg|-i|{pkg}", SUDO_NO_PROMPT_CALL}, std::nullopt, std::nullopt},
      {"pkexec fails and zenity is missing: kdialog", BundleKind::Deb,
       {{"pkexec", 1}, {"kdialog", 0, "hunter2\n"}, {"sudo", 0}},
       {"pkexec|dpkg|-i|{pkg}", SUDO_NO_PROMPT_CALL, KDIALOG_CALL, SUDO_ASKPASS_CALL}, "hunter2\n", std::nullopt},
      {"the password is the dialog's output less one line feed", BundleKind::Deb,
       {{"pkexec", 126}, {"zenity", 0, " \t p\xC3\xA4sswort \n"}, {"kdialog", 0, "never\n"}, {"sudo", 0}},
       {"pkexec|dpkg|-i|{pkg}", SUDO_NO_PROMPT_CALL, ZENITY_CALL, SUDO_ASKPASS_CALL}, " \t p\xC3\xA4sswort \n",
       std::nullopt},
      // 40,000 invalid bytes decode to 120,000 bytes of U+FFFD, more than a pipe holds by default.
      {"a password longer than a pipe holds", BundleKind::Deb,
       {{"pkexec", 1}, {"zenity", 0, std::string(40'000, '\xFF')}, {"sudo", 0}},
       {"pkexec|dpkg|-i|{pkg}", SUDO_NO_PROMPT_CALL, ZENITY_CALL, SUDO_ASKPASS_CALL},
       repeated("\xEF\xBF\xBD", 40'000) + "\n", std::nullopt},
      {"no pkexec and no dialogs: plain sudo", BundleKind::Deb, {{"sudo", 0}},
       {SUDO_NO_PROMPT_CALL, "sudo|dpkg|-i|{pkg}"}, std::nullopt, std::nullopt},
      {"a cancelled dialog ends the installation", BundleKind::Deb,
       {{"pkexec", 1}, {"zenity", 1}, {"kdialog", 0, "never\n"}, {"sudo", 0}},
       {"pkexec|dpkg|-i|{pkg}", SUDO_NO_PROMPT_CALL, ZENITY_CALL}, std::nullopt, UpdateErrorKind::Other, true},
      {"a dialog that cannot show itself gives way to the next", BundleKind::Deb,
       {{"pkexec", 1}, {"zenity", 255}, {"kdialog", 1}, {"sudo", 0}},
       {"pkexec|dpkg|-i|{pkg}", SUDO_NO_PROMPT_CALL, ZENITY_CALL, KDIALOG_CALL}, std::nullopt, UpdateErrorKind::Other,
       true},
      {"a refused password ends the installation", BundleKind::Deb,
       {{"pkexec", 1}, {"zenity", 0, "wrong\n"}, {"sudo", 1}},
       {"pkexec|dpkg|-i|{pkg}", SUDO_NO_PROMPT_CALL, ZENITY_CALL, SUDO_ASKPASS_CALL}, "wrong\n",
       UpdateErrorKind::Other},
      {"sudo missing with a password", BundleKind::Deb, {{"zenity", 0, "pw\n"}}, {ZENITY_CALL}, std::nullopt,
       UpdateErrorKind::Io},
      {"nothing at all", BundleKind::Deb, {}, {}, std::nullopt, UpdateErrorKind::Io},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_ / "bin");
    fs::remove_all(work_ / "record");
    fs::create_directory(work_ / "bin");
    fs::create_directory(work_ / "record");
    for (const FakeTool& tool : c.tools) install_fake(tool);
    const auto package = c.bundle == BundleKind::Rpm ? rpm_package() : debian_package();

    std::optional<std::expected<InstalledPackage, UpdateError>> result;
    const std::string log = standard_error_during([&] { result.emplace(apply_package(update_for(c.bundle), downloaded(package))); });

    if (c.error) {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().kind, *c.error) << result->error().message;
      EXPECT_EQ(result->error().cancelled_by_user, c.cancelled) << result->error().message;
    } else {
      EXPECT_TRUE(result->has_value()) << result->error().message;
    }
    const auto calls = lines_of(recorded("calls"));
    ASSERT_EQ(calls.size(), c.calls.size()) << recorded("calls");
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_TRUE(call_matches(calls[i], c.calls[i])) << calls[i];
    if (!c.calls.empty() && c.calls.front().ends_with("{pkg}")) {
      EXPECT_EQ(bytes_of(recorded(c.calls.front().substr(0, c.calls.front().find('|')) + ".package")), package);
    }
    EXPECT_TRUE(recorded("sudo.password") == c.password.value_or("")) << "sudo's askpass program printed another password";
    // The helpers' words stay out of the diagnostic log.
    EXPECT_EQ(log, "");
    expect_no_private_dirs();
  }
}

TEST_F(PackageRouteTest, ThePasswordReachesSudosPromptAndNothingElse) {
  // sudo asks for the password: it gets it through its askpass program, and dpkg, its maintainer
  // scripts and sudo itself find it nowhere else.
  const std::string password = "correct horse battery staple";
  install_fake({"pkexec", 1});
  install_fake({"zenity", 0, password + "\n"});
  install_fake({"sudo", 0});
  install_fake({"dpkg", 0});

  const auto result = apply_package(update_for(BundleKind::Deb), downloaded(debian_package()));

  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(recorded("sudo.password"), password + "\n");
  EXPECT_EQ(recorded("dpkg.stdin"), "");
  EXPECT_EQ(bytes_of(recorded("dpkg.package")), debian_package());
  for (const char* tool : {"sudo", "dpkg"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(lines_of(recorded(std::string(tool) + ".proc")).front(), "stdin=/dev/null");
    EXPECT_EQ(recorded(std::string(tool) + ".env").find(password), std::string::npos);
  }
  EXPECT_EQ(recorded("calls").find(password), std::string::npos);
  expect_no_private_dirs();
}

TEST_F(PackageRouteTest, ChildrenGetDevNullStreamsDefaultSigpipeAndNoStrayDescriptors) {
  install_fake({"pkexec", 0});
  // As in the shell: SIGPIPE ignored, and a descriptor someone opened without O_CLOEXEC.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int stray = ::fcntl(opened, F_DUPFD, 50);
  ::close(opened);
  ASSERT_GE(stray, 50);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);

  const auto result = apply_package(update_for(BundleKind::Deb), downloaded(debian_package()));

  ::close(stray);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const auto proc = lines_of(recorded("pkexec.proc"));
  ASSERT_GE(proc.size(), 3u);
  EXPECT_EQ(proc[0], "stdin=/dev/null");
  EXPECT_EQ(proc[1], "stderr=/dev/null");
  std::istringstream sigign(proc[2]);
  std::string label;
  unsigned long ignored = 0;
  sigign >> label >> std::hex >> ignored;
  EXPECT_EQ(label, "SigIgn:");
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u) << proc[2];
  EXPECT_EQ(std::find(proc.begin(), proc.end(), std::to_string(stray)), proc.end());
}

TEST_F(PackageRouteTest, RefusesBytesOfAnotherFormatWithoutRunningAnything) {
  struct Case {
    std::string name;
    BundleKind bundle;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> elf = bytes_of("\x7f" "ELF");
  elf.resize(64, 0);
  auto short_rpm = rpm_package();
  short_rpm.resize(96);
  const std::vector<Case> cases{
      {"text for a deb build", BundleKind::Deb, bytes_of("this is not a package at all")},
      {"only the ar header", BundleKind::Deb, bytes_of("!<arch>\ndebian-binar")},
      {"an ELF file for a deb build", BundleKind::Deb, elf},
      {"an rpm lead without a header", BundleKind::Rpm, short_rpm},
      {"a Debian package for an rpm build", BundleKind::Rpm, debian_package()},
      {"an rpm for a deb build", BundleKind::Deb, rpm_package()},
  };
  for (const char* name : {"pkexec", "zenity", "kdialog", "sudo"}) install_fake({name, 0, "pw\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = apply_package(update_for(c.bundle), downloaded(c.bytes));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, UpdateErrorKind::Other);
    EXPECT_EQ(recorded("calls"), "");
    expect_no_private_dirs();
  }
}

TEST_F(PackageRouteTest, WhatRootInstallsIsTheVerifiedBytesAndCannotBeChanged) {
  // A pkexec that waits as long as a person would and then tries, as whoever it runs as, to
  // change the package before the tool reads it: the path leads to a sealed memory file.
  const fs::path record = work_ / "record";
  test::write_file((work_ / "bin" / "pkexec").string(),
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do last=$a; done\n"
                   "printf '%s\\n' \"$last\" > " + (record / "path").string() + "\n"
                   "{ printf x >> \"$last\"; echo \"append=$?\"; printf x 1<> \"$last\"; echo \"overwrite=$?\";\n"
                   "  true > \"$last\"; echo \"truncate=$?\"; } > " + (record / "attempts").string() + " 2>/dev/null\n"
                   "/bin/cat \"$last\" > " + (record / "package").string() + "\n"
                   "exit 0\n",
                   0755);
  for (const BundleKind bundle : {BundleKind::Deb, BundleKind::Rpm}) {
    SCOPED_TRACE(bundle == BundleKind::Deb ? "deb" : "rpm");
    const auto package = bundle == BundleKind::Deb ? debian_package() : rpm_package();

    const auto result = apply_package(update_for(bundle), downloaded(package));

    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto attempts = lines_of(recorded("attempts"));
    ASSERT_EQ(attempts.size(), 3u);
    for (const std::string& attempt : attempts) EXPECT_FALSE(attempt.ends_with("=0")) << attempt;
    EXPECT_EQ(bytes_of(recorded("package")), package);
    EXPECT_TRUE(call_matches(lines_of(recorded("path")).at(0), "{pkg}")) << recorded("path");
    expect_no_private_dirs();
  }
}

TEST_F(PackageRouteTest, APackageChangedAfterItsCheckIsNotInstalled) {
  install_fake({"pkexec", 0});
  VerifiedPackage package = downloaded(debian_package());
  // Another process of the user rewrites the file between the download's check and the installation.
  test::write_file((package.dir.path() / "package").string(), "!<arch>\ndebian-binary   9.9\n", 0600);

  const auto result = apply_package(update_for(BundleKind::Deb), std::move(package));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, UpdateErrorKind::Signature) << result.error().message;
  EXPECT_EQ(recorded("calls"), "");
  expect_no_private_dirs();
}

TEST(PasswordFromDialogOutput, DropsOneLineFeedAndDecodesLossily) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"hunter2\n", "hunter2"},
      {" Sp ace-pw \n", " Sp ace-pw "},
      {"pw\n\n", "pw\n"},
      {"pw\r\n", "pw\r"},
      {"no line feed", "no line feed"},
      {"\xE3\x80\x80" "pw" "\xC2\xA0", "\xE3\x80\x80" "pw" "\xC2\xA0"},  // ideographic and no-break space
      {"\xFF" "ab", replacement + "ab"},
      {"ab\xE2\x82", "ab" + replacement},                            // cut-off sequence: one replacement
      {"\xE2\x82" "a", replacement + "a"},                            // the breaking byte starts anew
      {"\xED\xA0\x80", replacement + replacement + replacement},      // a surrogate is three bad bytes
      {"\xC0\xAF", replacement + replacement},                        // overlong
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // above U+10FFFF
      {"\xF0\x9F\x94\x91 key\n", "\xF0\x9F\x94\x91 key"},
      {"\n", ""},
  };
  for (const auto& [output, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(output));
    const SecretBuffer password =
        password_from_dialog_output({reinterpret_cast<const unsigned char*>(output.data()), output.size()});
    EXPECT_EQ(std::string(password.bytes().begin(), password.bytes().end()), expected);
  }
}

}  // namespace
}  // namespace ivra
