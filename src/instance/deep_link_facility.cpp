/*
 * Registers this program with the desktop as the handler of its configured link schemes, and keeps
 * and announces the link a command line carries. For each scheme, registration finds the
 * executable, works out the desktop-entry contents, writes the file only when plan_desktop_entry
 * asks for it, and then runs update-desktop-database and xdg-mime as child processes, waiting for
 * each. Taking a link parses it, replaces the current links in store_ and publishes the JSON
 * payload to a snapshot of the listeners, all while holding the store's lock. listen_with_current
 * takes that same lock, so subscribing and reading the store cannot interleave with a link being
 * taken. If a listener throws under that lock, store_ is poisoned, and every later read of it is
 * an error.
 */
#include "instance/deep_link_facility.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

#include <glib.h>

#include "instance/desktop_entry.hpp"
#include "instance/glib_handles.hpp"

// Passed to posix_spawnp, so the desktop tools inherit the program's whole environment.
extern char** environ;

namespace ivra {
namespace {

// An unset variable and one set to an empty string both come back as "", so callers cannot tell
// them apart.
std::string non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::expected<std::string, Error> running_executable() {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) return std::unexpected(Error::from_errno(errno, "running executable"));
  // readlink neither NUL-terminates nor reports truncation, so a result that fills the whole
  // buffer may be cut short; it is refused as ENAMETOOLONG rather than used.
  if (static_cast<std::size_t>(length) == buffer.size()) {
    return std::unexpected(Error::from_errno(ENAMETOOLONG, "running executable"));
  }
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// "/opt/app/qor" gives "qor"; a path without a slash comes back whole, and one ending in a slash
// gives an empty name.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The user's data directory as the XDG Base Directory Specification defines it; a relative
// XDG_DATA_HOME is invalid there and must be ignored.
std::expected<std::string, Error> user_data_dir() {
  const std::string xdg = non_empty_env("XDG_DATA_HOME");
  // For example XDG_DATA_HOME="data" is ignored, and the directory becomes $HOME/.local/share.
  if (xdg.starts_with('/')) return xdg;
  const std::string home = non_empty_env("HOME");
  if (home.empty()) return std::unexpected(Error::shell("no home directory to register the link handler in"));
  return home + "/.local/share";
}

// nullopt when the file is missing or unreadable, which plan_desktop_entry handles by writing a
// new file.
std::optional<std::string> read_whole_file(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  glib::CharPtr owner{contents};
  return std::string(contents, length);
}

std::expected<void, Error> write_whole_file(const std::string& path, std::string_view content) {
  // O_TRUNC empties the file before the new bytes arrive, so an interrupted write can leave it
  // blank; plan_desktop_entry rewrites a blank file on the next run.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(Error::from_errno(errno, path));
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    // A write that returns 0 is reported as EIO, so the loop cannot spin forever without progress.
    if (written <= 0) {
      const int err = written < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(Error::from_errno(err, path));
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  // An EINTR from close is not reported, because the bytes were already handed to the kernel.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(Error::from_errno(errno, path));
  return {};
}

// How a desktop tool ended: its wait status, or the errno that kept it from starting.
struct ToolRun {
  // Non-zero means the tool never ran (or could not be waited for), and wait_status is then
  // meaningless.
  int spawn_errno = 0;
  int wait_status = 0;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attributes_);
    // The shell ignores SIGPIPE for itself; the tools must not inherit that, nor a blocked mask
    // of whichever thread registers.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    ::posix_spawnattr_setsigmask(&attributes_, &empty);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// argv is taken by value so the char pointers into its strings stay valid through the spawn;
// argv[0] is both the name searched on PATH and the child's own argv[0].
ToolRun run_tool(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  const SpawnAttributes attributes;
  // The tools' warnings would land among the program's own log lines on standard error.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawn_errno = ::posix_spawnp(&pid, pointers[0], &actions, attributes.get(), pointers.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawn_errno != 0) return {spawn_errno, 0};
  int status = 0;
  // waitpid is retried on EINTR; any other failure is reported in the spawn_errno slot, as if the
  // tool had not started.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {errno, 0};
  }
  return {0, status};
}

// Death by a signal, or any non-zero exit status, counts as failure.
bool succeeded(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

// For example, exit status 2 gives "xdg-mime exited with status 2" with io kind "Other".
Error tool_failed(const std::string& tool, int wait_status) {
  const std::string how = WIFEXITED(wait_status) ? "exited with status " + std::to_string(WEXITSTATUS(wait_status))
                                                 : "ended by signal " + std::to_string(WTERMSIG(wait_status));
  return Error::io("Other", tool + " " + how);
}

// The desktop database is only a cache of MIME associations; systems without the tool read the
// desktop files directly, so its absence is no failure.
std::expected<void, Error> refresh_desktop_database(const std::string& applications_dir) {
  const std::string tool = "update-desktop-database";
  const ToolRun run = run_tool({tool, applications_dir});
  // ENOENT from the spawn means the tool is not installed, which counts as success; any other
  // spawn error is a failure.
  if (run.spawn_errno == ENOENT) return {};
  if (run.spawn_errno != 0) return std::unexpected(Error::from_errno(run.spawn_errno, tool));
  if (!succeeded(run.wait_status)) return std::unexpected(tool_failed(tool, run.wait_status));
  return {};
}

std::expected<void, Error> make_default_handler(const std::string& entry_file_name, const std::string& mime_type) {
  const std::string tool = "xdg-mime";
  const ToolRun run = run_tool({tool, "default", entry_file_name, mime_type});
  // Unlike the database tool, a missing xdg-mime (ENOENT) is a failure, because no default handler
  // gets set.
  if (run.spawn_errno != 0) return std::unexpected(Error::from_errno(run.spawn_errno, tool));
  if (!succeeded(run.wait_status)) return std::unexpected(tool_failed(tool, run.wait_status));
  return {};
}

std::expected<void, Error> write_entry(const std::string& entry_path, const DesktopEntryValues& values) {
  const DesktopEntryPlan plan = plan_desktop_entry(read_whole_file(entry_path), values);
  // Keep covers two cases: the file already holds our values, or it lacks a Desktop Entry group
  // and belongs to someone else.
  if (plan.action == DesktopEntryPlan::Action::Keep) return {};
  return write_whole_file(entry_path, plan.content);
}

// Protocols that are not objects, and scheme entries that are not strings, are skipped silently;
// duplicates are kept.
void collect_schemes(const nlohmann::json& protocol, std::vector<std::string>& out) {
  if (!protocol.is_object()) return;
  const auto schemes = protocol.find("schemes");
  if (schemes == protocol.end() || !schemes->is_array()) return;
  for (const auto& scheme : *schemes) {
    if (scheme.is_string()) out.push_back(scheme.get<std::string>());
  }
}

}  // namespace

std::vector<std::string> configured_schemes(const nlohmann::json& deep_link_section) {
  std::vector<std::string> schemes;
  if (!deep_link_section.is_object()) return schemes;
  const auto desktop = deep_link_section.find("desktop");
  if (desktop == deep_link_section.end()) return schemes;
  // {"desktop":[{"schemes":["a"]},{"schemes":["b",1]}]} gives ["a","b"], and
  // {"desktop":{"schemes":["a"]}} gives ["a"].
  if (desktop->is_array()) {
    for (const auto& protocol : *desktop) collect_schemes(protocol, schemes);
  } else {
    collect_schemes(*desktop, schemes);
  }
  return schemes;
}

DeepLinkFacility::DeepLinkFacility(std::vector<std::string> schemes, std::string product_name,
                                   std::string executable_path, std::string icon_name)
    : schemes_(std::move(schemes)),
      product_name_(std::move(product_name)),
      executable_path_(std::move(executable_path)),
      icon_name_(std::move(icon_name)) {
  if (std::string appimage = non_empty_env("APPIMAGE"); !appimage.empty()) appimage_path_ = std::move(appimage);
}

std::expected<void, Error> DeepLinkFacility::register_all_schemes() {
  for (const auto& scheme : schemes_) {
    // Stops at the first failing scheme; schemes registered before it stay registered.
    if (auto registered = register_scheme(scheme); !registered) return registered;
  }
  return {};
}

std::expected<void, Error> DeepLinkFacility::register_scheme(const std::string& scheme) {
  std::string executable = executable_path_;
  if (executable.empty()) {
    auto found = running_executable();
    if (!found) return std::unexpected(found.error());
    executable = std::move(*found);
  }
  // Every scheme shares one entry file named after the executable, not the AppImage ("/opt/x/qor"
  // gives "qor-handler.desktop"), and each call merges its MIME type into that file's MimeType
  // list.
  const std::string entry_file_name = desktop_entry_file_name(glib::valid_utf8(file_name_of(executable)));
  const DesktopEntryValues values{
      .name = product_name_.empty() ? entry_file_name : product_name_,
      .executable_path = glib::valid_utf8(appimage_path_.value_or(executable)),
      .scheme = scheme,
      .icon = glib::valid_utf8(icon_name_),
  };

  const auto data_dir = user_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  const std::string applications_dir = *data_dir + "/applications";
  // Returns 0 when the directory already exists.
  if (g_mkdir_with_parents(applications_dir.c_str(), 0777) != 0) {
    return std::unexpected(Error::from_errno(errno, applications_dir));
  }

  // The order matters: the database is refreshed after the file exists, and xdg-mime runs last,
  // when the entry can be found.
  if (auto written = write_entry(applications_dir + "/" + entry_file_name, values); !written) return written;
  if (auto refreshed = refresh_desktop_database(applications_dir); !refreshed) return refreshed;
  return make_default_handler(entry_file_name, scheme_mime_type(scheme));
}

void DeepLinkFacility::take_link_from_command_line(const std::vector<std::string>& argv) {
  // Exactly one argument after the program name; a command line with more arguments is ignored
  // entirely.
  if (schemes_.empty() || argv.size() != 2) return;
  auto link = Url::parse(argv[1]);
  // The scheme must match a configured name exactly, as a plain string comparison.
  if (!link || std::find(schemes_.begin(), schemes_.end(), link->scheme()) == schemes_.end()) return;

  const std::string payload = nlohmann::json::array({link->href()}).dump();
  // The new list replaces the old one, so only the latest link is ever kept.
  auto store = store_.lock();
  *store = std::vector<Url>{std::move(*link)};
  // Publishing under the lock keeps the store and the announcements in the same order when two
  // command lines arrive at once.
  publish(payload);
}

void DeepLinkFacility::publish(const std::string& payload) {
  std::vector<std::shared_ptr<const Listener>> listeners;
  {
    const std::lock_guard lock(listeners_mutex_);
    listeners = listeners_;
  }
  for (const auto& listener : listeners) (*listener)(payload);
}

void DeepLinkFacility::listen(Listener listener) {
  const std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::make_shared<const Listener>(std::move(listener)));
}

namespace {

using LinkStore = Guarded<std::optional<std::vector<Url>>>;

std::expected<std::optional<std::vector<Url>>, Error> copy_of_store(LinkStore::Lock& store) {
  // The poisoned flag is never cleared, so after one listener throws, every later read fails.
  if (store.poisoned()) return std::unexpected(Error::other("the current deep-link store is poisoned"));
  return *store;
}

}  // namespace

std::expected<std::optional<std::vector<Url>>, Error> DeepLinkFacility::current_links() {
  auto store = store_.lock();
  return copy_of_store(store);
}

std::expected<std::optional<std::vector<Url>>, Error> DeepLinkFacility::listen_with_current(Listener listener) {
  // The store's lock is taken before subscribing, so a concurrent take_link_from_command_line
  // waits until the copy is made and then publishes to the new listener.
  auto store = store_.lock();
  listen(std::move(listener));
  return copy_of_store(store);
}

}  // namespace ivra
