/*
 * Tests that log_line writes "[qor-desktop/<area>] <text>" plus a line feed as one unmixed line,
 * even across threads, and that it survives a broken or closed standard error. It also tests that
 * Guarded stays poisoned after a holder throws, but not when a lock is merely taken during
 * unrelated unwinding.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <set>
#include <thread>

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "child_process.hpp"
#include "test_support.hpp"

namespace ivra {
namespace {

TEST(LogLine, WritesTheExactBytes) {
  test::LogCapture capture;
  log_line("boot", "ready version=0.1.0");
  log_line("instance", "second_launch → focus_main");
  // The text's UTF-8 bytes, here for the arrow, pass through unchanged.
  EXPECT_EQ(capture.text(),
            "[qor-desktop/boot] ready version=0.1.0\n"
            "[qor-desktop/instance] second_launch \xE2\x86\x92 focus_main\n");
}

TEST(LogLine, LinesOfConcurrentThreadsNeverMix) {
  test::LogCapture capture;
  // 2000 lines per thread with 100-byte payloads give interleaving a fair chance to show up as a
  // foreign line or a wrong count.
  constexpr int per_thread = 2000;
  auto writer = [](char tag) {
    const std::string payload(100, tag);
    for (int i = 0; i < per_thread; ++i) log_line("nav", std::string("line value=") + payload);
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  const auto lines = capture.lines();
  // Exactly 4000 lines: any split or merged write changes the count.
  ASSERT_EQ(lines.size(), 2u * per_thread);
  const std::set<std::string> allowed = {"[qor-desktop/nav] line value=" + std::string(100, 'a'),
                                         "[qor-desktop/nav] line value=" + std::string(100, 'b')};
  for (const auto& line : lines) ASSERT_TRUE(allowed.contains(line)) << line;
}

// With SIGPIPE ignored (as the program does first thing), a reader that went away neither kills
// nor blocks a writer; neither does a closed standard error.
TEST(LogLine, ClosedOrBrokenStandardErrorIsHarmless) {
  // One run writes into a pipe whose read end is closed; the other writes to a closed descriptor
  // 2.
  for (const bool broken_pipe : {true, false}) {
    const auto child = test::run_forked([broken_pipe](int) {
      std::signal(SIGPIPE, SIG_IGN);
      if (broken_pipe) {
        int fds[2];
        // A distinct exit code separates a failed pipe setup from a log failure.
        if (pipe(fds) != 0) _exit(3);
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
      } else {
        close(STDERR_FILENO);
      }
      for (int i = 0; i < 1000; ++i) log_line("boot", "ready version=0.1.0");
      // _exit leaves the forked child without running the parent's exit handlers; reaching it with
      // code 0 shows all 1000 writes returned.
      _exit(0);
    });
    EXPECT_EQ(child.exit_code, 0) << "broken_pipe=" << broken_pipe << " status=" << child.status;
  }
}

TEST(Guarded, AHolderThatThrowsPoisonsItForGood) {
  Guarded<int> value(1);
  EXPECT_FALSE(value.lock().poisoned());
  try {
    auto held = value.lock();
    *held = 2;
    throw std::runtime_error("holder fails halfway");
  } catch (const std::runtime_error&) {
  }
  auto again = value.lock();
  // Poisoning outlives the holder that caused it: a later, normal lock still reports it.
  EXPECT_TRUE(again.poisoned());
  // The value written before the throw is kept, not rolled back.
  EXPECT_EQ(*again, 2);
}

TEST(Guarded, ALockTakenWhileUnwindingIsNotPoisonedByThatUnwinding) {
  Guarded<int> value(1);
  struct Cleanup {
    Guarded<int>& v;
    // Taking and releasing the lock inside a destructor that runs during unwinding must not count
    // as the holder failing.
    ~Cleanup() { *v.lock() = 5; }  // locks during unwinding but leaves normally
  };
  try {
    Cleanup cleanup{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.lock().poisoned());
}

}  // namespace
}  // namespace ivra
