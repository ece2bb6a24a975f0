#pragma once
// The shared core behind App handles. Internal to the shell layer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/app.hpp"

namespace ivra::shell {

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(AppConfig config, MenuEventHandler menu_handler, SetupHook setup);

  const AppConfig config;
  const std::thread::id main_thread;
  const MenuEventHandler menu_handler;
  const SetupHook setup;
  std::atomic<bool> fail_next_spawn{false};  // set by tests: the next App::spawn fails as if refused a thread

  App handle() { return App(shared_from_this()); }

  bool post(std::function<void()> fn);
  std::expected<void, Error> run_on_main(const std::function<void()>& fn);
  void end_loop();  // the loop has returned: wake every waiter, refuse further posts
  bool loop_ended();

  bool manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state(std::type_index type);

  void add_window(std::shared_ptr<Window> window);
  void window_destroyed(const std::string& label);
  std::shared_ptr<Window> window(std::string_view label);
  std::vector<std::shared_ptr<Window>> windows();

  std::shared_ptr<MenuBar> menu();
  void set_menu(std::shared_ptr<MenuBar> menu);
  void dispatch_menu_event(const std::string& id);

  void add_cleanup(std::function<void()> fn, std::function<void()> undo);
  void run_cleanups();   // once, until undone
  void undo_cleanups();  // after a restart that did not start: re-arms the hooks that have an undo
  void request_exit();  // main thread
  std::expected<void, Error> restart_now(const App::RestartHooks& hooks);  // main thread

  // Main thread only.
  void after_first_load(std::function<void()> fn, std::chrono::milliseconds fallback);
  void first_load_finished();

  void hold_exit(const std::string& reason);
  void release_exit_hold(const std::string& reason);
  void wait_for_exit_holds();  // after the loop, before the clean-up

 private:
  std::mutex dispatch_mutex_;
  std::condition_variable dispatch_cv_;
  bool loop_ended_ = false;

  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;

  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  std::shared_ptr<MenuBar> menu_;
  bool exiting_ = false;

  struct Cleanup {
    std::function<void()> fn;
    std::function<void()> undo;
  };
  std::mutex cleanup_mutex_;
  std::vector<Cleanup> cleanups_;
  std::vector<Cleanup> ran_cleanups_;  // in the order they ran
  bool cleanups_ran_ = false;

  // Main thread only.
  bool first_load_done_ = false;
  std::vector<std::function<void()>> after_first_load_;

  std::mutex exit_hold_mutex_;
  std::condition_variable exit_hold_released_;
  std::vector<std::string> exit_holds_;  // the reasons of the guards alive
};

}  // namespace ivra::shell
