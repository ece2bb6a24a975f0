#pragma once
// The self-updater's one menu item: the shared update state, the start-up check, the item's action.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "shell/app.hpp"
#include "updater/check_wire.hpp"
#include "updater/child_process.hpp"
#include "updater/update_error.hpp"
#include "updater/updater.hpp"

namespace ivra {

// Sets the text of the update item, from any thread. The program hands it in, so the updater
// knows no menu.
using UpdateLabel = std::function<std::expected<void, Error>(const shell::App&, const std::string&)>;

struct UpdateState {
  UpdateLabel set_label;
  Guarded<std::optional<AvailableUpdate>> pending;
  std::atomic<bool> busy{false};
  std::atomic<bool> throw_in_next_task{false};  // set by tests only
};

// How a check reaches the release endpoints: `fetch_release` in this process, or the same in a
// helper process (check_helper.hpp).
using ReleaseFetch = std::function<FetchOutcome(const Updater&)>;

// The updater facility's configuration, read when the application is created.
struct UpdaterSettings {
  UpdaterConfig config;
  HttpLimits limits;
  ReleaseFetch fetch = fetch_release;
};

// Registers the updater facility's settings from the configuration's "updater" section; an
// invalid section fails the creation of the application.
shell::FacilityInit updater_facility(ReleaseFetch fetch = fetch_release);

// When the start-up check runs: at once, or in the background once the first page has loaded.
enum class FirstCheck { Now, AfterFirstLoad };

// Without a label (the menu shows no update item) nothing starts: there would be nowhere to offer
// a release. The update state is registered at once either way, so a click always finds it.
void start_update_check(const shell::App& app, UpdateLabel label, FirstCheck when = FirstCheck::Now);
void check_for_update(const shell::App& app, bool manual);
void on_update_menu(const shell::App& app);
void set_update_label(const shell::App& app, const std::string& text);

// Removes, on a task of its own, what installations cut off by a crash or a kill left behind.
void start_leftover_sweep(const shell::App& app);

// A check that could not be started, reported as a failed check: one line, the failure label.
void report_update_task_not_started(const shell::App& app, bool manual);

// Throws std::bad_alloc once after a test armed `throw_in_next_task`: a check or an installation
// calls it after its first label, where a library failure would leave the item stuck.
void throw_if_armed_for_testing(const shell::App& app);

// Downloads, verifies and installs a release, then restarts; reports its own failures.
void install_update(const shell::App& app, AvailableUpdate update);

// What an installation holds while a step runs that a quit must not cut off: the exit waits for it
// and logs "exit deferred reason=install_step".
HoldExit install_step_hold(const shell::App& app);

inline constexpr const char* LABEL_CHECK = "업데이트 확인";
inline constexpr const char* LABEL_CHECKING = "업데이트 확인 중…";
inline constexpr const char* LABEL_UP_TO_DATE = "최신 버전입니다";
inline constexpr const char* LABEL_INSTALL = "업데이트 설치 (v{})";
inline constexpr const char* LABEL_FAILED = "업데이트 확인 실패 — 다시 시도";
inline constexpr const char* LABEL_DOWNLOADING = "업데이트 내려받는 중…";

}  // namespace ivra
