// The end of the process: the loop's end, clean-up, blocked detached tasks, and what survives a
// restart of the program (the user's session). Each case runs in a child process, forked before
// anything touches GTK, because ending the loop ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "gui_support.hpp"
#include "shell/app_core.hpp"

namespace ivra {
namespace {

struct ChildResult {
  int status = -1;
  std::string output;
};

// Runs `body` in a child that reports through `report(text)`; the child must end the process itself.
ChildResult run_child(const std::function<void(int report_fd)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(99);  // the body should have ended the process
  }
  close(fds[1]);
  ChildResult result;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
  close(fds[0]);
  waitpid(pid, &result.status, 0);
  return result;
}

void report(int fd, const std::string& text) { (void)!write(fd, text.data(), text.size()); }

TEST(Shutdown, PostAndWaitAfterTheLoopEndedFailsAndRunsNothing) {
  const auto result = run_child([](int fd) {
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
      report(fd, std::to_string(verdict->load()));
    });
    app.post([app] { app.exit(); });
    shell::run_event_loop(app);
  });
  EXPECT_EQ(result.output, "1");
  EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0);
}

TEST(Shutdown, EndsWithStatusZeroWhileADetachedTaskIsBlocked) {
  const auto result = run_child([](int fd) {
    shell::App app = test::make_test_app();
    app.spawn([fd] {
      report(fd, "blocked");
      for (;;) pause();  // a password dialog that never answers
    });
    app.add_cleanup([fd] { report(fd, " cleanup"); });
    // Ends through the window: closing the last window ends the application.
    auto window = *shell::Window::create(app, test::test_window_config("main"), {});
    app.post([window] { window->destroy(); });
    shell::run_event_loop(app);
  });
  EXPECT_EQ(result.output, "blocked cleanup");
  EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0);
}

TEST(Shutdown, AnExitWaitsForAHeldStepAndThenEnds) {
  // The child's log and its reports share one pipe; the step goes on only once the log says that
  // the exit is waiting for it, so an exit that did not wait would end before "step done".
  int output[2];
  int go[2];
  ASSERT_EQ(pipe(output), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(output[0]);
    close(go[1]);
    dup2(output[1], STDERR_FILENO);
    shell::App app = test::make_test_app();
    app.spawn([app, fd = output[1], go_fd = go[0]] {
      const auto hold = app.hold_exit("install_step");
      app.exit();  // a quit chosen while the step runs
      char byte = 0;
      while (read(go_fd, &byte, 1) < 0 && errno == EINTR) {
      }
      report(fd, "step done\n");
    });
    app.add_cleanup([fd = output[1]] { report(fd, "cleanup\n"); });
    shell::run_event_loop(app);
  }
  close(output[1]);
  close(go[0]);
  std::string text;
  bool released = false;
  char buffer[256];
  for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
    if (!released && text.find("exit deferred reason=install_step\n") != std::string::npos) {
      released = write(go[1], "g", 1) == 1;
    }
  }
  close(output[0]);
  close(go[1]);
  int status = -1;
  waitpid(pid, &status, 0);

  const auto deferred = text.find("[qor-desktop/boot] exit deferred reason=install_step\n");
  const auto done = text.find("step done\n");
  const auto cleanup = text.find("cleanup\n");
  ASSERT_NE(deferred, std::string::npos) << text;
  ASSERT_NE(done, std::string::npos) << text;
  EXPECT_LT(deferred, done) << text;
  EXPECT_LT(done, cleanup) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Shutdown, CookiesOfAnOwnOriginSurviveTheNextStart) {
  const std::string page = "https://ivra.example/business/app/";
  const auto first = run_child([&](int fd) {
    shell::App app = test::make_test_app();
    auto window = *shell::Window::create(app, test::test_window_config("main"), {});
    test::load_html_and_wait(window->web_view(),
                             "<script>document.cookie='session=kept; max-age=86400; path=/; secure'</script>", page);
    report(fd, test::run_js(window->web_view(), "document.cookie").value_or("?"));
    app.post([app] { app.exit(); });
    shell::run_event_loop(app);
  });
  ASSERT_EQ(first.output, "session=kept");
  ASSERT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0);

  const auto second = run_child([&](int fd) {
    shell::App app = test::make_test_app();
    auto window = *shell::Window::create(app, test::test_window_config("main"), {});
    test::load_html_and_wait(window->web_view(), "<p>again</p>", page);
    report(fd, test::run_js(window->web_view(), "document.cookie").value_or("?"));
    app.post([app] { app.exit(); });
    shell::run_event_loop(app);
  });
  EXPECT_EQ(second.output, "session=kept");
}

}  // namespace
}  // namespace ivra
