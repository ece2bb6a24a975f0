/*
 * Starts test children in two ways: a program through posix_spawnp with its standard output and
 * error on close-on-exec pipes, or a fork that runs a function and reports through one pipe. A
 * ChildProcess owns the child's pid and the read ends of its pipes. wait() drains those pipes with
 * poll until each closes, then reaps the child and clears the pid. The destructor kills and reaps
 * any child still held. Forked bodies use write_report to send their results and
 * enter_own_mount_namespace to isolate their mounts.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace ivra::test {
namespace {

// Both ends are close-on-exec, so a spawned child keeps only the descriptors that dup2 places on
// its standard streams, because dup2 clears that flag on the copy.
std::array<int, 2> cloexec_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return fds;
}

// A file in memory holding `text`, read from its start: a child's standard input that never blocks
// the writer, however much the child leaves unread.
int input_file(const std::string& text) {
  const int fd = ::memfd_create("child-input", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  write_report(fd, text);
  // After the write, the offset must equal the text's length, or write_report stopped short.
  // Rewinding to zero lets the child read from the start; for "abc" the offset is 3 before the
  // rewind.
  if (::lseek(fd, 0, SEEK_CUR) != static_cast<off_t>(text.size()) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot write a child's standard input");
  }
  return fd;
}

// The name is everything before the first '='. With no '=', find gives npos and the whole entry
// counts as the name.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with `env` laid over it: a name set there appears once, with its new value.
std::vector<std::string> child_environment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string kept(*entry);
    bool replaced = false;
    // Each inherited entry is checked against every override. With env {"HOME=/tmp"}, the
    // inherited HOME entry is dropped while PATH is kept.
    for (const auto& set : env) replaced = replaced || name_of(set) == name_of(kept);
    if (!replaced) out.push_back(kept);
  }
  // Overrides go after the kept entries, in the order given.
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

// The pointers point into `strings`, which must outlive them and not be resized. The trailing
// nullptr ends the array, as spawn calls require.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& text : strings) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 const std::string& cwd, const std::optional<std::string>& input) {
  // A memory file is made only when there is input; -1 means the child inherits this process's
  // standard input.
  const int in = input ? input_file(*input) : -1;
  const auto out = cloexec_pipe();
  const auto err = cloexec_pipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // Copies give writable storage for the char* arrays and keep the strings alive until
  // posix_spawnp returns.
  std::vector<std::string> arg_storage = argv;
  std::vector<std::string> env_storage = child_environment(env);
  const auto args = pointers_to(arg_storage);
  const auto envp = pointers_to(env_storage);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno; any nonzero value means no
  // child was started.
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copies of the child's ends, so each pipe reports end of file once the
  // child's own copies close.
  if (in >= 0) ::close(in);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv.front());
  }
  return ChildProcess(pid, out[0], err[0]);
}

ChildProcess ChildProcess::fork(const std::function<void(int report_fd)>& body) {
  const auto report = cloexec_pipe();
  const pid_t pid = ::fork();
  // In the child, only the write end stays open; when body returns, _exit ends the process without
  // running the parent's destructors or atexit handlers.
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(report[0]);
    body(report[1]);
    ::_exit(99);
  }
  ::close(report[1]);
  // err is -1, so wait polls only the report pipe.
  return ChildProcess(pid, report[0], -1);
}

// The moved-from object is left with -1 everywhere, so its destructor neither closes nor kills
// anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

// Closes any read ends still open. For a child not yet reaped, it sends SIGKILL and reaps it,
// retrying waitpid only when a signal interrupts the call.
ChildProcess::~ChildProcess() {
  for (const int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

ChildResult ChildProcess::wait(const std::function<void(const std::string& out)>& on_out) {
  if (pid_ <= 0) throw std::logic_error("the child was already waited for");
  ChildResult result;
  // Each index pairs a pollfd with its owning member and its sink: 0 is standard output into
  // result.out, 1 is standard error into result.err. A forked child's err_fd_ is -1, so only index
  // 0 is ever polled.
  std::array<pollfd, 2> fds{{{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}}};
  const std::array<int*, 2> owners{&out_fd_, &err_fd_};
  const std::array<std::string*, 2> sinks{&result.out, &result.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // poll skips the negative descriptors.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // A read of zero is end of file. Any failure other than EINTR also ends that stream. The
      // descriptor is set to -1 both in the poll array and in the member, so the destructor does
      // not close it a second time.
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        if (i == 0 && on_out) on_out(result.out);
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = *owners[i] = -1;
      }
    }
  }
  // The child is reaped only after both streams close; waitpid is retried only on EINTR.
  while (::waitpid(pid_, &result.status, 0) < 0 && errno == EINTR) {
  }
  // Clearing the pid stops the destructor from killing the child, and makes a second wait throw.
  pid_ = -1;
  // A child ended by a signal, SIGKILL for instance, is not WIFEXITED, so its exit_code is -1.
  result.exit_code = WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
  return result;
}

// Loops over partial writes and retries on EINTR. It returns silently on any other failure or on a
// write of zero bytes.
void write_report(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  // The stream is checked after close, so a failure that shows up only when the buffer reaches the
  // proc file is reported too.
  return static_cast<bool>(out);
}

}  // namespace

std::optional<std::string> enter_own_mount_namespace() {
  // Without the right to make a mount namespace, a user namespace in which this user is root
  // brings it, as unprivileged users get on these systems.
  if (::unshare(CLONE_NEWNS) != 0) {
    // The uid and gid are read before the unshare, because inside the new user namespace they
    // appear unmapped until the maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "error: no user and mount namespace";
    // setgroups must be denied before an unprivileged process may write gid_map. Each map line
    // maps id 0 inside to this one id outside, with a count of 1.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "error: cannot map this user into the namespace";
    }
  }
  // Making every mount private, recursively, stops mounts made later in this namespace from
  // propagating to the parent's, and the parent's from arriving here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "error: mounts not private";
  return std::nullopt;
}

}  // namespace ivra::test
