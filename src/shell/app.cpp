#include "shell/app.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <spawn.h>
#include <system_error>
#include <utility>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include "base/log.hpp"
#include "shell/activation.hpp"
#include "shell/app_core.hpp"
#include "shell/menu_bar.hpp"
#include "shell/sandbox.hpp"
#include "shell/window.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

extern char** environ;

namespace ivra::shell {
namespace {

struct PostedJob {
  std::function<void()> fn;
};

// GLib hands the job to the main thread under its own lock, which ThreadSanitizer cannot see (GLib
// is not built with it). Saying so here keeps the hand-over itself quiet while a race inside the
// job's work is still reported.
void handed_over(PostedJob* job) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(job);
#else
  (void)job;
#endif
}

void taken_over(PostedJob* job) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(job);
#else
  (void)job;
#endif
}

gboolean run_posted_job(gpointer data) {
  auto* job = static_cast<PostedJob*>(data);
  taken_over(job);
  try {
    job->fn();
  } catch (...) {
    // A posted job must never unwind into GLib; its owner reports its own failures.
  }
  return G_SOURCE_REMOVE;
}

void free_posted_job(gpointer data) {
  auto* job = static_cast<PostedJob*>(data);
  // Also reached without a run, when the source is destroyed before the loop dispatches it.
  taken_over(job);
  delete job;
}

// An idle source on the default context, never g_main_context_invoke: when the loop is not
// running, invoke would run the function right here, on the caller's thread.
void attach_job(std::function<void()> fn, gint priority) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  auto* job = new PostedJob{std::move(fn)};
  g_source_set_callback(source, run_posted_job, job, free_posted_job);
  handed_over(job);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::vector<std::string> read_own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

std::string read_own_executable() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

struct StartupIdentity {
  std::string executable;
  std::vector<std::string> command_line;
  std::vector<std::string> arguments;
  std::string activation_token;
};

// Captured on first use, which start-up makes early: $APPIMAGE may be changed later by nobody,
// but the running executable's path can change when an update replaces the file.
const StartupIdentity& startup_identity() {
  static const StartupIdentity identity = [] {
    StartupIdentity id;
    const char* appimage = std::getenv("APPIMAGE");
    id.executable = (appimage != nullptr && *appimage != '\0') ? appimage : read_own_executable();
    id.command_line = read_own_command_line();
    auto args = id.command_line;
    if (!args.empty()) args.erase(args.begin());
    id.arguments = std::move(args);
    id.activation_token = activation_token_from(std::getenv("XDG_ACTIVATION_TOKEN"), std::getenv("DESKTOP_STARTUP_ID"));
    // The token is for this process's own window: the browser or a restarted copy started from
    // here must not take the focus with it. Start-up captures this before any thread runs.
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    ::unsetenv("DESKTOP_STARTUP_ID");
    return id;
  }();
  return identity;
}

std::expected<void, Error> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // The new program starts clean: no descriptor of this one (libraries' random sources, the
  // display, the bus) leaks into it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(Error::from_errno(rc, "cannot start " + program));
  return {};
}

}  // namespace

// --- AppCore ---------------------------------------------------------------------------------

AppCore::AppCore(AppConfig cfg, MenuEventHandler handler, SetupHook setup_hook)
    : config(std::move(cfg)),
      main_thread(std::this_thread::get_id()),
      menu_handler(std::move(handler)),
      setup(std::move(setup_hook)) {}

bool AppCore::post(std::function<void()> fn) {
  {
    std::lock_guard lock(dispatch_mutex_);
    if (loop_ended_) return false;
  }
  attach_job(std::move(fn), G_PRIORITY_DEFAULT);
  return true;
}

