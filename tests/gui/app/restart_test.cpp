// A restart with the program's single-instance facility: the clean-up gives the bus name up before
// the new program starts, so the new program becomes the first instance instead of handing its
// command line to the one that is ending; when the new program cannot start, the name comes back.
// The restarted program is this test binary again; the environment tells it that it is the
// restarted one.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "child_process.hpp"
#include "app/config.hpp"
#include "app/main_window.hpp"
#include "instance/second_launch.hpp"
#include "instance/single_instance.hpp"
#include "shell/app.hpp"
#include "test_support.hpp"

namespace ivra {
namespace {

namespace fs = std::filesystem;

constexpr const char* STAGE_VARIABLE = "IVRA_RESTART_STAGE";
constexpr const char* REPORT_VARIABLE = "IVRA_RESTART_REPORT";

// One "key=value" line appended to the report file that both programs share with the test.
void report(const std::string& key, const std::string& value) {
  const char* path = std::getenv(REPORT_VARIABLE);
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = key + "=" + value + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::map<std::string, std::string> read_report(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string role_word(const shell::App& app) {
  const auto instance = app.state<SingleInstance>();
  if (!instance) return "none";
  switch (instance->role()) {
    case SingleInstance::Role::First: return "first";
    case SingleInstance::Role::Unguarded: return "unguarded";
    case SingleInstance::Role::Forwarded: return "forwarded";
  }
  return "?";
}

shell::App build_with_single_instance(shell::SetupHook setup) {
  shell::Builder builder;
  builder.facility("single-instance", single_instance_facility(focus_main));
  if (setup) builder.setup(std::move(setup));
  auto app = builder.build(*load_embedded_config());
  if (!app) {
    report("build_failed", app.error().text);
    ::_exit(3);
  }
  return *app;
}

// Processes whose parent is this process, apart from `except`.
int children_except(pid_t except) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == except) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the command name may hold blanks, so read after its ")".
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == ::getpid()) ++count;
  }
  return count;
}

// The restarted program: says whether it became the first instance. Were the name still owned,
// its facility would forward to the ended program and wait for a reply that never comes.
[[noreturn]] void run_restarted() {
  report("restarted_pid", std::to_string(::getpid()));
  const shell::App app = build_with_single_instance({});
  report("restarted_role", role_word(app));
  ::_exit(0);
}

