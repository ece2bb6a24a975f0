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
  FakeTool(std::string name, int status, std::string output = {})
      : name(std::move(name)), status(status), output(std::move(output)) {}
  std::string name;
  int status;
  std::string output;  // what it prints on standard output
};

// A work folder with a PATH that holds only the fake tools a test installs. Every fake appends
// "name|arg|arg..." to record/calls, copies the file named by its last argument (the package)
// and, for "sudo -S", keeps what it read on standard input.
class PackageRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = test::make_temp_dir("apply");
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
           << "if [ \"$1\" = -S ]; then /bin/cat > " << record / "sudo.stdin" << "; fi\n"
           << "echo \"stdin=$(/bin/readlink /proc/$$/fd/0)\" > " << record / (tool.name + ".proc") << "\n"
           << "/bin/grep SigIgn /proc/$$/status >> " << record / (tool.name + ".proc") << "\n"
           << "/bin/ls /proc/$$/fd >> " << record / (tool.name + ".proc") << "\n"
           << "[ -f " << work_ / "bin" / (tool.name + ".out") << " ] && /bin/cat "
           << work_ / "bin" / (tool.name + ".out") << "\n"
           << "exit " << tool.status << "\n";
    test::write_file((work_ / "bin" / tool.name).string(), script.str(), 0755);
  }

  std::string recorded(const std::string& name) const {
    const fs::path path = work_ / "record" / name;
    return fs::exists(path) ? test::read_file(path.string()) : std::string();
  }

  AvailableUpdate update_for(BundleKind bundle) const {
    AvailableUpdate update;
    update.version = "0.2.0";
    update.bundle = bundle;
    update.executable_path = (work_ / "app" / "ivra-qor-desktop").string();
    return update;
  }

  // The package path the fakes were given, checked against the private directory's pattern.
  std::string package_path_in_calls(const fs::path& location, BundleKind bundle) const {
    const std::string word = bundle == BundleKind::Rpm ? "rpm" : "deb";
    const std::regex pattern(location.string() + "/ivra-qor-" + word + "-[A-Za-z0-9]{6}/package\\." + word);
    for (const std::string& call : lines_of(recorded("calls"))) {
      const std::string last = call.substr(call.rfind('|') + 1);
      if (std::regex_match(last, pattern)) return last;
    }
    return {};
  }

  void expect_no_private_dirs() const {
    for (const char* dir : {"tmp", "cache", "app"}) {
      const auto left = entries_of(work_ / dir);
      EXPECT_TRUE(left.empty()) << dir << " still holds " << ::testing::PrintToString(left);
    }
  }

  fs::path work_;
  EnvOverride env_;
};

constexpr const char* PROMPT = "Enter your password to install the update:";
const std::string ZENITY_CALL =
    std::string("zenity|--password|--title=Authentication Required|--text=") + PROMPT;
const std::string KDIALOG_CALL = std::string("kdialog|--password|") + PROMPT;

struct RouteCase {
  std::string name;
  BundleKind bundle;
  std::vector<FakeTool> tools;
  std::vector<std::string> calls;  // {pkg} stands for the package path
  std::optional<std::string> sudo_stdin;
  std::optional<UpdateErrorKind> error;  // none: success
};

