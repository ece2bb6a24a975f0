// The shell's threaded parts under load from many threads at once: main-thread dispatch (the
// runtime), the update item's state and the deep-link store. Each test states what must hold whatever the interleaving;
// scripts/tsan runs this program under ThreadSanitizer, which also sees the interleavings that
// happen to come out right.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instance/deep_link_facility.hpp"
#include "shell/app_core.hpp"
#include "shell/menu_bar.hpp"
#include "test_support.hpp"
#include "updater/update_state.hpp"

namespace ivra {
namespace {

constexpr int WORKERS = 6;
constexpr int CALLS_PER_WORKER = 150;

std::shared_ptr<shell::AppCore> make_core() {
  return std::make_shared<shell::AppCore>(shell::AppConfig{}, nullptr, nullptr);
}

// The default context's loop, as the shell runs it. GLib hands posted work over under its own
// lock, which ThreadSanitizer cannot see (GLib is not built with it); the runtime marks that
// hand-over itself, so work may be posted before the loop runs as well as while it does.
class MainLoop {
 public:
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~MainLoop() { g_main_loop_unref(loop_); }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void run_with(std::function<void()> start) {
    start_ = std::move(start);
    g_idle_add(
        [](gpointer self) {
          static_cast<MainLoop*>(self)->start_();
          return G_SOURCE_REMOVE;
        },
        this);
    g_main_loop_run(loop_);
  }
  void quit() { g_main_loop_quit(loop_); }

 private:
  GMainLoop* loop_;
  std::function<void()> start_;
};

// Work that was queued behind the loop's end; the workers have been joined by then.
void drain_default_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(RuntimeThreads, PostedAndAwaitedWorkRunsOnceEachOnTheMainThread) {
  auto core = make_core();
  MainLoop loop;
  int awaited = 0;  // touched on the main thread only
  int posted = 0;
  std::atomic<int> off_main{0};
  std::atomic<int> finished{0};

  std::vector<std::thread> workers;
  loop.run_with([&] {
    for (int w = 0; w < WORKERS; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < CALLS_PER_WORKER; ++i) {
          const auto done = core->run_on_main([&] {
            if (std::this_thread::get_id() != core->main_thread) ++off_main;
            ++awaited;
          });
          EXPECT_TRUE(done.has_value());
          EXPECT_TRUE(core->post([&] { ++posted; }));
          // Managed state is read and written from every thread; one value per type wins.
          core->manage(typeid(int), std::make_shared<int>(w));
          EXPECT_NE(core->state(typeid(int)), nullptr);
        }
        if (++finished == WORKERS) core->post([&] { loop.quit(); });
      });
    }
  });
  for (auto& worker : workers) worker.join();
  drain_default_context();

  EXPECT_EQ(awaited, WORKERS * CALLS_PER_WORKER);
  EXPECT_EQ(posted, WORKERS * CALLS_PER_WORKER);
  EXPECT_EQ(off_main, 0);
}

// Ending the loop releases every waiter; work whose waiter has gone never runs afterwards (it
// refers to the waiter's own stack), and nothing is accepted any more.
TEST(RuntimeThreads, EndingTheLoopReleasesWaitersAndDropsTheirWork) {
  auto core = make_core();
  MainLoop loop;
  int served = 0;  // main thread only
  std::atomic<int> released{0};
  std::atomic<int> ran_after_release{0};

  std::vector<std::thread> waiters;
  loop.run_with([&] {
    for (int w = 0; w < WORKERS; ++w) {
      waiters.emplace_back([&] {
        for (;;) {
          auto gone = std::make_shared<std::atomic<bool>>(false);
          const auto done = core->run_on_main([&, gone] {
            if (*gone) ++ran_after_release;
            if (++served == 50) loop.quit();
          });
          if (!done) {
            *gone = true;
            ++released;
            return;
          }
        }
      });
    }
  });
  // As in the shell: the loop returns, then the runtime hears of it, with waiters still queued.
  core->end_loop();
  for (auto& waiter : waiters) waiter.join();
  drain_default_context();

  EXPECT_EQ(released, WORKERS);
  EXPECT_EQ(ran_after_release, 0);
  EXPECT_FALSE(core->post([] {}));
  std::thread([&] { EXPECT_FALSE(core->run_on_main([] {}).has_value()); }).join();
}

// An application whose update item and state are registered as setup leaves them.
class UpdateStateThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = shell::MenuItem::create("update", LABEL_CHECK, true, std::nullopt);
    ASSERT_TRUE(created.has_value());
    item = *created;
    state->set_label = [item = item](const shell::App& owner, const std::string& text) {
      return item->set_text(owner, text);
    };
    ASSERT_TRUE(app.manage(state));
  }

  std::shared_ptr<shell::AppCore> core = make_core();
  shell::App app = core->handle();
  std::shared_ptr<shell::MenuItem> item;
  std::shared_ptr<UpdateState> state = std::make_shared<UpdateState>();
};