std::expected<void, Error> AppCore::run_on_main(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == main_thread) {
    fn();
    return {};
  }
  struct Call {
    bool running = false;
    bool done = false;
    bool abandoned = false;
  };
  auto call = std::make_shared<Call>();
  const auto* target = &fn;
  const bool posted = post([this, call, target] {
    {
      std::lock_guard lock(dispatch_mutex_);
      if (call->abandoned) return;  // the waiter is gone; `target` may be too
      call->running = true;
    }
    try {
      (*target)();
    } catch (...) {
    }
    {
      std::lock_guard lock(dispatch_mutex_);
      call->done = true;
    }
    dispatch_cv_.notify_all();
  });
  if (!posted) return std::unexpected(Error::shell("the event loop has ended"));
  std::unique_lock lock(dispatch_mutex_);
  dispatch_cv_.wait(lock, [&] { return call->done || (loop_ended_ && !call->running); });
  if (call->done) return {};
  call->abandoned = true;
  return std::unexpected(Error::shell("the event loop has ended"));
}

void AppCore::end_loop() {
  {
    std::lock_guard lock(dispatch_mutex_);
    loop_ended_ = true;
  }
  dispatch_cv_.notify_all();
}

bool AppCore::loop_ended() {
  std::lock_guard lock(dispatch_mutex_);
  return loop_ended_;
}

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  return states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppCore::state(std::type_index type) {
  std::lock_guard lock(state_mutex_);
  const auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

void AppCore::add_window(std::shared_ptr<Window> window) {
  std::shared_ptr<MenuBar> menu;
  {
    std::lock_guard lock(windows_mutex_);
    windows_[window->label()] = window;
    menu = menu_;
  }
  if (menu) window->install_menu(*menu);
}

void AppCore::window_destroyed(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(label);
    last = windows_.empty() && !exiting_;
  }
  // Closing the last window ends the application.
  if (last) request_exit();
}

std::shared_ptr<Window> AppCore::window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> AppCore::windows() {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, window] : windows_) out.push_back(window);
  return out;
}

std::shared_ptr<MenuBar> AppCore::menu() {
  std::lock_guard lock(windows_mutex_);
  return menu_;
}

void AppCore::set_menu(std::shared_ptr<MenuBar> menu) {
  std::lock_guard lock(windows_mutex_);
  menu_ = std::move(menu);
}

void AppCore::dispatch_menu_event(const std::string& id) {
  if (menu_handler) menu_handler(handle(), id);
}

void AppCore::add_cleanup(std::function<void()> fn, std::function<void()> undo) {
  std::lock_guard lock(cleanup_mutex_);
  cleanups_.push_back({std::move(fn), std::move(undo)});
}

void AppCore::run_cleanups() {
  std::vector<Cleanup> hooks;
  {
    std::lock_guard lock(cleanup_mutex_);
    if (cleanups_ran_) return;
    cleanups_ran_ = true;
    hooks.swap(cleanups_);
  }
  std::vector<Cleanup> ran;
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      it->fn();
    } catch (...) {
    }
    ran.push_back(std::move(*it));
  }
  std::lock_guard lock(cleanup_mutex_);
  ran_cleanups_ = std::move(ran);
}

void AppCore::undo_cleanups() {
  std::vector<Cleanup> ran;
  {
    std::lock_guard lock(cleanup_mutex_);
    ran.swap(ran_cleanups_);
  }
  // Undone in the reverse order of the clean-up, which is the order of registration.
  std::vector<Cleanup> rearmed;
  for (auto it = ran.rbegin(); it != ran.rend(); ++it) {
    if (!it->undo) continue;
    try {
      it->undo();
    } catch (...) {
    }
    rearmed.push_back(std::move(*it));
  }
  std::lock_guard lock(cleanup_mutex_);
  // Hooks registered meanwhile come after the re-armed ones, as they would have.
  rearmed.insert(rearmed.end(), std::make_move_iterator(cleanups_.begin()), std::make_move_iterator(cleanups_.end()));
  cleanups_ = std::move(rearmed);
  cleanups_ran_ = false;
}

void AppCore::after_first_load(std::function<void()> fn, std::chrono::milliseconds fallback) {
  if (first_load_done_) {
    post(std::move(fn));
    return;
  }
  after_first_load_.push_back(std::move(fn));
  // The timer may outlive the application (tests make many); it holds no reference to it.
  auto* weak = new std::weak_ptr<AppCore>(weak_from_this());
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(fallback.count()),
      [](gpointer data) -> gboolean {
        if (auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock()) core->first_load_finished();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); });
}

