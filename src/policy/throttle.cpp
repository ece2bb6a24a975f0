#include "policy/throttle.hpp"

#include <stdexcept>
#include <utility>

#include "base/fnv.hpp"
#include "base/log.hpp"
#include "policy/url_class.hpp"

namespace ivra {

namespace {

constexpr std::string_view LOG_AREA = "browser";

bool within_window(const ThrottleSlot& slot, std::uint32_t hash, std::chrono::steady_clock::time_point now) {
  if (!slot.last_at || slot.last_hash != hash) return false;
  // A clock that reads earlier than the last admitted open gives a negative elapsed time, which
  // counts as inside the window: such a clock cannot prove that the window is over.
  return now - *slot.last_at < THROTTLE_WINDOW;
}

}  // namespace

ExternalThrottle::ExternalThrottle(Clock clock) : clock_(std::move(clock)) {}

bool ExternalThrottle::admit(std::string_view serialized_url) {
  const std::uint32_t hash = fnv1a32(serialized_url);
  auto slot = slot_.lock();
  if (slot.poisoned()) {
    // Fail open: a throttle that can no longer be trusted must not stop the user's links, and its
    // half-updated state is left alone. The line is written before the lock is released, so the
    // log shows the admissions in the order the lock granted them.
    log_line(LOG_AREA, "throttle poisoned → admit");
    return true;
  }
  // The clock is read under the lock: read before it, a caller that waited for the lock could
  // carry a time earlier than the slot's and be mistaken for a backwards clock.
  const auto now = clock_();
  if (within_window(*slot, hash, now)) {
    slot.unlock();
    log_line(LOG_AREA, "skipped reason=repeat_within_window");
    return false;
  }
  // Updated before the launch, so a launch that fails still counts as the last admitted open.
  slot->last_hash = hash;
  slot->last_at = now;
  return true;
}

void ExternalThrottle::poison_for_testing() {
  try {
    auto slot = slot_.lock();
    throw std::runtime_error("holder failed while holding the throttle");
  } catch (const std::runtime_error&) {
  }
}

ThrottleSlot ExternalThrottle::slot_for_testing() { return *slot_.lock(); }

void open_external_with(ExternalThrottle& throttle, const Url& url, const SystemOpen& open) {
  // Serialized once: the same text is hashed by the throttle and handed to the opener.
  const std::string target = url.href();
  if (!throttle.admit(target)) return;
  const auto opened = open(target);
  if (opened) return;
  log_line(LOG_AREA, "open failed scheme=" + scheme_tag(url) + " host=" + host_tag(url) +
                         " err=" + error_word(opened.error()));
}

}  // namespace ivra
