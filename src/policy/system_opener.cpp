#include "policy/system_opener.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace ivra {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The desktop's opener programs, most general first. Those that take "--" can be given a target
// that begins with "-"; the others would read it as an option.
struct Launcher {
  std::string_view program;
  std::string_view leading_argument;  // empty: none
};
constexpr std::array<Launcher, 6> LINUX_LAUNCHERS = {{
    {"xdg-open", ""},
    {"gio", "open"},
    {"gnome-open", ""},
    {"kde-open6", "--"},
    {"kde-open5", "--"},
    {"kde-open", "--"},
}};

constexpr std::chrono::milliseconds PROBE_INTERVAL{10};
constexpr std::size_t WAITER_STACK_SIZE = 64 * 1024;
constexpr std::string_view WAITER_THREAD_NAME = "open-launcher-wait";

constexpr std::string_view WINDOWS_TARGET_VARIABLE = "IVRA_QOR_OPEN_TARGET";
// Runs on the Windows side. The target arrives through the environment, never through the script
// text, so no character of it is ever parsed as PowerShell. The script holds no double quote,
// which the interop layer would have to escape when it builds the Windows command line.
constexpr std::string_view WINDOWS_OPEN_SCRIPT =
    "$ErrorActionPreference = 'Stop'; "
    "$target = $env:IVRA_QOR_OPEN_TARGET; "
    "if (Test-Path -LiteralPath $target) { Invoke-Item -LiteralPath $target } "
    "else { Start-Process -FilePath $target }";

struct Command {
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> environment;  // empty: the shell's own
};

// ---- Windows Subsystem for Linux -------------------------------------------------------------

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Both kernel generations of the subsystem say so in their release text: "4.4.0-19041-Microsoft"
// and "5.15.90.1-microsoft-standard-WSL2".
bool is_wsl_kernel_release(std::string_view release) {
  const std::string lower = lowercase(release);
  return lower.contains("microsoft") || lower.contains("wsl");
}

std::string read_kernel_release() {
  std::ifstream in("/proc/sys/kernel/osrelease");
  std::string release;
  std::getline(in, release);
  return release;
}

bool environment_block_has_container(const std::string& block) {
  std::size_t start = 0;
  while (start < block.size()) {
    const std::size_t end = std::min(block.find('\0', start), block.size());
    if (std::string_view(block).substr(start, end - start).starts_with("container=")) return true;
    start = end + 1;
  }
  return false;
}

// A container on a WSL kernel (Docker Desktop's engine, for one) shares the kernel's release
// text but has no interop with Windows, so powershell.exe must not be tried there. The engines
// leave marker files (Docker, Podman, systemd's record for nspawn and others); LXC, nspawn and
// Podman also put "container=" into the environment of the container's first process. That
// environment is readable only by its owner or root, so an unreadable one proves nothing.
bool detect_container() {
  for (const char* marker : {"/.dockerenv", "/run/.containerenv", "/run/systemd/container"}) {
    if (::access(marker, F_OK) == 0) return true;
  }
  std::ifstream in("/proc/1/environ", std::ios::binary);
  const std::string block{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return environment_block_has_container(block);
}

bool runs_under_wsl(const OpenerOptions& options) {
  static const std::string kernel_release = read_kernel_release();
  static const bool in_container = detect_container();
  const std::string_view release = options.kernel_release ? *options.kernel_release : kernel_release;
  return is_wsl_kernel_release(release) && !options.in_container.value_or(in_container);
}

std::string with_backslashes(std::string_view path) {
  std::string out(path);
  std::ranges::replace(out, '/', '\\');
  return out;
}

// The drive of a path that lies on a Windows drive under the subsystem's default mount root
// ("/mnt/c", "/mnt/c/Users"), as an upper-case letter.
std::optional<char> mounted_drive(std::string_view path) {
  constexpr std::string_view mount_root = "/mnt/";
  if (!path.starts_with(mount_root)) return std::nullopt;
  const std::string_view rest = path.substr(mount_root.size());
  if (rest.empty() || !std::isalpha(static_cast<unsigned char>(rest[0]))) return std::nullopt;
  if (rest.size() > 1 && rest[1] != '/') return std::nullopt;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
}

// The Windows side cannot see Linux paths: a path on a mounted drive becomes that drive's own
// path, anything else the distribution's network share. Addresses (and relative names, which
// carry no directory to translate) go unchanged.
std::string windows_form(const std::string& target) {
  if (!target.starts_with('/')) return target;
  if (const auto drive = mounted_drive(target)) {
    const std::string_view below_drive = std::string_view(target).substr(std::string_view("/mnt/c").size());
    return std::string{*drive, ':'} + (below_drive.empty() ? "\\" : with_backslashes(below_drive));
  }
  const char* distribution = std::getenv("WSL_DISTRO_NAME");
  if (distribution == nullptr || *distribution == '\0') return target;
  return "\\\\wsl.localhost\\" + std::string(distribution) + with_backslashes(target);
}

// The shell's environment with the target added, and its variable's name appended to WSLENV so
// that the interop layer copies it to the Windows process.
std::vector<std::string> windows_environment(const std::string& windows_target) {
  const std::string target_prefix = std::string(WINDOWS_TARGET_VARIABLE) + "=";
  std::vector<std::string> environment;
  std::string wslenv;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("WSLENV=")) {
      wslenv = text.substr(std::string_view("WSLENV=").size());
    } else if (!text.starts_with(target_prefix)) {
      environment.emplace_back(text);
    }
  }
  if (!wslenv.empty() && !wslenv.ends_with(':')) wslenv += ':';
  wslenv += WINDOWS_TARGET_VARIABLE;
  environment.push_back("WSLENV=" + wslenv);
  environment.push_back(target_prefix + windows_target);
  return environment;
}

