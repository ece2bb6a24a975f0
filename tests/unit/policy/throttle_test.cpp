/*
 * Exercises ExternalThrottle, which admits an address unless that same address was admitted less
 * than two seconds before and logs a skip line for each refusal, and open_external_with, which
 * asks the throttle first and then hands the full address to an opener once. Time comes from a
 * hand-moved clock given at construction, and the opener is a recorder whose result the test sets,
 * so every decision and log line is predictable. The throttle keeps a single slot for the last
 * admitted address, and once poisoned it admits everything without writing that slot.
 */
#include "policy/throttle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "test_support.hpp"
#include "url/url.hpp"

namespace ivra {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

const std::string SKIPPED = "[qor-desktop/browser] skipped reason=repeat_within_window";
const std::string POISONED = "[qor-desktop/browser] throttle poisoned → admit";

// A clock the test moves by hand. It starts far from the epoch so that going backwards stays
// within the clock's range.
struct ManualClock {
  TimePoint now = TimePoint{} + 1000s;
  ExternalThrottle::Clock function() {
    // The lambda captures this, so the clock must outlive the throttle it is given to; every test
    // declares the clock first.
    return [this] { return now; };
  }
};

struct Attempt {
  std::string address;
  // Offset from the clock's starting point, not from the previous attempt.
  std::chrono::milliseconds at;
  bool admitted;
};

struct Timeline {
  const char* name;
  std::vector<Attempt> attempts;
};

TEST(ExternalThrottle, AdmitsOrSkipsAlongATimeline) {
  const std::string a = "https://example.com/a";
  const std::string b = "https://example.com/b";
  // Traced through the third timeline: a at 0 ms is admitted and starts the window, a at 1500 ms
  // is skipped without moving it, and a at 2500 ms is 2500 ms past the admitted open, so it is
  // admitted again.
  const std::vector<Timeline> timelines = {
      {"the first open is admitted", {{a, 0ms, true}}},
      {"a repeat after half a second is skipped", {{a, 0ms, true}, {a, 500ms, false}}},
      {"the window is measured from the admitted open, not the skipped one",
       {{a, 0ms, true}, {a, 1500ms, false}, {a, 2500ms, true}}},
      {"the window ends at exactly two seconds", {{a, 0ms, true}, {a, 1999ms, false}, {a, 2000ms, true}}},
      {"one slot: another address in between resets it", {{a, 0ms, true}, {b, 300ms, true}, {a, 600ms, true}}},
      {"the fragment is part of the address",
       {{a + "#x", 0ms, true}, {a + "#y", 100ms, true}, {a + "#y", 200ms, false}}},
      {"a clock that goes backwards counts as within the window", {{a, 5000ms, true}, {a, 4000ms, false}}},
      {"a backwards clock for another address is no repeat", {{a, 5000ms, true}, {b, 4000ms, true}}},
  };
  for (const Timeline& timeline : timelines) {
    SCOPED_TRACE(timeline.name);
    ManualClock clock;
    const TimePoint start = clock.now;
    ExternalThrottle throttle(clock.function());
    test::LogCapture log;
    std::vector<std::string> expected_lines;
    for (const Attempt& attempt : timeline.attempts) {
      clock.now = start + attempt.at;
      EXPECT_EQ(throttle.admit(attempt.address), attempt.admitted) << attempt.address << " at " << attempt.at.count();
      // Each refusal logs exactly one skip line and an admission logs nothing, so the expected log
      // follows from the attempts alone.
      if (!attempt.admitted) expected_lines.push_back(SKIPPED);
    }
    EXPECT_EQ(log.lines(), expected_lines);
  }
}

TEST(ExternalThrottle, PoisonedThrottleAdmitsEverythingAndLeavesTheSlotAlone) {
  ManualClock clock;
  ExternalThrottle throttle(clock.function());
  ASSERT_TRUE(throttle.admit("https://example.com/a"));
  // Snapshot of the slot after one admitted open, compared after poisoning to show the slot was
  // not written.
  const ThrottleSlot before = throttle.slot_for_testing();
  EXPECT_EQ(before.last_hash, 0x0176574fu);  // FNV-1a of the address

  throttle.poison_for_testing();
  test::LogCapture log;
  clock.now += 100ms;
  // A repeat only 100 ms later would be skipped by a healthy throttle; poisoned, it is admitted,
  // and each call logs one poisoned line instead of a skip.
  EXPECT_TRUE(throttle.admit("https://example.com/a"));
  EXPECT_TRUE(throttle.admit("https://example.com/b"));

  EXPECT_EQ(log.lines(), (std::vector<std::string>{POISONED, POISONED}));
  EXPECT_EQ(throttle.slot_for_testing(), before);
}

TEST(ExternalThrottle, ConcurrentRepeatsAdmitExactlyOne) {
  ManualClock clock;
  ExternalThrottle throttle(clock.function());
  test::LogCapture log;
  std::atomic<int> admitted{0};
  std::vector<std::thread> callers;
  // Eight threads times fifty calls with the clock frozen make 400 calls for one address, of which
  // only the first may be admitted, leaving 399 skip lines.
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        if (throttle.admit("https://example.com/same")) ++admitted;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(log.lines().size(), 8u * 50u - 1u);
}

// open_external_with over a recording opener.
struct FakeOpener {
  std::vector<std::string> targets;
  std::expected<void, Error> result;
  SystemOpen function() {
    // Captures this, so the recorder must outlive the calls; every call appends the target and
    // returns the preset result.
    return [this](const std::string& target) {
      targets.push_back(target);
      return result;
    };
  }
};

Url parse(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << text;
  // A failed parse is recorded as a test failure and a default Url is returned, so the test goes
  // on instead of dereferencing an empty optional.
  return url ? *url : Url{};
}

TEST(OpenExternalWith, HandsTheFullAddressToTheOpenerOnce) {
  ManualClock clock;
  ExternalThrottle throttle(clock.function());
  FakeOpener opener;
  test::LogCapture log;
  const Url url = parse("mailto:someone@example.com?subject=Hi%20there");

  open_external_with(throttle, url, opener.function());
  open_external_with(throttle, url, opener.function());

  // The opener receives href, query included, exactly once, because the second call within the
  // window is skipped.
  EXPECT_EQ(opener.targets, std::vector<std::string>{url.href()});
  EXPECT_EQ(log.lines(), std::vector<std::string>{SKIPPED});
}

TEST(OpenExternalWith, FailedOpenIsLoggedWithItsErrorWordAndStillCounts) {
  struct Case {
    Error error;
    std::string word;
  };
  const std::vector<Case> cases = {
      {Error::from_errno(ENOENT, "kde-open"), "io:NotFound"},
      {Error::from_errno(EACCES, "xdg-open"), "io:PermissionDenied"},
      {Error::io("Other", "Launcher kde-open -- x failed with exit status 1"), "io:Other"},
      {Error::shell("window shell gone"), "shell"},
      {Error::other("something else"), "other"},
  };
  // Uppercase host and a port: the log line carries only the scheme and a hashed host, never the
  // address itself.
  const Url url = parse("https://Example.COM:8443/path?q=1#frag");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    ManualClock clock;
    ExternalThrottle throttle(clock.function());
    FakeOpener opener{.targets = {}, .result = std::unexpected(c.error)};
    test::LogCapture log;

    open_external_with(throttle, url, opener.function());
    // One second later is still inside the two-second window, so the failed first open counts as
    // admitted and the second call is skipped without reaching the opener.
    clock.now += 1s;
    open_external_with(throttle, url, opener.function());

    EXPECT_EQ(opener.targets.size(), 1u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[qor-desktop/browser] open failed scheme=https host=#431ceb26 err=" + c.word,
                                                     SKIPPED}));
  }
}

}  // namespace
}  // namespace ivra
