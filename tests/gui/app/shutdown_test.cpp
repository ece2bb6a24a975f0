// The end of the process: the loop's end, clean-up, blocked detached tasks, and what survives a
// restart of the program (the user's session). Each case runs in a child process, forked before
// anything touches GTK, because ending the loop ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "child_process.hpp"
#include "gui_support.hpp"
#include "shell/app_core.hpp"

namespace ivra {
namespace {

TEST(Shutdown, PostAndWaitAfterTheLoopEndedFailsAndRunsNothing) {
  const auto result = test::run_forked([](int fd) {
    shell::App app = test::make_test_app();
    auto verdict = std::make_shared<std::atomic<int>>(-1);
    app.spawn([app, verdict] {
      while (!app.core().loop_ended()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      bool ran = false;
      const auto outcome = app.run_on_main([&] { ran = true; });
      verdict->store(!outcome && !ran && !app.post([] {}) ? 1 : 0);
    });
    // Clean-up runs after the loop; it waits (bounded) only so the verdict reaches the parent.
    app.add_cleanup([verdict, fd] {
      for (int i = 0; i < 500 && verdict->load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      test::write_report(fd, std::to_string(verdict->load()));
    });
    app.post([app] { app.exit(); });
    shell::run_event_loop(app);
  });
  EXPECT_EQ(result.out, "1");
  EXPECT_EQ(result.exit_code, 0) << result.status;
}

TEST(Shutdown, EndsWithStatusZeroWhileADetachedTaskIsBlocked) {
  const auto result = test::run_forked([](int fd) {
    shell::App app = test::make_test_app();
    app.spawn([fd] {
      test::write_report(fd, "blocked");
      for (;;) pause();  // a password dialog that never answers
    });
    app.add_cleanup([fd] { test::write_report(fd, " cleanup"); });
    // Ends through the window: closing the last window ends the application.
    auto window = *shell::Window::create(app, test::test_window_config("main"), {});
    app.post([window] { window->destroy(); });
    shell::run_event_loop(app);
  });
  EXPECT_EQ(result.out, "blocked cleanup");
  EXPECT_EQ(result.exit_code, 0) << result.status;
}

TEST(Shutdown, AnExitWaitsForAHeldStepAndThenEnds) {
  // The child's log and its reports share one pipe; the step goes on only once the log says that
  // the exit is waiting for it, so an exit that did not wait would end before "step done".
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  auto child = test::ChildProcess::fork([&](int fd) {
    close(go[1]);
    dup2(fd, STDERR_FILENO);
    shell::App app = test::make_test_app();
    app.spawn([app, fd, go_fd = go[0]] {
      const auto hold = app.hold_exit("install_step");
      app.exit();  // a quit chosen while the step runs
      char byte = 0;
      while (read(go_fd, &byte, 1) < 0 && errno == EINTR) {
      }
      test::write_report(fd, "step done\n");
    });
    app.add_cleanup([fd] { test::write_report(fd, "cleanup\n"); });
    shell::run_event_loop(app);
  });
  close(go[0]);
  bool released = false;
  const auto result = child.wait([&](const std::string& text) {
    if (!released && text.find("exit deferred reason=install_step\n") != std::string::npos) {
      released = write(go[1], "g", 1) == 1;
    }
  });
  close(go[1]);
  const std::string& text = result.out;

  const auto deferred = text.find("[qor-desktop/boot] exit deferred reason=install_step\n");
  const auto done = text.find("step done\n");
  const auto cleanup = text.find("cleanup\n");
  ASSERT_NE(deferred, std::string::npos) << text;
  ASSERT_NE(done, std::string::npos) << text;
  EXPECT_LT(deferred, done) << text;
  EXPECT_LT(done, cleanup) << text;
  EXPECT_EQ(result.exit_code, 0) << result.status;
}

TEST(Shutdown, CookiesOfAnOwnOriginSurviveTheNextStart) {
  const std::string page = "https://ivra.example/business/app/";
  const auto first = test::run_forked([&](int fd) {
    shell::App app = test::make_test_app();
    auto window = *shell::Window::create(app, test::test_window_config("main"), {});
    test::load_html_and_wait(window->web_view(),
                             "<script>document.cookie='session=kept; max-age=86400; path=/; secure'</script>", page);
    test::write_report(fd, test::run_js(window->web_view(), "document.cookie").value_or("?"));
    app.post([app] { app.exit(); });
    shell::run_event_loop(app);
  });
  ASSERT_EQ(first.out, "session=kept") << "status " << first.status;
  ASSERT_EQ(first.exit_code, 0) << first.status;

  const auto second = test::run_forked([&](int fd) {
    shell::App app = test::make_test_app();
    auto window = *shell::Window::create(app, test::test_window_config("main"), {});
    test::load_html_and_wait(window->web_view(), "<p>again</p>", page);
    test::write_report(fd, test::run_js(window->web_view(), "document.cookie").value_or("?"));
    app.post([app] { app.exit(); });
    shell::run_event_loop(app);
  });
  EXPECT_EQ(second.out, "session=kept");
}

}  // namespace
}  // namespace ivra
