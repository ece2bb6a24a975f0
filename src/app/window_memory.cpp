#include "app/window_memory.hpp"

#include "app/main_window.hpp"
#include "app/window_state.hpp"
#include "base/log.hpp"
#include "shell/app_core.hpp"

namespace ivra {
namespace {

void save(const shell::Window::Remembered& now) {
  const WindowState state{now.width, now.height, now.maximized, now.zoom};
  if (auto written = write_window_state(window_state_path(), state); !written) {
    log_line("window", "state save failed err=" + written.error());
  }
}

}  // namespace

RestoredWindow restore_window_state(shell::WindowConfig config) {
  const auto saved = read_window_state(window_state_path());
  if (!saved) {
    if (saved.error() != "missing") log_line("window", "state ignored reason=" + saved.error());
    return {std::move(config), 1.0};
  }
  const auto area = shell::new_window_work_area();
  const WindowState state =
      clamp_window_state(*saved, {config.min_width, config.min_height}, {area.width, area.height});
  config.width = state.width;
  config.height = state.height;
  config.maximized = state.maximized;
  return {std::move(config), state.zoom};
}

void remember_window_state(const shell::App& app, shell::Window& window, double zoom) {
  if (zoom != 1.0 && window.web_view() != nullptr) webkit_web_view_set_zoom_level(window.web_view(), zoom);
  window.on_close(save);
  // A restart runs the clean-up before it starts the new program, while the window is still open;
  // at an ordinary end the window has already saved itself as it closed.
  // The hook lives in the application's core: it holds the core weakly, or neither would ever go.
  app.add_cleanup([core = app.core().weak_from_this()] {
    auto alive = core.lock();
    if (!alive) return;
    if (auto main = main_window(shell::App(alive))) save(main->remembered());
  });
}

}  // namespace ivra
