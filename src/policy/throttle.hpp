#pragma once
// The repeat throttle in front of every hand-over of an address to another program: a double
// click, or a page that asks twice, must not open the same address twice within two seconds.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "url/url.hpp"

namespace ivra {

inline constexpr std::chrono::seconds THROTTLE_WINDOW{2};

// The last admitted open. One slot for the whole process, not a table per address: admitting a
// different address replaces it. While last_at is empty, last_hash means nothing.
struct ThrottleSlot {
  std::uint32_t last_hash = 0;
  std::optional<std::chrono::steady_clock::time_point> last_at;

  friend bool operator==(const ThrottleSlot&, const ThrottleSlot&) = default;
};

class ExternalThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ExternalThrottle(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Decides whether an open of this address (its full serialized text, fragment included) may go
  // ahead, and if so makes it the last admitted open before returning. Writes
  // "throttle poisoned → admit" or "skipped reason=repeat_within_window" in area "browser".
  // Allocates nothing.
  bool admit(std::string_view serialized_url);

  // Takes the lock and leaves it by an exception, as a holder that failed half-way would; the
  // throttle stays poisoned from then on. For tests.
  void poison_for_testing();
  // A copy of the slot, read under the lock. For tests.
  ThrottleSlot slot_for_testing();

 private:
  Clock clock_;
  Guarded<ThrottleSlot> slot_;
};

// Opens a target text with the desktop's default handler; the system opener or a test double.
using SystemOpen = std::function<std::expected<void, Error>(const std::string& target)>;

// Hands an address to `open` unless the throttle skips it. A failure ends in one line,
// "open failed scheme={} host={} err={}", and is not reported to the caller.
void open_external_with(ExternalThrottle& throttle, const Url& url, const SystemOpen& open);

}  // namespace ivra