// ---- The command sequence --------------------------------------------------------------------

std::vector<Command> launch_commands(const std::string& target, bool under_wsl) {
  std::vector<Command> commands;
  if (under_wsl) {
    commands.push_back(
        {{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", std::string(WINDOWS_OPEN_SCRIPT)},
         windows_environment(windows_form(target))});
  }
  // Addresses never begin with "-", but a file name may.
  const std::string dashed_safe = target.starts_with('-') ? "./" + target : target;
  for (const Launcher& launcher : LINUX_LAUNCHERS) {
    Command command;
    command.argv.emplace_back(launcher.program);
    if (!launcher.leading_argument.empty()) command.argv.emplace_back(launcher.leading_argument);
    command.argv.push_back(launcher.leading_argument == "--" ? target : dashed_safe);
    commands.push_back(std::move(command));
  }
  return commands;
}

std::string command_line(const Command& command) {
  std::string line;
  for (const std::string& argument : command.argv) {
    if (!line.empty()) line += ' ';
    line += argument;
  }
  return line;
}

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// ---- Waiter thread ---------------------------------------------------------------------------

// The launching thread's one word to a waiter once the probe is over: reap this child, or (no
// child) end at once.
class WaiterChannel {
 public:
  void tell(std::optional<pid_t> child) {
    {
      std::lock_guard lock(mutex_);
      told_ = true;
      child_ = child;
    }
    told_changed_.notify_one();
  }

  std::optional<pid_t> await() {
    std::unique_lock lock(mutex_);
    told_changed_.wait(lock, [this] { return told_; });
    return child_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable told_changed_;
  bool told_ = false;
  std::optional<pid_t> child_;
};

void name_this_thread(std::string_view name) {
  // Linux keeps 15 bytes of a thread name; a longer one is cut rather than refused.
  std::array<char, 16> buffer{};
  const std::size_t length = std::min(name.size(), buffer.size() - 1);
  std::copy_n(name.data(), length, buffer.data());
  ::pthread_setname_np(::pthread_self(), buffer.data());
}

void reap(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

void* waiter_main(void* raw_channel) noexcept {
  using Channel = std::shared_ptr<WaiterChannel>;
  const std::unique_ptr<Channel> channel(static_cast<Channel*>(raw_channel));
  name_this_thread(WAITER_THREAD_NAME);
  try {
    if (const auto child = (*channel)->await()) reap(*child);
  } catch (...) {
    // Nothing may leave a thread's start routine; a waiter that cannot wait leaves a zombie at worst.
  }
  return nullptr;
}

class ThreadAttributes {
 public:
  ThreadAttributes() : error_(::pthread_attr_init(&attributes_)) {}
  ~ThreadAttributes() {
    if (error_ == 0) ::pthread_attr_destroy(&attributes_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  int init_error() const { return error_; }
  pthread_attr_t* get() { return &attributes_; }

 private:
  pthread_attr_t attributes_{};
  int error_;
};

// A detached waiter thread that has been started and waits to be told. Destroying the handle
// without handing a child over tells the thread to end.
class Waiter {
 public:
  static std::expected<Waiter, Error> start() {
    ThreadAttributes attributes;
    int error = attributes.init_error();
    if (error == 0) error = ::pthread_attr_setstacksize(attributes.get(), WAITER_STACK_SIZE);
    // Detached: nobody joins a waiter, whose child (the user's browser) may well outlive the
    // shell; the process must be able to end while one still waits.
    if (error == 0) error = ::pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
    if (error != 0) return std::unexpected(Error::from_errno(error, "waiter thread attributes"));
    auto channel = std::make_shared<WaiterChannel>();
    auto thread_channel = std::make_unique<std::shared_ptr<WaiterChannel>>(channel);
    pthread_t thread{};
    error = ::pthread_create(&thread, attributes.get(), waiter_main, thread_channel.get());
    if (error != 0) return std::unexpected(Error::from_errno(error, WAITER_THREAD_NAME));
    thread_channel.release();  // owned by the thread from here on
    return Waiter(std::move(channel));
  }

  Waiter(Waiter&&) = default;
  Waiter& operator=(Waiter&&) = delete;
  ~Waiter() {
    if (channel_) channel_->tell(std::nullopt);
  }

  void hand_over(pid_t child) {
    channel_->tell(child);
    channel_.reset();
  }

 private:
  explicit Waiter(std::shared_ptr<WaiterChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<WaiterChannel> channel_;
};

// ---- Spawning --------------------------------------------------------------------------------

class SpawnFileActions {
 public:
  SpawnFileActions() : error_(::posix_spawn_file_actions_init(&actions_)) {}
  ~SpawnFileActions() {
    if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  int init_error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int error_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() : error_(::posix_spawnattr_init(&attributes_)) {}
  ~SpawnAttributes() {
    if (error_ == 0) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  int init_error() const { return error_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  int error_;
};

// A launcher must neither read the shell's terminal nor write into its log, and descriptors the
// shell forgot to mark close-on-exec (its bus connection, a download's pipe) must not live on in
// a browser that may run for hours.
int detach_streams(SpawnFileActions& actions) {
  int error = actions.init_error();
  if (error == 0) error = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (error == 0) error = ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  return error;
}

// The shell ignores SIGPIPE and its threads may block signals; a launcher starts with neither.
// Its own session keeps it out of the shell's terminal and job control, so closing the terminal
// that started the shell does not take the user's browser with it.
int detach_process(SpawnAttributes& attributes) {
  int error = attributes.init_error();
  sigset_t none;
  sigset_t sigpipe;
  ::sigemptyset(&none);
  ::sigemptyset(&sigpipe);
  ::sigaddset(&sigpipe, SIGPIPE);
  if (error == 0) error = ::posix_spawnattr_setsigmask(attributes.get(), &none);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(attributes.get(), &sigpipe);
  if (error == 0) {
    error = ::posix_spawnattr_setflags(attributes.get(),
                                       POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  return error;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::expected<pid_t, Error> spawn_detached(Command command) {
  SpawnFileActions actions;
  SpawnAttributes attributes;
  int error = detach_streams(actions);
  if (error == 0) error = detach_process(attributes);
  if (error != 0) return std::unexpected(Error::from_errno(error, "spawn setup"));
  const std::vector<char*> argv = c_strings(command.argv);
  std::vector<char*> envp;
  if (command.environment) envp = c_strings(*command.environment);
  pid_t child = -1;
  error = ::posix_spawnp(&child, argv[0], actions.get(), attributes.get(), argv.data(),
                         command.environment ? envp.data() : environ);
  if (error != 0) return std::unexpected(Error::from_errno(error, command.argv[0]));
  return child;
}

// ---- Probe -----------------------------------------------------------------------------------

// The child's wait status when it ended within the probe; nothing when it is still running.
std::expected<std::optional<int>, Error> probe_child(pid_t child, std::chrono::milliseconds probe,
                                                     SteadyClock::time_point started) {
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) return status;
    if (ended < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return std::unexpected(Error::from_errno(error, "waitpid"));
    }
    const auto elapsed = SteadyClock::now() - started;
    if (elapsed >= probe) return std::nullopt;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(PROBE_INTERVAL, probe - elapsed));
  }
}

struct CandidateFailure {
  Error error;
  bool ends_open;  // the failure is not the candidate's own: trying the next one cannot help
};

std::expected<void, CandidateFailure> run_candidate(const Command& command, std::chrono::milliseconds probe) {
  // The waiter exists before the child does, so that a child is never started without someone
  // to reap it.
  auto waiter = Waiter::start();
  if (!waiter) return std::unexpected(CandidateFailure{std::move(waiter.error()), false});
  const auto child = spawn_detached(command);
  if (!child) return std::unexpected(CandidateFailure{child.error(), false});
  const auto started = SteadyClock::now();
  const auto ended = probe_child(*child, probe, started);
  if (!ended) return std::unexpected(CandidateFailure{ended.error(), true});
  if (!ended->has_value()) {
    // Still running: a browser that stays in the foreground, or an opener that waits for its
    // handler. Either way it has taken the target.
    waiter->hand_over(*child);
    return {};
  }
  const int status = **ended;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(CandidateFailure{
      Error::io("Other", "Launcher " + command_line(command) + " failed with " + wait_status_text(status)),
      false});
}

}  // namespace

std::expected<void, Error> system_open(const std::string& target) { return system_open(target, OpenerOptions{}); }

std::expected<void, Error> system_open(const std::string& target, const OpenerOptions& options) {
  std::optional<Error> last_error;
  for (const Command& command : launch_commands(target, runs_under_wsl(options))) {
    auto launched = run_candidate(command, options.probe);
    if (launched) return {};
    if (launched.error().ends_open) return std::unexpected(std::move(launched.error().error));
    last_error = std::move(launched.error().error);
  }
  return std::unexpected(std::move(*last_error));
}

}  // namespace ivra