void AppCore::first_load_finished() {
  if (first_load_done_) return;
  first_load_done_ = true;
  // Posted, not run here: this is called from the web view's load signal.
  for (auto& fn : std::exchange(after_first_load_, {})) post(std::move(fn));
}

void AppCore::hold_exit(const std::string& reason) {
  std::lock_guard lock(exit_hold_mutex_);
  exit_holds_.push_back(reason);
}

void AppCore::release_exit_hold(const std::string& reason) {
  {
    std::lock_guard lock(exit_hold_mutex_);
    const auto it = std::find(exit_holds_.begin(), exit_holds_.end(), reason);
    if (it != exit_holds_.end()) exit_holds_.erase(it);
  }
  exit_hold_released_.notify_all();
}

void AppCore::wait_for_exit_holds() {
  std::unique_lock lock(exit_hold_mutex_);
  if (exit_holds_.empty()) return;
  log_line("boot", "exit deferred reason=" + exit_holds_.front());
  exit_hold_released_.wait(lock, [&] { return exit_holds_.empty(); });
}

void AppCore::request_exit() {
  std::vector<std::shared_ptr<Window>> open;
  {
    std::lock_guard lock(windows_mutex_);
    if (exiting_) return;
    exiting_ = true;
    for (const auto& [label, window] : windows_) open.push_back(window);
  }
  // Destroying the views first lets WebKit's helper processes see an orderly end.
  for (const auto& window : open) window->destroy();
  if (gtk_main_level() > 0) gtk_main_quit();
}

std::expected<void, Error> AppCore::restart_now(const App::RestartHooks& hooks) {
  const auto& identity = startup_identity();
  // The clean-up (which gives up the single-instance name) must come first, or the new process
  // would find this one still owning the name, hand over its arguments and end.
  std::vector<std::string> arguments = identity.arguments;
  if (hooks.drop_argument) std::erase_if(arguments, hooks.drop_argument);
  run_cleanups();
  if (auto started = spawn_detached(identity.executable, arguments); !started) {
    // This program runs on: it takes back what the clean-up gave up (the name among others).
    undo_cleanups();
    if (hooks.not_started) hooks.not_started();
    return started;
  }
  if (hooks.started) hooks.started();
  request_exit();
  return {};
}

// --- App -------------------------------------------------------------------------------------

const AppConfig& App::config() const { return core_->config; }
bool App::on_main_thread() const { return std::this_thread::get_id() == core_->main_thread; }
bool App::post(std::function<void()> fn) const { return core_->post(std::move(fn)); }
std::expected<void, Error> App::run_on_main(const std::function<void()>& fn) const { return core_->run_on_main(fn); }

