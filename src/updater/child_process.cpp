#include "updater/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "updater/spawn_parts.hpp"
#include "updater/unique_fd.hpp"

extern char** environ;

namespace ivra {
namespace {

SpawnFailure failure(const std::string& what, int errnum) {
  return {errnum, what + ": " + std::generic_category().message(errnum)};
}

// Standard input is always /dev/null and standard error always discarded; standard output is
// discarded too unless the caller reads it.
int describe_streams(FileActions& actions, int stdout_fd) {
  if (int e = actions.status()) return e;
  if (int e = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return e;
  if (stdout_fd >= 0) {
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), stdout_fd, STDOUT_FILENO)) return e;
  } else if (int e = ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) {
    return e;
  }
  if (int e = ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0)) return e;
  // Descriptors that other threads opened without O_CLOEXEC must not leak into a root process.
  return ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
}

// This process's environment with `overrides` ("NAME=value") put in place of their namesakes.
std::vector<char*> environment_with(const std::vector<std::string>& overrides) {
  std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view current(*entry);
    const auto replaced = [&](const std::string& o) {
      const auto eq = o.find('=');
      return current.size() > eq && current.compare(0, eq + 1, o, 0, eq + 1) == 0;
    };
    if (std::none_of(overrides.begin(), overrides.end(), replaced)) entries.push_back(*entry);
  }
  for (const std::string& o : overrides) entries.push_back(const_cast<char*>(o.c_str()));
  entries.push_back(nullptr);
  return entries;
}

std::expected<pid_t, SpawnFailure> spawn(const std::vector<std::string>& argv, int stdout_fd,
                                         const std::vector<std::string>& environment) {
  if (argv.empty()) return std::unexpected(failure("cannot start a program without a name", EINVAL));
  const std::string& program = argv.front();
  SpawnAttributes attributes;
  if (int e = attributes.reset_signals()) return std::unexpected(failure("cannot prepare " + program, e));
  FileActions actions;
  if (int e = describe_streams(actions, stdout_fd)) return std::unexpected(failure("cannot prepare " + program, e));

  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);

  std::vector<char*> env = environment_with(environment);
  pid_t pid = -1;
  if (int e = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), pointers.data(), env.data())) {
    return std::unexpected(failure("cannot start " + program, e));
  }
  return pid;
}

ExitStatus wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // Someone else reaped the child (SIGCHLD ignored): its outcome is unknown, so not a success.
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::expected<Pipe, SpawnFailure> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(failure("cannot create a pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads until end of file. Output beyond the buffer is still read (and dropped) so that the child
// never blocks on a full pipe and can exit.
bool read_all(int fd, SecretBuffer& buffer) {
  std::array<unsigned char, 512> overflow{};
  bool fits = true;
  for (;;) {
    std::span<unsigned char> target = buffer.spare();
    if (target.empty()) target = overflow;
    const ssize_t n = ::read(fd, target.data(), target.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (target.data() == overflow.data()) {
      fits = false;
    } else {
      buffer.commit(static_cast<std::size_t>(n));
    }
  }
  ::explicit_bzero(overflow.data(), overflow.size());
  return fits;
}

}  // namespace

std::expected<ExitStatus, SpawnFailure> run_program(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& environment) {
  const auto pid = spawn(argv, -1, environment);
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

std::expected<CapturedRun, SpawnFailure> run_program_capturing(const std::vector<std::string>& argv,
                                                               std::size_t limit) {
  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());
  const auto pid = spawn(argv, output->write_end.get(), {});
  if (!pid) return std::unexpected(pid.error());
  output->write_end.reset();  // else the read below never sees end of file

  SecretBuffer buffer(limit);
  const bool fits = read_all(output->read_end.get(), buffer);
  CapturedRun run{.status = wait_for(*pid), .output = std::nullopt};
  if (fits) run.output.emplace(std::move(buffer));
  return run;
}

}  // namespace ivra
