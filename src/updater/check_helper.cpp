#include "updater/check_helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/spawn_parts.hpp"
#include "updater/unique_fd.hpp"

extern char** environ;

namespace ivra {
namespace {

constexpr std::string_view PARENT_VARIABLE = "IVRA_QOR_UPDATE_CHECK_PARENT";
constexpr std::string_view HELPER_ARGUMENT = "--update-check-helper";
constexpr int ANSWER_FD = 3;
// An answer carries at most one manifest's worth of text (1 MiB) and a few fields; a request a
// few endpoints and a key.
constexpr std::size_t MAX_ANSWER = 8 * 1024 * 1024;
constexpr std::size_t MAX_REQUEST = 1024 * 1024;

UpdateError helper_failure(std::string what) {
  return UpdateError{UpdateErrorKind::Http, "the update check's helper " + std::move(what)};
}

// Reads until end of file, or one byte past `limit` (the caller then knows it was too much).
std::string read_bounded(int fd, std::size_t limit) {
  std::string data;
  std::array<char, 64 * 1024> buffer{};
  while (data.size() <= limit) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return data;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  std::array<int, 2> ends{};
  // Close-on-exec: a program another thread starts meanwhile must not hold an end open, or the
  // helper's end of file would never arrive.
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// This process's environment with the helper's variable on top: proxies, SSL_CERT_FILE and the
// desktop's settings reach the check as they would have in this process.
std::vector<std::string> helper_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(PARENT_VARIABLE) && text.size() > PARENT_VARIABLE.size() &&
        text[PARENT_VARIABLE.size()] == '=') {
      continue;
    }
    entries.emplace_back(text);
  }
  entries.push_back(std::string(PARENT_VARIABLE) + "=" + std::to_string(::getpid()));
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// What `ps` shows: the executable's own path rather than the link it is started through.
std::string helper_name(const std::string& program) {
  std::array<char, 4096> path{};
  const ssize_t length = ::readlink(program.c_str(), path.data(), path.size() - 1);
  return length > 0 ? std::string(path.data(), static_cast<std::size_t>(length)) : program;
}

struct SpawnedHelper {
  pid_t pid = 0;
  UniqueFd request;  // the helper's standard input
  UniqueFd answer;   // the helper's descriptor 3
};

std::expected<SpawnedHelper, UpdateError> spawn_helper(const std::string& program) {
  auto request = make_pipe();
  auto answer = make_pipe();
  if (!request || !answer) return std::unexpected(helper_failure("cannot get a pipe"));

  std::vector<std::string> argv_texts{helper_name(program), std::string(HELPER_ARGUMENT)};
  std::vector<std::string> env_texts = helper_environment();
  auto argv = pointers_to(argv_texts);
  auto envp = pointers_to(env_texts);

  FileActions actions;
  SpawnAttributes attributes;
  int prepared = actions.status();
  if (prepared == 0) prepared = posix_spawn_file_actions_adddup2(actions.get(), request->read.get(), STDIN_FILENO);
  if (prepared == 0) prepared = posix_spawn_file_actions_adddup2(actions.get(), answer->write.get(), ANSWER_FD);
  // Nothing a library prints on standard output may reach a launcher that reads this program's.
  if (prepared == 0) prepared = posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (prepared == 0) prepared = posix_spawn_file_actions_addclosefrom_np(actions.get(), ANSWER_FD + 1);
  if (prepared == 0) prepared = attributes.reset_signals();
  if (prepared != 0) return std::unexpected(helper_failure(std::string("cannot prepare: ") + std::strerror(prepared)));
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  if (spawned != 0) return std::unexpected(helper_failure(std::string("cannot start: ") + std::strerror(spawned)));
  return SpawnedHelper{pid, std::move(request->write), std::move(answer->read)};
}

// How the helper ended; only a clean exit with a whole answer counts.
std::string ending_of(int status) {
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with status " + std::to_string(WEXITSTATUS(status));
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// The parent's pid as the variable names it; the helper only serves the process that started it.
bool started_by_named_parent(const char* value) {
  pid_t named = 0;
  const std::string_view text(value);
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), named);
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && named > 1 && named == ::getppid();
}

bool answer_fd_is_a_pipe() {
  struct stat info{};
  return ::fstat(ANSWER_FD, &info) == 0 && S_ISFIFO(info.st_mode);
}

[[noreturn]] void serve_as_helper() {
  const std::string request = read_bounded(STDIN_FILENO, MAX_REQUEST);
  FetchOutcome outcome = std::unexpected(helper_failure("was given no usable request"));
  if (request.size() <= MAX_REQUEST) {
    if (auto updater = decode_updater(request)) outcome = fetch_release(*updater);
  }
  const std::string answer = encode_fetch_outcome(outcome);
  const int written = write_all(ANSWER_FD, bytes_of(answer));
  // No clean-up of the libraries: the process is done, and its parent reads the answer only.
  ::_exit(written == 0 ? 0 : 1);
}

}  // namespace

FetchOutcome fetch_release_in_helper(const Updater& updater) {
  return fetch_release_in_helper(updater, "/proc/self/exe");
}

FetchOutcome fetch_release_in_helper(const Updater& updater, const std::string& program) {
  auto helper = spawn_helper(program);
  if (!helper) return std::unexpected(helper.error());
  // A helper that died before reading makes this fail with EPIPE; its end tells why below.
  (void)write_all(helper->request.get(), bytes_of(encode_updater(updater)));
  helper->request.reset();
  const std::string answer = read_bounded(helper->answer.get(), MAX_ANSWER);
  const bool too_much = answer.size() > MAX_ANSWER;
  if (too_much) ::kill(helper->pid, SIGKILL);
  helper->answer.reset();
  const int status = wait_for(helper->pid);
  if (too_much) return std::unexpected(helper_failure("answered more than " + std::to_string(MAX_ANSWER) + " bytes"));
  if (status < 0) return std::unexpected(helper_failure("could not be waited for"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(helper_failure(ending_of(status)));
  auto outcome = decode_fetch_outcome(answer);
  if (!outcome) return std::unexpected(helper_failure(outcome.error()));
  return std::move(*outcome);
}

void run_update_check_helper_if_selected() {
  const char* parent = std::getenv(std::string(PARENT_VARIABLE).c_str());
  if (parent == nullptr) return;
  const auto args = own_command_line();
  const bool asked = args.size() == 2 && args[1] == HELPER_ARGUMENT;
  if (!asked) {
    // A stray variable selects nothing, and goes no further than this process.
    ::unsetenv(std::string(PARENT_VARIABLE).c_str());
    return;
  }
  // Ends with the process that started it, whenever that ends. The parent is looked at after
  // this is set: one that ended just before has made this process an orphan already.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!started_by_named_parent(parent) || !answer_fd_is_a_pipe()) ::_exit(2);
  ::unsetenv(std::string(PARENT_VARIABLE).c_str());
  // Started through /proc/self/exe, the process would be called "exe".
  ::prctl(PR_SET_NAME, "ivra-qor-check");
  serve_as_helper();
}

}  // namespace ivra