TEST_F(PackageRouteTest, RunsTheToolAsRootThroughTheFirstWayThatWorks) {
  const std::vector<RouteCase> cases{
      {"pkexec succeeds", BundleKind::Deb, {{"pkexec", 0}, {"zenity", 0, "never\n"}, {"sudo", 0}},
       {"pkexec|dpkg|-i|{pkg}"}, std::nullopt, std::nullopt},
      {"rpm through pkexec", BundleKind::Rpm, {{"pkexec", 0}}, {"pkexec|rpm|-U|{pkg}"}, std::nullopt, std::nullopt},
      {"pkexec fails and zenity is missing: kdialog", BundleKind::Deb,
       {{"pkexec", 1}, {"kdialog", 0, "hunter2\n"}, {"sudo", 0}},
       {"pkexec|dpkg|-i|{pkg}", KDIALOG_CALL, "sudo|-S|dpkg|-i|{pkg}"}, "hunter2\n", std::nullopt},
      {"zenity's password is trimmed", BundleKind::Deb,
       {{"pkexec", 126}, {"zenity", 0, " \t p\xC3\xA4sswort \n"}, {"kdialog", 0, "never\n"}, {"sudo", 0}},
       {"pkexec|dpkg|-i|{pkg}", ZENITY_CALL, "sudo|-S|dpkg|-i|{pkg}"}, "p\xC3\xA4sswort\n", std::nullopt},
      {"no pkexec and no dialogs: plain sudo", BundleKind::Deb, {{"sudo", 0}}, {"sudo|dpkg|-i|{pkg}"}, std::nullopt,
       std::nullopt},
      {"both dialogs cancelled and plain sudo fails", BundleKind::Deb,
       {{"pkexec", 1}, {"zenity", 1}, {"kdialog", 1}, {"sudo", 1}},
       {"pkexec|dpkg|-i|{pkg}", ZENITY_CALL, KDIALOG_CALL, "sudo|dpkg|-i|{pkg}"}, std::nullopt, UpdateErrorKind::Other},
      {"a refused password falls back to plain sudo", BundleKind::Deb,
       {{"pkexec", 1}, {"zenity", 0, "wrong\n"}, {"sudo", 1}},
       {"pkexec|dpkg|-i|{pkg}", ZENITY_CALL, "sudo|-S|dpkg|-i|{pkg}", "sudo|dpkg|-i|{pkg}"}, "wrong\n",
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

    const auto result = apply_package(update_for(c.bundle), package);

    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.error) << result.error().message;
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    }
    const std::string package_path = package_path_in_calls(work_ / "tmp", c.bundle);
    std::vector<std::string> expected_calls;
    for (std::string call : c.calls) {
      if (const auto at = call.find("{pkg}"); at != std::string::npos) {
        EXPECT_FALSE(package_path.empty()) << "no call named a package in the private directory";
        call.replace(at, 5, package_path);
      }
      expected_calls.push_back(call);
    }
    EXPECT_EQ(lines_of(recorded("calls")), expected_calls);
    if (!c.calls.empty() && c.calls.front().ends_with("{pkg}")) {
      EXPECT_EQ(bytes_of(recorded(c.calls.front().substr(0, c.calls.front().find('|')) + ".package")), package);
    }
    EXPECT_EQ(recorded("sudo.stdin"), c.sudo_stdin.value_or(""));
    expect_no_private_dirs();
  }
}

TEST_F(PackageRouteTest, ChildrenGetDevNullDefaultSigpipeAndNoStrayDescriptors) {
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

  const auto result = apply_package(update_for(BundleKind::Deb), debian_package());

  ::close(stray);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const auto proc = lines_of(recorded("pkexec.proc"));
  ASSERT_GE(proc.size(), 2u);
  EXPECT_EQ(proc[0], "stdin=/dev/null");
  std::istringstream sigign(proc[1]);
  std::string label;
  unsigned long ignored = 0;
  sigign >> label >> std::hex >> ignored;
  EXPECT_EQ(label, "SigIgn:");
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u) << proc[1];
  EXPECT_EQ(std::find(proc.begin(), proc.end(), std::to_string(stray)), proc.end());
}

TEST_F(PackageRouteTest, APasswordSudoDoesNotReadIsIoAndDoesNotKillTheProcess) {
  // 40,000 invalid bytes decode to 120,000 bytes of U+FFFD: more than a pipe holds, so the write
  // must meet the closed pipe. With SIGPIPE at its default that would end this process.
  install_fake({"zenity", 0, std::string(40'000, '\xFF')});
  test::write_file((work_ / "bin" / "sudo").string(), "#!/bin/sh\nexec 0<&-\nexit 0\n", 0755);
  struct sigaction dflt {};
  dflt.sa_handler = SIG_DFL;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &dflt, &previous);

  const auto result = apply_package(update_for(BundleKind::Deb), debian_package());

  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, UpdateErrorKind::Io) << result.error().message;
  expect_no_private_dirs();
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
    const auto result = apply_package(update_for(c.bundle), c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, UpdateErrorKind::Other);
    EXPECT_EQ(recorded("calls"), "");
    expect_no_private_dirs();
  }
}