// Clicks on the update item from many threads at once (as the menu's tasks would run them): one
// check at a time, every other click turned away, and the item free again at the end. Without
// updater settings every check fails at once, so the clicks really overlap.
TEST_F(UpdateStateThreads, OverlappingClicksRunOneCheckAtATime) {

  test::LogCapture log;
  MainLoop loop;
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  loop.run_with([&] {
    for (int w = 0; w < WORKERS; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < CALLS_PER_WORKER / 5; ++i) on_update_menu(app);
        if (++finished == WORKERS) core->post([&] { loop.quit(); });
      });
    }
  });
  for (auto& worker : workers) worker.join();
  drain_default_context();

  int checks = 0;
  int turned_away = 0;
  for (const auto& line : log.lines()) {
    if (line == "[qor-desktop/update] check failed stage=init err=other") {
      ++checks;
    } else if (line == "[qor-desktop/update] menu dropped reason=busy") {
      ++turned_away;
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_GE(checks, 1);
  EXPECT_EQ(checks + turned_away, WORKERS * (CALLS_PER_WORKER / 5));
  EXPECT_FALSE(state->busy.load());
  EXPECT_EQ(item->text(), LABEL_FAILED);
}

// A check held in flight (its label change waits for the main thread, which is not serving yet):
// every click from other threads meanwhile is turned away, and once it ends the next click checks.
TEST_F(UpdateStateThreads, NoSecondCheckStartsWhileOneIsInFlight) {
  test::LogCapture log;

  std::thread held([&] { on_update_menu(app); });
  while (!state->busy.load()) std::this_thread::yield();
  std::vector<std::thread> clickers;
  for (int w = 0; w < WORKERS; ++w) clickers.emplace_back([&] { on_update_menu(app); });
  for (auto& clicker : clickers) clicker.join();
  EXPECT_EQ(log.lines(), std::vector<std::string>(WORKERS, "[qor-desktop/update] menu dropped reason=busy"));

  MainLoop loop;
  std::thread next;
  loop.run_with([&] {
    next = std::thread([&] {
      held.join();
      EXPECT_FALSE(state->busy.load());
      on_update_menu(app);
      core->post([&] { loop.quit(); });
    });
  });
  next.join();
  drain_default_context();
  const std::string check = "[qor-desktop/update] check failed stage=init err=other";
  auto expected = std::vector<std::string>(WORKERS, "[qor-desktop/update] menu dropped reason=busy");
  expected.insert(expected.end(), {check, check});
  EXPECT_EQ(log.lines(), expected);
  EXPECT_EQ(item->text(), LABEL_FAILED);
}

// Once the loop has ended a label can no longer change; the updater says so and goes on.
TEST_F(UpdateStateThreads, ALabelChangeAfterTheLoopEndedIsLogged) {
  core->end_loop();
  test::LogCapture log;

  std::thread([&] { set_update_label(app, LABEL_CHECKING); }).join();

  EXPECT_EQ(log.lines(), std::vector<std::string>{"[qor-desktop/update] menu text failed err=the event loop has ended"});
  EXPECT_EQ(item->text(), LABEL_CHECK);
}

TEST(LinkStoreThreads, TheLastLinkStoredIsTheLastOneAnnounced) {
  DeepLinkFacility facility({"ivra-qor"}, "Ivra Business", "/opt/ivra/ivra-qor-desktop");
  // Listeners run under the store's lock, so this plain vector needs no lock of its own.
  std::vector<std::string> announced;
  facility.listen([&](const std::string& payload) { announced.push_back(payload); });

  std::atomic<int> broken_reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < WORKERS; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < CALLS_PER_WORKER; ++i) {
        facility.take_link_from_command_line(
            {"ivra-qor-desktop", "ivra-qor://app/w" + std::to_string(w) + "/" + std::to_string(i)});
        const auto links = facility.current_links();
        if (!links || !*links || (*links)->size() != 1) ++broken_reads;
        if (i % 50 == 0) facility.listen([](const std::string&) {});
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(broken_reads, 0);
  ASSERT_EQ(announced.size(), static_cast<std::size_t>(WORKERS * CALLS_PER_WORKER));
  const auto links = facility.current_links();
  ASSERT_TRUE(links && *links);
  EXPECT_EQ(announced.back(), "[\"" + (**links).front().href() + "\"]");
}

}  // namespace
}  // namespace ivra
