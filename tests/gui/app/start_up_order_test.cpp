// What start-up puts off until the first page has loaded, and how it then runs: after the first
// finished load of a window (or a fallback time), on the main thread, and in background tasks of
// lower CPU priority.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "gui_support.hpp"

namespace ivra {
namespace {

using namespace std::chrono_literals;

TEST(StartUpOrder, WorkWaitsForTheFirstFinishedLoadThenRunsOnTheMainThread) {
  shell::App app = test::make_test_app();
  int ran = 0;
  bool on_main = false;
  app.after_first_load(
      [&] {
        ++ran;
        on_main = app.on_main_thread();
      },
      60s);
  auto window = shell::Window::create(app, test::test_window_config("main"), {});
  ASSERT_TRUE(window) << window.error().text;
  // A window that has loaded nothing yet holds the work back.
  test::spin_for(300ms);
  EXPECT_EQ(ran, 0);

  ASSERT_TRUE(test::load_html_and_wait((*window)->web_view(), "<p>first</p>", "https://ivra.example/"));
  ASSERT_TRUE(test::spin_until([&] { return ran == 1; }));
  EXPECT_TRUE(on_main);

  // Asked for later, it runs soon; a second load runs nothing again.
  bool later = false;
  app.after_first_load([&] { later = true; }, 60s);
  EXPECT_FALSE(later) << "never inline: the caller's own step comes first";
  EXPECT_TRUE(test::spin_until([&] { return later; }));
  ASSERT_TRUE(test::load_html_and_wait((*window)->web_view(), "<p>second</p>", "https://ivra.example/"));
  test::spin_for(100ms);
  EXPECT_EQ(ran, 1);
  (*window)->destroy();
}

TEST(StartUpOrder, WithoutAFinishedLoadTheFallbackStartsTheWork) {
  shell::App app = test::make_test_app();
  bool ran = false;
  const auto asked = std::chrono::steady_clock::now();
  app.after_first_load([&] { ran = true; }, 500ms);
  ASSERT_TRUE(test::spin_until([&] { return ran; }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 500ms);
}

TEST(StartUpOrder, BackgroundTasksAndTheProgramsTheyStartRunAtLowerPriority) {
  shell::App app = test::make_test_app();
  const int base = ::getpriority(PRIO_PROCESS, 0);
  struct Seen {
    std::atomic<int> normal{-100};
    std::atomic<int> background{-100};
    std::atomic<int> child{-100};
  };
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(app.spawn([seen] { seen->normal = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }));
  ASSERT_TRUE(app.spawn(
      [seen] {
        seen->background = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        // A child started from the task inherits the task's priority.
        if (const pid_t pid = ::fork(); pid == 0) {
          ::_exit(::getpriority(PRIO_PROCESS, 0));
        } else if (pid > 0) {
          int status = 0;
          ::waitpid(pid, &status, 0);
          seen->child = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
      },
      shell::TaskPriority::Background));
  ASSERT_TRUE(test::spin_until([&] { return seen->normal != -100 && seen->child != -100; }));
  EXPECT_EQ(seen->normal, base);
  const int lowered = std::min(base + 10, 19);
  EXPECT_EQ(seen->background, lowered);
  EXPECT_EQ(seen->child, lowered);
}

}  // namespace
}  // namespace ivra
