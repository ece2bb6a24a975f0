#pragma once
// What the main window remembers between sessions: its size, whether it was maximized, and the
// page's zoom. One small text file in the user's state directory, replaced atomically.
#include <expected>
#include <string>
#include <string_view>

namespace ivra {

struct WindowState {
  int width = 0;
  int height = 0;
  bool maximized = false;
  double zoom = 1.0;

  bool operator==(const WindowState&) const = default;
};

inline constexpr double MIN_ZOOM = 0.5;
inline constexpr double MAX_ZOOM = 3.0;

// The largest size a saved window may ask for before the work area is known, and the most a state
// file may hold: anything beyond is no state this program wrote.
inline constexpr int MAX_SAVED_EDGE = 100000;
inline constexpr std::size_t MAX_STATE_FILE_BYTES = 4096;

// Reads "key=value" lines (width, height, maximized, zoom). The error is a reason word for the log.
std::expected<WindowState, std::string> parse_window_state(std::string_view text);
std::string format_window_state(const WindowState& state);

struct Size {
  int width = 0;
  int height = 0;
};

// Never smaller than the configured minimum, never larger than the monitor's work area (when it
// is known: a zero edge means unknown), the zoom within MIN_ZOOM..MAX_ZOOM. Where the minimum
// does not fit the work area, the minimum wins: the window cannot go below it anyway.
WindowState clamp_window_state(WindowState state, Size minimum, Size work_area);

// $XDG_STATE_HOME/ivra-qor-desktop/window-state (an absolute XDG_STATE_HOME only), else below
// ~/.local/state.
std::string window_state_path();

// Only a small regular file counts; a symbolic link, a directory, a pipe or a huge file is refused
// without reading it. The error is a reason word for the log.
std::expected<WindowState, std::string> read_window_state(const std::string& path);

// Writes a temporary file beside `path`, flushes it to disk and renames it over `path`, so a crash
// or a full disk leaves the old file or the new one, never half of one. The error is its text.
std::expected<void, std::string> write_window_state(const std::string& path, const WindowState& state);

}  // namespace ivra
