#include "shell/sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/log.hpp"


namespace ivra::shell {
namespace {

// Runs bubblewrap with the namespaces WebKit asks it for, around a program that does nothing: if
// this fails, so would every web process.
bool bwrap_can_make_namespaces() {
  const char* argv[] = {BWRAP_PATH, "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net",
                        "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--", "/usr/bin/true", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The shell ignores SIGPIPE for itself; the child gets the default back, and no blocked mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // No environment: neither program needs one, and the trial may run on a thread of its own while
  // another changes the process's environment.
  char* const no_environment[] = {nullptr};
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, BWRAP_PATH, &actions, &attributes, const_cast<char* const*>(argv), no_environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// WebKit's own switch, read on the calling thread.
std::optional<std::string_view> environment_reason() {
  if (const char* off = g_getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"); off != nullptr && *off != '\0') {
    return "disabled_by_environment";
  }
  return std::nullopt;
}

// What the machine allows; safe on any thread.
std::optional<std::string_view> machine_reason() {
  if (::access(BWRAP_PATH, X_OK) != 0) return "no_bwrap";
  if (::access(DBUS_PROXY_PATH, X_OK) != 0) return "no_dbus_proxy";
  if (!bwrap_can_make_namespaces()) return "bwrap_failed";
  return std::nullopt;
}

// The check started early, with the process that started it. A copy of this process made by
// fork() has no thread behind the copied future: waiting on it, or destroying it, would never
// return, so the copy gets a check of its own and leaves the inherited one alone. Never destroyed,
// so that no exit waits on the thread either. Main thread only.
struct EarlyCheck {
  pid_t owner = 0;
  std::future<std::optional<std::string_view>> answer;
};

EarlyCheck& early_check() {
  static auto* check = new EarlyCheck;
  static auto* inherited = new std::vector<EarlyCheck*>;
  if (check->owner != 0 && check->owner != ::getpid()) {
    inherited->push_back(check);
    check = new EarlyCheck;
  }
  return *check;
}

}  // namespace

void start_sandbox_check() {
  // Once per process: the web context, and with it the sandbox's setting, is made only once.
  EarlyCheck& early = early_check();
  if (early.owner == ::getpid() || environment_reason()) return;
  early.owner = ::getpid();
  try {
    early.answer = std::async(std::launch::async, machine_reason);
  } catch (const std::system_error&) {
    // No thread to spare: the first window runs the check itself.
  }
}

void enable_web_process_sandbox(WebKitWebContext* context) {
  EarlyCheck& early = early_check();
  auto reason = environment_reason();
  if (!reason) {
    const bool ours = early.owner == ::getpid() && early.answer.valid();
    reason = ours ? early.answer.get() : machine_reason();
  }
  if (reason) {
    log_line("boot", "sandbox off reason=" + std::string(*reason));
    return;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
}

}  // namespace ivra::shell
