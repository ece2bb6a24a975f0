// The opener against real processes: small launcher scripts in a private PATH stand in for the
// desktop's programs and record how they were started.
#include "policy/system_opener.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "policy/throttle.hpp"
#include "test_support.hpp"
#include "url/url.hpp"

namespace ivra {
namespace {

using namespace std::chrono_literals;

using test::ScopedEnv;

// How an installed launcher behaves once it has logged its call: exit 0 or 1, die by SIGKILL, keep
// running until released, or record the process state it was started with.
enum class Launch { Succeed, Fail, Crash, Linger, Inspect };

// A private PATH holding only the launchers a test installs. Each launcher appends one line to
// calls.log: its name, then every argument in brackets.
class FakeLaunchers {
 public:
  // PATH is pointed at the temporary directory through path_, so the opener finds only the
  // launchers a test installs, and a launcher not installed is really absent.
  FakeLaunchers() : dir_(test::make_temp_dir("opener")), path_("PATH", dir_) {}

  void install(const std::string& program, Launch launch) {
    std::string script = "#!/bin/sh\n{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                         "printf '\\n'; } >> " + dir_ + "/calls.log\n"
                         "printf 'target=%s\\nwslenv=%s\\n' \"$IVRA_QOR_OPEN_TARGET\" \"$WSLENV\" > " +
                         dir_ + "/" + program + ".env\n";
    // The behaviour runs only after the call is logged, so a failing or crashing launcher still
    // shows up in calls().
    script += body(launch);
    test::write_file(dir_ + "/" + program, script, 0755);
  }