// The program that restarts from its setup hook. `lifeline` is read by a child that keeps a copy of
// the bus connection's socket: the bus then keeps this program's connection, and any name it
// still owns, after the program has ended, so only an explicit release frees the name.
[[noreturn]] void run_restarting(int lifeline) {
  const shell::App app = build_with_single_instance([lifeline](shell::App& self) -> std::expected<void, std::string> {
    const pid_t holder = ::fork();
    if (holder == 0) {
      char byte = 0;
      while (::read(lifeline, &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    // Clean-up runs in reverse order of registration: this runs first, when nothing may have
    // been started yet.
    self.add_cleanup([holder] { report("children_at_cleanup", std::to_string(children_except(holder))); });
    ::setenv(STAGE_VARIABLE, "restarted", 1);
    if (auto restarted = self.restart(); !restarted) report("restart_failed", restarted.error().text);
    return {};
  });
  report("first_role", role_word(app));
  shell::run_event_loop(app);
}

bool wait_for_key(const std::string& path, const std::string& key, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!read_report(path).contains(key)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Restart, TheRestartedProgramBecomesTheFirstInstance) {
  if (const char* stage = std::getenv(STAGE_VARIABLE); stage != nullptr && std::string(stage) == "restarted") {
    run_restarted();
  }
  const std::string report_path = test::make_temp_dir("restart") + "/report";
  ASSERT_EQ(::setenv(REPORT_VARIABLE, report_path.c_str(), 1), 0);
  int lifeline[2];
  ASSERT_EQ(::pipe2(lifeline, O_CLOEXEC), 0);

  // Forked before this process touches GTK: the child's event loop ends the child. It reports
  // through the file, which the restarted program shares; the socket holder it forks must not
  // keep the report pipe open.
  const auto restarting = test::run_forked([&](int report_fd) {
    ::close(report_fd);
    ::close(lifeline[1]);
    run_restarting(lifeline[0]);
  });
  ::close(lifeline[0]);

  // Bounded: a restarted program that forwarded would wait for ever.
  const bool started_new = restarting.exit_code == 0 && !read_report(report_path).contains("restart_failed");
  const bool verdict = started_new && wait_for_key(report_path, "restarted_role", std::chrono::seconds(30));
  auto values = read_report(report_path);
  if (!verdict && values.contains("restarted_pid")) ::kill(std::stoi(values["restarted_pid"]), SIGKILL);
  ::close(lifeline[1]);  // lets the socket holder end

  EXPECT_EQ(restarting.exit_code, 0) << restarting.status;
  EXPECT_EQ(values["first_role"], "first");
  EXPECT_EQ(values["children_at_cleanup"], "0") << "the new program was started before the clean-up ran";
  EXPECT_FALSE(values.contains("restart_failed")) << values["restart_failed"];
  EXPECT_EQ(values["restarted_role"], "first") << "the restarted program did not become the first instance";
}

// The program to start is no program: this one must take its name back and serve later launches.
[[noreturn]] void run_failing_restart(const std::string& not_a_program, int finish) {
  ::setenv("APPIMAGE", not_a_program.c_str(), 1);
  const shell::App app = build_with_single_instance([finish](shell::App& self) -> std::expected<void, std::string> {
    const auto restarted = self.restart({.started = [] { report("started_hook", "ran"); },
                                         .not_started = [] { report("not_started_hook", "ran"); },
                                         .drop_argument = {}});
    report("restart_failed", restarted ? "no" : "yes");
    // Runs on, as the program does after a failed restart, until the test is done with it.
    self.spawn([self, finish] {
      char byte = 0;
      while (::read(finish, &byte, 1) < 0 && errno == EINTR) {
      }
      self.exit();
    });
    return {};
  });
  shell::run_event_loop(app);
}

TEST(Restart, ANewProgramThatCannotStartLeavesThisOneTheFirstInstance) {
  const std::string work = test::make_temp_dir("restart-fails");
  const std::string report_path = work + "/report";
  ASSERT_EQ(::setenv(REPORT_VARIABLE, report_path.c_str(), 1), 0);
  // The ELF magic, and nothing a kernel could load.
  const std::string not_a_program = work + "/Ivra.AppImage";
  test::write_file(not_a_program, std::string("\x7f" "ELF\x02\x01\x01") + std::string(120, '\0'), 0755);
  int finish[2];
  ASSERT_EQ(::pipe2(finish, O_CLOEXEC), 0);

  auto first = test::ChildProcess::fork([&](int) {
    ::close(finish[1]);
    run_failing_restart(not_a_program, finish[0]);
  });
  ::close(finish[0]);
  const bool failed_restart = wait_for_key(report_path, "restart_failed", std::chrono::seconds(30));

  // A later launch: the running program owns the name again and takes the command line.
  std::expected<std::unique_ptr<SingleInstance>, Error> later =
      std::unexpected(Error::other("the failed restart was never reported"));
  if (failed_restart) {
    later = SingleInstance::start(load_embedded_config()->identifier, {"ivra-qor-desktop", "ivra-qor://open/x"}, {});
  }
  ::close(finish[1]);  // lets the first program end
  const auto ended = first.wait();

  ASSERT_TRUE(later.has_value()) << later.error().text;
  EXPECT_EQ((*later)->role(), SingleInstance::Role::Forwarded);
  auto values = read_report(report_path);
  EXPECT_EQ(values["restart_failed"], "yes");
  EXPECT_EQ(values["not_started_hook"], "ran");
  EXPECT_FALSE(values.contains("started_hook"));
  EXPECT_EQ(ended.exit_code, 0) << ended.status;
}

}  // namespace
}  // namespace ivra
