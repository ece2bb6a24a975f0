#include "updater/update_state.hpp"

#include <new>
#include <variant>

#include "base/log.hpp"
#include "updater/leftovers.hpp"

namespace ivra {
namespace {

void log_update(const std::string& message) { log_line("update", message); }

const char* bool_word(bool value) { return value ? "true" : "false"; }

std::string install_label(const std::string& version) {
  std::string label = LABEL_INSTALL;
  label.replace(label.find("{}"), 2, version);
  return label;
}

// A failed check's text never reaches the log: one kind word does.
std::string kind_word(const UpdateError& error) { return std::string(update_error_kind(error)); }

void store_pending(const shell::App& app, AvailableUpdate update) {
  auto state = app.state<UpdateState>();
  if (!state) return;
  auto pending = state->pending.lock();
  if (pending.poisoned()) {
    log_update("pending store failed reason=poisoned");
    return;
  }
  *pending = std::move(update);
}

// Clears `busy` however the click's work ends, exceptions included.
struct BusyGuard {
  std::atomic<bool>& busy;
  ~BusyGuard() { busy.store(false); }
};

void report_check_failure(const shell::App& app, const std::string& line) noexcept {
  try {
    log_update(line);
    set_update_label(app, LABEL_FAILED);
  } catch (...) {
    // Out of memory even for the report: the label stays, `busy` is still cleared by the caller.
  }
}

void run_check(const shell::App& app, bool manual);

}  // namespace

shell::FacilityInit updater_facility(ReleaseFetch fetch) {
  return [fetch = std::move(fetch)](shell::App& app) -> std::expected<void, Error> {
    capture_executable_path();
    const auto* section = app.config().plugin("updater");
    if (section == nullptr) return std::unexpected(Error::other("the updater configuration is missing"));
    auto config = parse_updater_config(*section);
    if (!config) return std::unexpected(Error::other("invalid updater configuration: " + config.error()));
    app.manage(std::make_shared<UpdaterSettings>(UpdaterSettings{std::move(*config), HttpLimits{}, fetch}));
    return {};
  };
}

void start_leftover_sweep(const shell::App& app) {
  // Nothing here is needed for the first page: it waits for it and yields the processor to it.
  // A failed start of the task only leaves the leftovers for the next start.
  app.after_first_load([app] {
    (void)app.spawn(
        [] {
          const auto executable = updater_executable_path();
          if (!executable) return;
          const LeftoversRemoved removed = remove_leftovers(*executable);
          if (removed.files == 0 && removed.directories == 0) return;
          log_update("leftovers removed files=" + std::to_string(removed.files) +
                     " dirs=" + std::to_string(removed.directories));
        },
        shell::TaskPriority::Background);
  });
}

void set_update_label(const shell::App& app, const std::string& text) {
  auto state = app.state<UpdateState>();
  if (!state) return;
  if (auto changed = state->set_label(app, text); !changed) {
    log_update("menu text failed err=" + changed.error().text);
  }
}

void throw_if_armed_for_testing(const shell::App& app) {
  auto state = app.state<UpdateState>();
  if (state && state->throw_in_next_task.exchange(false)) throw std::bad_alloc();
}

void start_update_check(const shell::App& app, UpdateLabel label, FirstCheck when) {
  if (!label) {
    log_update("start skipped reason=no_menu_item");
    return;
  }
  auto state = std::make_shared<UpdateState>();
  state->set_label = std::move(label);
  app.manage(std::move(state));
  if (when == FirstCheck::Now) {
    if (!app.spawn([app] { check_for_update(app, false); })) report_update_task_not_started(app, false);
    return;
  }
  app.after_first_load([app] {
    if (!app.spawn([app] { check_for_update(app, false); }, shell::TaskPriority::Background)) {
      report_update_task_not_started(app, false);
    }
  });
}

void report_update_task_not_started(const shell::App& app, bool manual) {
  report_check_failure(app, std::string("check failed stage=spawn err=other manual=") + bool_word(manual));
}

// Whatever a library throws (bad_alloc included) ends the check like any other failure, so the
// item never stays at "checking".
void check_for_update(const shell::App& app, bool manual) {
  try {
    run_check(app, manual);
  } catch (...) {
    report_check_failure(app, std::string("check failed stage=task err=other manual=") + bool_word(manual));
  }
}

namespace {

void run_check(const shell::App& app, bool manual) {
  set_update_label(app, LABEL_CHECKING);
  throw_if_armed_for_testing(app);
  auto settings = app.state<UpdaterSettings>();
  std::expected<Updater, UpdateError> updater =
      settings ? build_updater(settings->config, app.config().version)
               : std::unexpected(UpdateError{UpdateErrorKind::Other, "the updater is not registered"});
  if (!updater) {
    log_update("check failed stage=init err=" + kind_word(updater.error()));
    set_update_label(app, LABEL_FAILED);
    return;
  }
  if (settings) updater->limits = settings->limits;
  auto result = settings && settings->fetch ? settings->fetch(*updater) : fetch_release(*updater);
  if (!result) {
    log_update("check failed stage=fetch err=" + kind_word(result.error()) + " manual=" + bool_word(manual));
    set_update_label(app, LABEL_FAILED);
    return;
  }
  if (std::holds_alternative<NoUpdate>(*result)) {
    log_update(std::string("up_to_date manual=") + bool_word(manual));
    set_update_label(app, manual ? LABEL_UP_TO_DATE : LABEL_CHECK);
    return;
  }
  auto update = std::get<AvailableUpdate>(std::move(*result));
  log_update("available current=" + update.current_version + " next=" + update.version +
             " manual=" + bool_word(manual));
  // Stored before the label offers it: a click on "install" must find the release, not start
  // another check because this task had not yet been scheduled again after the label change.
  const std::string label = install_label(update.version);
  store_pending(app, std::move(update));
  set_update_label(app, label);
}

}  // namespace

void on_update_menu(const shell::App& app) {
  auto state = app.state<UpdateState>();
  if (!state) {
    log_update("menu dropped reason=no_state");
    return;
  }
  if (state->busy.exchange(true)) {
    log_update("menu dropped reason=busy");
    return;
  }
  const BusyGuard clear_busy{state->busy};
  std::optional<AvailableUpdate> taken;
  {
    auto pending = state->pending.lock();
    if (!pending.poisoned()) taken = std::exchange(*pending, std::nullopt);
  }
  if (taken) {
    install_update(app, std::move(*taken));
  } else {
    check_for_update(app, true);
  }
}

}  // namespace ivra