std::expected<void, Error> App::spawn(std::function<void()> task, TaskPriority priority) const {
  // std::thread reports a thread that cannot start (EAGAIN, no memory) by throwing, which must
  // not reach the GTK or WebKit callback that asked for the task.
  try {
    if (core_->fail_next_spawn.exchange(false)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread([task = std::move(task), priority] {
      // Linux gives every thread its own nice value, and the programs it starts inherit it.
      if (priority == TaskPriority::Background) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
      try {
        task();
      } catch (const std::exception& e) {
        log_line("boot", std::string("task failed err=") + e.what());
      } catch (...) {
        log_line("boot", "task failed err=unknown");
      }
      // What the task freed stays in its thread's malloc arena, which nothing else uses: an update
      // check (TLS, the manifest) would otherwise keep about 1.5 MB resident for the whole session.
      ::malloc_trim(0);
    }).detach();
  } catch (const std::exception& e) {
    log_line("boot", std::string("task not started err=") + e.what());
    return std::unexpected(Error::other(std::string("cannot start a task: ") + e.what()));
  }
  return {};
}

void App::after_first_load(std::function<void()> fn, std::chrono::milliseconds fallback) const {
  core_->after_first_load(std::move(fn), fallback);
}

std::shared_ptr<Window> App::window(std::string_view label) const { return core_->window(label); }
std::vector<std::shared_ptr<Window>> App::windows() const { return core_->windows(); }
std::shared_ptr<MenuBar> App::menu() const { return core_->menu(); }

std::expected<void, Error> App::set_menu(std::shared_ptr<MenuBar> menu) const {
  if (!on_main_thread()) return std::unexpected(Error::shell("the menu is installed on the main thread only"));
  if (!menu) return std::unexpected(Error::shell("no menu bar"));
  core_->set_menu(menu);
  for (const auto& window : core_->windows()) window->install_menu(*menu);
  return {};
}

void App::add_cleanup(std::function<void()> fn, std::function<void()> undo) const {
  core_->add_cleanup(std::move(fn), std::move(undo));
}

App::ExitGuard App::hold_exit(std::string reason) const {
  core_->hold_exit(reason);
  return ExitGuard(core_, std::move(reason));
}

App::ExitGuard::~ExitGuard() {
  if (core_) core_->release_exit_hold(reason_);
}

void App::exit() const {
  if (on_main_thread()) {
    core_->request_exit();
    return;
  }
  auto core = core_;
  core_->post([core] { core->request_exit(); });
}

std::expected<void, Error> App::restart(const RestartHooks& hooks) const {
  if (on_main_thread()) return core_->restart_now(hooks);
  std::expected<void, Error> result = std::unexpected(Error::shell("restart did not run"));
  auto core = core_;
  if (auto posted = core_->run_on_main([&] { result = core->restart_now(hooks); }); !posted) return posted;
  if (!result) return result;
  // The new program runs and this process is on its way out: wait for the end.
  for (;;) ::pause();
}

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  return core_->manage(type, std::move(value));
}
std::shared_ptr<void> App::state_any(std::type_index type) const { return core_->state(type); }

// --- Builder and loop ------------------------------------------------------------------------

Builder& Builder::facility(std::string name, FacilityInit init) {
  facilities_.emplace_back(std::move(name), std::move(init));
  return *this;
}

Builder& Builder::on_menu_event(MenuEventHandler handler) {
  menu_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

std::expected<App, Error> Builder::build(AppConfig config) {
  (void)startup_identity();
  auto core = std::make_shared<AppCore>(std::move(config), std::move(menu_handler_), std::move(setup_));
  App app = core->handle();
  for (auto& [name, init] : facilities_) {
    if (auto ok = init(app); !ok) return std::unexpected(ok.error());
  }
  // The display is opened only after the facilities: a forwarded second launch never touches it.
  g_set_prgname(app.config().package_name.empty() ? "ivra-qor-desktop" : app.config().package_name.c_str());
  g_set_application_name(app.config().product_name.c_str());
  // Only a first launch gets here, and it will open a window: its sandbox check can start now.
  start_sandbox_check();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error::shell("cannot open the display"));
  use_launch_token(startup_identity().activation_token);
  return app;
}

void run_event_loop(App app) {
  AppCore& core = app.core();
  // Ahead of everything posted while the application was built (a later launch served during
  // start-up queues its work before the loop runs): that work expects the main window to exist.
  attach_job([&core] {
    if (!core.setup) return;
    App handle = core.handle();
    if (auto ready = core.setup(handle); !ready) {
      const std::string text = "ivra-qor-desktop: setup failed: " + ready.error() + "\n";
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      core.end_loop();
      core.run_cleanups();
      ::_exit(2);
    }
  }, G_PRIORITY_HIGH);
  gtk_main();
  core.end_loop();
  core.wait_for_exit_holds();
  core.run_cleanups();
  // Detached tasks may still be blocked (a password dialog, a stalled transfer): end the process
  // without unwinding static state underneath them.
  ::_exit(0);
}

std::string startup_executable_path() { return startup_identity().executable; }
std::vector<std::string> startup_arguments() { return startup_identity().arguments; }
std::vector<std::string> startup_command_line() { return startup_identity().command_line; }
std::string startup_activation_token() { return startup_identity().activation_token; }

}  // namespace ivra::shell
