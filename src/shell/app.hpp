#pragma once
// The window shell: a GTK 3 main loop with windows that each host one WebKit web view, an
// application-wide menu bar, managed state, main-thread dispatch, a runtime for detached tasks,
// facilities initialised in order, and an exit path with clean-up hooks.
//
// Thread affinity: GTK and WebKit are touched only on the main thread (the one that built the
// application). Every App method may be called from any thread unless it says otherwise.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "base/error.hpp"
#include "shell/app_config.hpp"

namespace ivra::shell {

class AppCore;
class Window;
class MenuBar;
class App;

using MenuEventHandler = std::function<void(const App& app, const std::string& id)>;
using FacilityInit = std::function<std::expected<void, Error>(App& app)>;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;

// Work the first page does not need runs in the background: on two cores, whatever this process
// does while the page loads is time the web process does not get.
enum class TaskPriority { Normal, Background };
// How long start-up work waits for a first load that does not finish (a dead network, a hung server).
inline constexpr std::chrono::seconds FIRST_LOAD_FALLBACK{5};

// A cheap, copyable handle to the running shell.
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  const AppConfig& config() const;

  // Managed state: at most one value per type; registering a second value of a type keeps the
  // first and drops the new one (answering false).
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(typeid(T), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  // Main-thread dispatch by thread identity.
  bool on_main_thread() const;
  // Queues fn for the main loop; false once the loop has ended (fn is dropped).
  bool post(std::function<void()> fn) const;
  // Runs fn on the main thread and waits for it: inline on the main thread, queued otherwise. An
  // error, and fn never runs, once the loop has ended.
  std::expected<void, Error> run_on_main(const std::function<void()>& fn) const;
  template <class F>
  auto call_on_main(F&& fn) const -> std::expected<std::invoke_result_t<F&>, Error> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return run_on_main(std::function<void()>(std::forward<F>(fn)));
    } else {
      std::optional<R> out;
      auto done = run_on_main([&] { out.emplace(fn()); });
      if (!done) return std::unexpected(done.error());
      return std::move(*out);
    }
  }

  // Starts a detached task on a thread of its own, so a task that blocks for minutes (a password
  // dialog, a stalled transfer) never starves another. Exceptions are caught at the task's top.
  // A task that cannot be started is an error, never an exception. A background task runs at a
  // lower CPU priority, and so do the programs it starts.
  std::expected<void, Error> spawn(std::function<void()> task, TaskPriority priority = TaskPriority::Normal) const;

  // Runs fn on the main thread once the first load of any window has finished (a failed one too),
  // or `fallback` after this call when none has by then; soon, when that moment has passed
  // already. Main thread only.
  void after_first_load(std::function<void()> fn, std::chrono::milliseconds fallback = FIRST_LOAD_FALLBACK) const;

  // Windows by label; nothing when no such window is open.
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

  // The application-wide menu bar (installed on every window, present and future).
  std::shared_ptr<MenuBar> menu() const;
  std::expected<void, Error> set_menu(std::shared_ptr<MenuBar> menu) const;  // main thread

  // Clean-up hooks run once, in reverse order of registration, before the process ends or restarts.
  // `undo`, when given, takes the hook's effect back after a restart whose new program could not
  // be started; the hook then runs again at the real end. A hook without one stays done.
  void add_cleanup(std::function<void()> fn, std::function<void()> undo = {}) const;
  // Ends the application: windows are closed, the loop ends, clean-up runs, status 0.
  void exit() const;
  // Runs the clean-up, starts the same program again with the same arguments and ends this one
  // with status 0. From a worker it waits without end once the new program is started; it returns
  // only when the new program could not be started (this one then keeps running, its clean-up
  // undone). The hooks run on the main thread: `started` once the new program runs, before this
  // one ends; `not_started` after the clean-up was undone, before the error is returned. The new
  // program gets the start-up arguments less those `drop_argument` names (a request that the first
  // launch carried out already must not be carried out again).
  struct RestartHooks {
    std::function<void()> started;
    std::function<void()> not_started;
    std::function<bool(const std::string&)> drop_argument;
  };
  std::expected<void, Error> restart(const RestartHooks& hooks = {}) const;

  // Keeps the process from ending while the returned guard lives: an exit (the quit item, the
  // last window closed) waits for it after the loop has ended, and logs `reason` once. Only for
  // steps of seconds that must not be cut off half-way, never for waits on the network or a person.
  class ExitGuard {
   public:
    ExitGuard() = default;
    ExitGuard(ExitGuard&& other) noexcept : core_(std::move(other.core_)), reason_(std::move(other.reason_)) {}
    ExitGuard& operator=(ExitGuard&&) = delete;
    ExitGuard(const ExitGuard&) = delete;
    ExitGuard& operator=(const ExitGuard&) = delete;
    ~ExitGuard();

   private:
    friend class App;
    ExitGuard(std::shared_ptr<AppCore> core, std::string reason) : core_(std::move(core)), reason_(std::move(reason)) {}
    std::shared_ptr<AppCore> core_;
    std::string reason_;
  };
  [[nodiscard]] ExitGuard hold_exit(std::string reason) const;

  AppCore& core() const { return *core_; }

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

// Assembles an application: facilities in registration order, the menu-event handler, the setup hook.
class Builder {
 public:
  Builder& facility(std::string name, FacilityInit init);
  Builder& on_menu_event(MenuEventHandler handler);
  Builder& setup(SetupHook hook);

  // Initialises the facilities in order (a facility may end the process, as a forwarded second
  // launch does), then opens the display.
  std::expected<App, Error> build(AppConfig config);

 private:
  std::vector<std::pair<std::string, FacilityInit>> facilities_;
  MenuEventHandler menu_handler_;
  SetupHook setup_;
};

// Runs the main loop; `setup` is called once when the loop is ready. Never returns: the process
// ends with status 0 after the loop, or non-zero when setup fails.
[[noreturn]] void run_event_loop(App app);

// The executable to restart and the arguments to pass (program name excepted), as seen at start-up:
// $APPIMAGE when set, else the running executable.
std::string startup_executable_path();
std::vector<std::string> startup_arguments();
// The whole command line of this process, program name first.
std::vector<std::string> startup_command_line();
// The activation token this process's launcher gave it (empty: none). Taken out of the
// environment at start-up, so that the programs this one starts do not inherit it.
std::string startup_activation_token();

}  // namespace ivra::shell
