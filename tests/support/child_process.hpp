#pragma once
// Child processes for tests: a program started with its output collected, or a forked copy of this
// test running a function, and how either one ended.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ivra::test {

struct ChildResult {
  int status = -1;     // as waitpid reports it, for messages
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;     // a program's standard output, or what a forked function reported
  std::string err;     // a program's standard error
};

class ChildProcess {
 public:
  // argv[0] is looked up on PATH unless it contains a slash. The entries of `env` ("NAME=value")
  // replace or add to this process's environment for the child; `cwd`, when not empty, is the
  // folder it starts in. With `input`, the child's standard input is that text followed by end
  // of file; without, it shares this process's standard input.
  static ChildProcess start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                            const std::string& cwd = {}, const std::optional<std::string>& input = std::nullopt);

  // Runs `body` in a forked copy of this process; what it writes to `report_fd` is the result's
  // `out`. The body ends the process itself (an event loop's end, or _exit); one that returns
  // ends it with status 99. The pipe is closed on exec, but a process the body forks inherits it
  // and holds wait() until it ends, so a body that leaves such a process behind closes
  // `report_fd` first.
  static ChildProcess fork(const std::function<void(int report_fd)>& body);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child nobody waited for (a failed assertion returned early) is killed, so that it cannot
  // outlive the test.
  ~ChildProcess();

  // Reads the child's output to its end, then reaps it. `on_out` is called with all of `out` read
  // so far each time more arrives, so the test can answer what the child says while it runs.
  ChildResult wait(const std::function<void(const std::string& out)>& on_out = {});

 private:
  ChildProcess(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;  // -1 for a forked function, which reports through `out` only
};

inline ChildResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                               const std::string& cwd = {}, const std::optional<std::string>& input = std::nullopt) {
  return ChildProcess::start(argv, env, cwd, input).wait();
}

inline ChildResult run_forked(const std::function<void(int report_fd)>& body) {
  return ChildProcess::fork(body).wait();
}

// Gives a single-threaded child (a forked function) a mount namespace of its own, with every mount
// private to it; inside a user namespace when this user may not make one directly. The error is
// the child's report.
std::optional<std::string> enter_own_mount_namespace();

// Writes all of `text` to `fd`: how a forked function reports.
void write_report(int fd, std::string_view text);

}  // namespace ivra::test