TEST_F(PackageRouteTest, StagesThePackageInTheFirstUsableLocation) {
  // Environment values as the program sees them; {work} is the work folder, which is also the
  // current directory.
  struct Case {
    std::string name;
    std::string tmpdir, cache, home, executable;
    std::optional<std::string> expected_location;  // none: no location worked
  };
  const std::vector<Case> cases{
      {"TMPDIR first", "{work}/tmp", "{work}/cache", "{work}/home", "{work}/app/prog", "tmp"},
      {"TMPDIR is a file: the cache directory", "{work}/a-file", "{work}/cache", "{work}/home", "{work}/app/prog",
       "cache"},
      {"a relative XDG_CACHE_HOME gives way to HOME/.cache", "{work}/a-file", "cache", "{work}/home",
       "{work}/app/prog", "home/.cache"},
      {"then the executable's directory", "{work}/a-file", "/nonexistent/cache", "{work}/home", "{work}/app/prog",
       "app"},
      // The root tool gets an absolute path: pkexec starts it in another directory.
      {"a relative TMPDIR is taken from the current directory", "tmp", "{work}/cache", "{work}/home",
       "{work}/app/prog", "tmp"},
      {"no location works", "{work}/a-file", "/nonexistent/cache", "{work}/a-file", "{work}/missing/prog",
       std::nullopt},
  };
  const auto in_work = [&](std::string value) {
    if (value.starts_with("{work}")) value.replace(0, 6, work_.string());
    return value;
  };
  test::write_file((work_ / "a-file").string(), "x");
  fs::create_directory(work_ / "home" / ".cache");
  install_fake({"pkexec", 0});
  const fs::path cwd = fs::current_path();
  fs::current_path(work_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(work_ / "record" / "calls");
    env_.set("TMPDIR", in_work(c.tmpdir));
    env_.set("XDG_CACHE_HOME", in_work(c.cache));
    env_.set("HOME", in_work(c.home));
    AvailableUpdate update = update_for(BundleKind::Deb);
    update.executable_path = in_work(c.executable);

    const auto result = apply_package(update, debian_package());

    if (c.expected_location) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
      EXPECT_FALSE(package_path_in_calls(work_ / *c.expected_location, BundleKind::Deb).empty()) << recorded("calls");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, UpdateErrorKind::Other);
      EXPECT_EQ(recorded("calls"), "");
    }
    EXPECT_TRUE(entries_of(work_ / "home" / ".cache").empty());
    expect_no_private_dirs();
  }
  fs::current_path(cwd);
}

TEST(PasswordFromDialogOutput, DecodesLossilyAndTrimsUnicodeWhiteSpace) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"hunter2\n", "hunter2"},
      {"  inner space kept \r\n", "inner space kept"},
      {"\xE3\x80\x80" "pw" "\xC2\xA0\xE2\x80\xA8", "pw"},  // ideographic space, no-break space, line separator
      {"\xFF" "ab", replacement + "ab"},
      {"ab\xE2\x82", "ab" + replacement},                            // cut-off sequence: one replacement
      {"\xE2\x82" "a", replacement + "a"},                            // the breaking byte starts anew
      {"\xED\xA0\x80", replacement + replacement + replacement},      // a surrogate is three bad bytes
      {"\xC0\xAF", replacement + replacement},                        // overlong
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // above U+10FFFF
      {"\xF0\x9F\x94\x91 key", "\xF0\x9F\x94\x91 key"},
      {" \n\t", ""},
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
