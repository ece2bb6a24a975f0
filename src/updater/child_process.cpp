#include "updater/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "updater/unique_fd.hpp"

extern char** environ;

namespace ivra {
namespace {

SpawnFailure failure(const std::string& what, int errnum) {
  return {errnum, what + ": " + std::generic_category().message(errnum)};
}

class SpawnAttributes {
 public:
  SpawnAttributes() : error_(::posix_spawnattr_init(&attr_)) {}
  ~SpawnAttributes() {
    if (error_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // The shell ignores SIGPIPE and may block signals in its worker threads; neither is meant for
  // the programs it starts, which expect the usual defaults.
  int reset_signals() {
    if (error_ != 0) return error_;
    sigset_t to_default;
    sigemptyset(&to_default);
    sigaddset(&to_default, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    if (int e = ::posix_spawnattr_setsigdefault(&attr_, &to_default)) return e;
    if (int e = ::posix_spawnattr_setsigmask(&attr_, &none)) return e;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int error_;
};

class FileActions {
 public:
  FileActions() : error_(::posix_spawn_file_actions_init(&actions_)) {}
  ~FileActions() {
    if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  int status() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
};

// Where the child's standard input and output come from; -1 leaves a stream inherited.
struct ChildStreams {
  bool stdin_from_dev_null = true;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

int describe_streams(FileActions& actions, const ChildStreams& streams) {
  if (int e = actions.status()) return e;
  if (streams.stdin_fd >= 0) {
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), streams.stdin_fd, STDIN_FILENO)) return e;
  } else if (streams.stdin_from_dev_null) {
    if (int e = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return e;
  }
  if (streams.stdout_fd >= 0) {
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), streams.stdout_fd, STDOUT_FILENO)) return e;
  }
  // Descriptors that other threads opened without O_CLOEXEC must not leak into a root process.
  return ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
}

std::expected<pid_t, SpawnFailure> spawn(const std::vector<std::string>& argv, const ChildStreams& streams) {
  if (argv.empty()) return std::unexpected(failure("cannot start a program without a name", EINVAL));
  const std::string& program = argv.front();
  SpawnAttributes attributes;
  if (int e = attributes.reset_signals()) return std::unexpected(failure("cannot prepare " + program, e));
  FileActions actions;
  if (int e = describe_streams(actions, streams)) return std::unexpected(failure("cannot prepare " + program, e));

  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);

  pid_t pid = -1;
  if (int e = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), pointers.data(), environ)) {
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

// Writing to a child that has already exited raises SIGPIPE in the writing thread. The process
// may not ignore it (a test, a library user), so it is blocked around the write and a signal
// that the write raised is taken off the thread's pending set before the mask is restored.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
    sigset_t pending;
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlocked() {
    if (!was_pending_) {
      sigset_t pending;
      ::sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{};
        ::sigtimedwait(&sigpipe_, nullptr, &no_wait);
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

int write_to_child(int fd, std::span<const unsigned char> bytes) {
  SigpipeBlocked guard;
  return write_all(fd, bytes);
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

std::expected<ExitStatus, SpawnFailure> run_program(const std::vector<std::string>& argv, ChildInput input) {
  const auto pid = spawn(argv, {.stdin_from_dev_null = input == ChildInput::DevNull});
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

std::expected<CapturedRun, SpawnFailure> run_program_capturing(const std::vector<std::string>& argv,
                                                               std::size_t limit) {
  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());
  const auto pid = spawn(argv, {.stdout_fd = output->write_end.get()});
  if (!pid) return std::unexpected(pid.error());
  output->write_end.reset();  // else the read below never sees end of file

  SecretBuffer buffer(limit);
  const bool fits = read_all(output->read_end.get(), buffer);
  CapturedRun run{.status = wait_for(*pid), .output = std::nullopt};
  if (fits) run.output.emplace(std::move(buffer));
  return run;
}

std::expected<ExitStatus, SpawnFailure> run_program_with_input(const std::vector<std::string>& argv,
                                                               std::span<const unsigned char> input) {
  auto channel = make_pipe();
  if (!channel) return std::unexpected(channel.error());
  const auto pid = spawn(argv, {.stdin_fd = channel->read_end.get()});
  if (!pid) return std::unexpected(pid.error());
  channel->read_end.reset();

  const int write_error = write_to_child(channel->write_end.get(), input);
  channel->write_end.reset();
  const ExitStatus status = wait_for(*pid);
  if (write_error != 0) return std::unexpected(failure("cannot write to " + argv.front(), write_error));
  return status;
}

}  // namespace ivra
