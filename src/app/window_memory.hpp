#pragma once
// The main window comes back as the user left it: size, maximized state and page zoom, kept in
// the user's state directory (app/window_state.hpp) and saved as the window closes and before
// the program restarts into a new version.
#include "shell/app.hpp"
#include "shell/app_config.hpp"
#include "shell/window.hpp"

namespace ivra {

// The configured entry with the saved size and maximized state, clamped to the entry's minimum
// and to the monitor's work area. Nothing saved: the entry as configured. A file that cannot be
// used: the entry as configured and one line. Main thread.
struct RestoredWindow {
  shell::WindowConfig config;
  double zoom = 1.0;
};
RestoredWindow restore_window_state(shell::WindowConfig config);

// Applies the saved zoom and saves the window's state when it closes and before a restart.
void remember_window_state(const shell::App& app, shell::Window& window, double zoom);

}  // namespace ivra