  // Empty when no launcher ran, because lines_of returns nothing for a missing log.
  std::vector<std::string> calls() const { return lines_of(dir_ + "/calls.log"); }
  // Only the first '=' splits a line, so a value may contain one; lines without '=' are dropped,
  // and a repeated key keeps its last value.
  std::map<std::string, std::string> facts(const std::string& file) const {
    std::map<std::string, std::string> out;
    for (const std::string& line : lines_of(dir_ + "/" + file)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }
  // Creating the release file ends the polling loop of a Linger launcher.
  void release_lingering() const { test::write_file(dir_ + "/release", ""); }
  std::string dir() const { return dir_; }

 private:
  static std::vector<std::string> lines_of(const std::string& path) {
    if (::access(path.c_str(), F_OK) != 0) return {};
    std::vector<std::string> out;
    std::istringstream in(test::read_file(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string body(Launch launch) const {
    switch (launch) {
      case Launch::Succeed: return "exit 0\n";
      case Launch::Fail: return "exit 1\n";
      // The shell kills itself, so the opener sees termination by signal 9 rather than an exit
      // status.
      case Launch::Crash: return "kill -KILL $$\n";
      // The pid is written first so the test can find the process; the loop polls every 0.05 s and
      // gives up after 600 rounds, which is the 30 s bound.
      case Launch::Linger:
        // Runs until the test releases it (30 s at most, so a failed test leaves nothing behind).
        return "echo $$ > " + dir_ + "/linger.pid\n"
               "i=0; while [ ! -e " + dir_ + "/release ] && [ $i -lt 600 ]; do /bin/sleep 0.05; i=$((i+1)); done\n";
      // Records where descriptors 0 to 2 point, whether the process leads its own session, its
      // ignored and blocked signal masks as hex from /proc status, and whether the descriptor
      // named by LEAK_FD is still open. The stat line is cut after the last ') ' so a command name
      // with spaces cannot shift the fields; what is left starts at the state, which makes $4 the
      // session id, equal to the pid only for a session leader.
      case Launch::Inspect:
        return "out=" + dir_ + "/inspect.facts\n"
               "echo stdin=$(/bin/readlink /proc/$$/fd/0) > $out\n"
               "echo stdout=$(/bin/readlink /proc/$$/fd/1) >> $out\n"
               "echo stderr=$(/bin/readlink /proc/$$/fd/2) >> $out\n"
               "read -r stat < /proc/$$/stat; set -- ${stat##*) }\n"
               "[ \"$4\" = $$ ] && echo session_leader=yes >> $out || echo session_leader=no >> $out\n"
               "while read -r key value; do case $key in SigIgn:) echo ignored=$value >> $out;; "
               "SigBlk:) echo blocked=$value >> $out;; esac; done < /proc/$$/status\n"
               "[ -e /proc/$$/fd/$LEAK_FD ] && echo leaked=yes >> $out || echo leaked=no >> $out\n";
    }
    return {};
  }

  // Declared before path_ so it is initialized first; path_ takes its value from it in the
  // constructor's initializer list.
  std::string dir_;
  ScopedEnv path_;
};

// Launchers that end are waited for with a long probe, so that a loaded machine cannot turn a
// slow failure into a "still running" success; the probe itself is tested with its real length.
const OpenerOptions LINUX{.kernel_release = "6.1.0-18-amd64", .in_container = false, .probe = 10s};

// Reduces a result to one word, such as ok or io:NotFound, so success and each error kind compare
// as plain strings.
std::string outcome_word(const std::expected<void, Error>& result) {
  return result ? "ok" : error_word(result.error());
}

// Waiter threads end on their own; a test only gives them time to.
std::size_t waiter_threads() {
  std::size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = ::readdir(tasks)) {
    // Skips . and ..; every other entry names a thread of this process.
    if (entry->d_name[0] == '.') continue;
    try {
      // comm holds the thread name with a trailing newline. A thread can end between readdir and
      // this read, which then throws; that thread is simply not counted.
      if (test::read_file(std::string("/proc/self/task/") + entry->d_name + "/comm") == "open-launcher-w\n") ++count;
    } catch (const std::runtime_error&) {
      // The thread ended while we looked.
    }
  }
  ::closedir(tasks);
  return count;
}

// Polls up to 1000 times with 10 ms sleeps, about ten seconds, then checks once more, so a slow
// machine fails only after that bound.
template <class Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// One run of the opener: which launchers exist and how they behave, the target, the calls they
// must log in order, the outcome word, and optionally the exact error text.
struct CandidateCase {
  const char* name;
  std::vector<std::pair<std::string, Launch>> installed;
  std::string target;
  std::vector<std::string> expected_calls;
  std::string expected_outcome;
  std::string expected_error_text;  // empty: not checked
};

// The six Linux launchers, all failing, so that every one of them is tried and logged in turn.
const std::vector<std::pair<std::string, Launch>> ALL_FAIL = {
    {"xdg-open", Launch::Fail},  {"gio", Launch::Fail},       {"gnome-open", Launch::Fail},
    {"kde-open6", Launch::Fail}, {"kde-open5", Launch::Fail}, {"kde-open", Launch::Fail},
};

TEST(SystemOpener, TriesLaunchersInOrderUntilOneTakesTheTarget) {
  // The space, query and fragment show that the target reaches each launcher as one unchanged
  // argument.
  const std::string url = "https://ivra.example/a b?q=1#frag";
  const std::vector<CandidateCase> cases = {
      {"every candidate in order, target last",
       ALL_FAIL,
       url,
       {"xdg-open [" + url + "]", "gio [open] [" + url + "]", "gnome-open [" + url + "]",
        "kde-open6 [--] [" + url + "]", "kde-open5 [--] [" + url + "]", "kde-open [--] [" + url + "]"},
       "io:Other",
       "Launcher kde-open -- " + url + " failed with exit status 1"},
      {"a leading dash is hidden from launchers without --",
       ALL_FAIL,
       "-n.pdf",
       {"xdg-open [./-n.pdf]", "gio [open] [./-n.pdf]", "gnome-open [./-n.pdf]", "kde-open6 [--] [-n.pdf]",
        "kde-open5 [--] [-n.pdf]", "kde-open [--] [-n.pdf]"},
       "io:Other",
       ""},
      {"missing xdg-open, gio opens",
       {{"gio", Launch::Succeed}, {"gnome-open", Launch::Succeed}},
       url,
       {"gio [open] [" + url + "]"},
       "ok",
       ""},
      {"failed and killed launchers fall through",
       {{"xdg-open", Launch::Fail},
        {"gio", Launch::Crash},
        {"gnome-open", Launch::Succeed},
        {"kde-open6", Launch::Succeed}},
       url,
       {"xdg-open [" + url + "]", "gio [open] [" + url + "]", "gnome-open [" + url + "]"},
       "ok",
       ""},
      {"nothing installed", {}, url, {}, "io:NotFound", ""},
      {"only the last candidate's error is reported", {{"xdg-open", Launch::Fail}}, url, {"xdg-open [" + url + "]"},
       "io:NotFound", ""},
      {"a killed last candidate",
       {{"kde-open", Launch::Crash}},
       url,
       {"kde-open [--] [" + url + "]"},
       "io:Other",
       "Launcher kde-open -- " + url + " failed with signal 9"},
  };
  for (const CandidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set per case, so the log and PATH hold nothing from the case before.
    FakeLaunchers launchers;
    for (const auto& [program, launch] : c.installed) launchers.install(program, launch);
    const auto result = system_open(c.target, LINUX);
    EXPECT_EQ(launchers.calls(), c.expected_calls);
    EXPECT_EQ(outcome_word(result), c.expected_outcome);
    // The first case expects the text to name kde-open, the last candidate, so the reported error
    // is the last one met; likewise a failing xdg-open alone ends in io:NotFound from the
    // uninstalled launchers tried after it.
    if (!c.expected_error_text.empty() && !result) {
      EXPECT_EQ(result.error().text, c.expected_error_text);
    }
  }
  // A waiter whose candidate ended within the probe is told so and ends.
  EXPECT_TRUE(eventually([] { return waiter_threads() == 0; }));
}

TEST(SystemOpener, LauncherStillRunningAtProbeEndCountsAsOpenedAndIsReapedLater) {
  // Waiters left by earlier tests would spoil the count of exactly one below.
  ASSERT_TRUE(eventually([] { return waiter_threads() == 0; })) << "waiters of earlier tests";
  FakeLaunchers launchers;
  launchers.install("xdg-open", Launch::Linger);
  launchers.install("gio", Launch::Succeed);
  // The default probe; the call below uses the default options, so the 250 ms it waits is the real
  // length.
  EXPECT_EQ(OpenerOptions{}.probe, 250ms);

  // The program's own call: this machine's kernel, the default probe.
  const auto start = std::chrono::steady_clock::now();
  const auto result = system_open("https://ivra.example/");
  const auto held = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(result) << result.error().text;
  // A launcher that is still running is only taken for a success once the whole probe has passed.
  EXPECT_GE(held, 250ms);
  // The launcher writes its pid while the test runs; waiting until the file ends in a newline
  // keeps stoi from reading a partial number.
  const std::string pid_file = launchers.dir() + "/linger.pid";
  ASSERT_TRUE(eventually(
      [&] { return ::access(pid_file.c_str(), F_OK) == 0 && test::read_file(pid_file).ends_with('\n'); }));
  const pid_t child = std::stoi(test::read_file(pid_file));
  // Only xdg-open was called: its still-running launcher counted as opened, so gio was never
  // tried.
  EXPECT_EQ(launchers.calls(), std::vector<std::string>{"xdg-open [https://ivra.example/]"});
  EXPECT_EQ(waiter_threads(), 1u) << "the child's waiter, named within the 15-byte limit";

  launchers.release_lingering();
  // Reaped by the waiter: no zombie entry is left, and the child is no longer ours to wait for.
  EXPECT_TRUE(eventually([&] { return ::access(("/proc/" + std::to_string(child)).c_str(), F_OK) != 0; }));
  // ECHILD shows the waiter has already collected the child, so this process has no zombie left to
  // wait on.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(eventually([] { return waiter_threads() == 0; }));
}

TEST(SystemOpener, LauncherIsDetachedFromTheShell) {
  FakeLaunchers launchers;
  launchers.install("xdg-open", Launch::Inspect);
  // What the shell hands down if nothing resets it: an ignored SIGPIPE, a blocked signal and a
  // descriptor without close-on-exec.
  struct sigaction ignore {};
  struct sigaction previous {};
  // All three are set on the calling thread just before system_open and undone right after it,
  // before any assertion, so a failing check cannot leave them behind for later tests.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t usr1;
  sigset_t old_mask;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  // Opened without O_CLOEXEC; its number reaches the launcher through LEAK_FD so the script can
  // check whether it survived exec.
  const int leak = ::open("/dev/zero", O_RDONLY);
  ScopedEnv leak_fd("LEAK_FD", std::to_string(leak));

  const auto result = system_open("https://ivra.example/", LINUX);

  ::close(leak);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(result) << result.error().text;
  auto facts = launchers.facts("inspect.facts");
  // Only SIGPIPE is ours to reset; the C library may leave its own internal signals ignored.
  const std::uint64_t sigpipe_bit = std::uint64_t{1} << (SIGPIPE - 1);
  EXPECT_EQ(std::stoull(facts["ignored"], nullptr, 16) & sigpipe_bit, 0u) << facts["ignored"];
  facts.erase("ignored");
  // Standard streams on /dev/null, a new session, no blocked signals and no inherited descriptor.
  const std::map<std::string, std::string> expected = {
      {"stdin", "/dev/null"}, {"stdout", "/dev/null"},          {"stderr", "/dev/null"},
      {"session_leader", "yes"}, {"blocked", "0000000000000000"}, {"leaked", "no"},
  };
  EXPECT_EQ(facts, expected);
}

// One WSL scenario: the kernel release and container flag passed in the options, how
// powershell.exe behaves, WSLENV before the call, the Windows-side target and WSLENV that
// powershell.exe must see, and whether xdg-open must run afterwards.
struct WslCase {
  const char* name;
  std::string kernel_release;
  bool in_container;
  Launch powershell;
  std::string target;
  std::optional<std::string> wslenv_before;
  std::optional<std::string> windows_target;  // empty: powershell.exe must not run
  std::string wslenv_after;
  bool falls_through_to_xdg_open;
};

TEST(SystemOpener, UnderWslWindowsSideIsTriedFirst) {
  const std::string url = "https://ivra.example/x?y=1#z";
  // Releases such as 4.4.0-19041-Microsoft or ...-microsoft-standard-WSL2 send the target to
  // powershell.exe first, but not inside a container. Drive paths under /mnt become drive paths,
  // e.g. /mnt/d gives D:\, and every other path, /mnt/data included, goes through the
  // \\wsl.localhost share of the distribution.
  const std::vector<WslCase> cases = {
      {"address on WSL 2", "5.15.90.1-microsoft-standard-WSL2", false, Launch::Succeed, url, std::nullopt, url,
       "IVRA_QOR_OPEN_TARGET", false},
      {"drive path on WSL 1, existing WSLENV kept", "4.4.0-19041-Microsoft", false, Launch::Succeed,
       "/mnt/c/Users/me/a b.pdf", "WT_SESSION:WT_PROFILE_ID/up", "C:\\Users\\me\\a b.pdf",
       "WT_SESSION:WT_PROFILE_ID/up:IVRA_QOR_OPEN_TARGET", false},
      {"drive root", "6.6.36.3-microsoft-standard-WSL2", false, Launch::Succeed, "/mnt/d", std::nullopt, "D:\\",
       "IVRA_QOR_OPEN_TARGET", false},
      {"Linux path goes through the distribution's share", "5.15.90.1-microsoft-standard-WSL2", false,
       Launch::Succeed, "/home/me/r.txt", "", "\\\\wsl.localhost\\Debian\\home\\me\\r.txt", "IVRA_QOR_OPEN_TARGET",
       false},
      {"a /mnt folder that is no drive", "5.15.90.1-microsoft-standard-WSL2", false, Launch::Succeed,
       "/mnt/data/f", std::nullopt, "\\\\wsl.localhost\\Debian\\mnt\\data\\f", "IVRA_QOR_OPEN_TARGET", false},
      {"failing powershell.exe falls through", "5.15.90.1-microsoft-standard-WSL2", false, Launch::Fail, url,
       std::nullopt, url, "IVRA_QOR_OPEN_TARGET", true},
      {"container on a WSL kernel", "5.15.90.1-microsoft-standard-WSL2", true, Launch::Succeed, url, std::nullopt,
       std::nullopt, "", true},
      {"ordinary kernel", "6.1.0-18-amd64", false, Launch::Succeed, url, std::nullopt, std::nullopt, "", true},
  };
  // The distribution name that appears in the expected share paths.
  ScopedEnv distro("WSL_DISTRO_NAME", "Debian");
  for (const WslCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLaunchers launchers;
    launchers.install("powershell.exe", c.powershell);
    launchers.install("xdg-open", Launch::Succeed);
    // Both nullopt and the empty string lead to a WSLENV of just IVRA_QOR_OPEN_TARGET, while a
    // non-empty value keeps its entries with the name added after a colon.
    ScopedEnv wslenv("WSLENV", c.wslenv_before);
    const OpenerOptions options{.kernel_release = c.kernel_release, .in_container = c.in_container, .probe = 10s};

    // Every case succeeds, either through powershell.exe or through the xdg-open launcher after
    // it.
    ASSERT_TRUE(system_open(c.target, options));

    const auto calls = launchers.calls();
    std::vector<std::string> expected_calls;
    if (c.windows_target) {
      ASSERT_FALSE(calls.empty());
      // The target travels only in the environment, never in the script text.
      EXPECT_TRUE(calls[0].starts_with("powershell.exe [-NoProfile] [-NonInteractive] [-Command] ["));
      // The command line must not contain the target itself.
      EXPECT_EQ(calls[0].find(c.target), std::string::npos);
      // The script text is not fixed by the test, so the first logged call is taken as it stands
      // and only the rest of the list is compared.
      expected_calls.push_back(calls[0]);
      const auto env = launchers.facts("powershell.exe.env");
      EXPECT_EQ(env.at("target"), *c.windows_target);
      EXPECT_EQ(env.at("wslenv"), c.wslenv_after);
    }
    // xdg-open runs only when powershell.exe fails or is not used, and then receives the Linux
    // target unchanged.
    if (c.falls_through_to_xdg_open) expected_calls.push_back("xdg-open [" + c.target + "]");
    EXPECT_EQ(calls, expected_calls);
    // The Linux launchers never see the Windows-side variable.
    if (c.falls_through_to_xdg_open) {
      // Empty in xdg-open's record, so the variable set for the Windows side is not handed on to
      // it with a value.
      EXPECT_EQ(launchers.facts("xdg-open.env").at("target"), "");
    }
  }
}

// The whole hand-over with the real opener behind it: one log line with the last error when no
// launcher takes the address, silence when one does.
TEST(OpenExternal, LogsOnlyWhenNoLauncherTakesTheAddress) {
  // Each case gets its own throttle, so the first open of an address is never skipped as a repeat.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Launch>> installed;
    std::string url;
    std::vector<std::string> expected_calls;
    std::vector<std::string> expected_log;
  } cases[] = {
      {"no launcher installed",
       {},
       "https://ivra.example/business/app/?a=1#x",
       {},
       {"[qor-desktop/browser] open failed scheme=https host=#42e34dfb err=io:NotFound"}},
      {"missing xdg-open and a working gio",
       {{"gio", Launch::Succeed}},
       "https://example.com/page#top",
       {"gio [open] [https://example.com/page#top]"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLaunchers launchers;
    for (const auto& [program, launch] : c.installed) launchers.install(program, launch);
    ExternalThrottle throttle;
    const auto url = Url::parse(c.url);
    ASSERT_TRUE(url);
    test::LogCapture log;

    // The real system_open with the fixed Linux options sits behind the hand-over, so launcher
    // lookup runs for real.
    open_external_with(throttle, *url, [](const std::string& target) { return system_open(target, LINUX); });

    EXPECT_EQ(launchers.calls(), c.expected_calls);
    // The failure line carries the scheme, a hashed host and the error word; a successful gio open
    // logs nothing.
    EXPECT_EQ(log.lines(), c.expected_log);
  }
}

}  // namespace
}  // namespace ivra
