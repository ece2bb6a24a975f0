/*
 * Reads, checks and atomically writes the main window's saved state. parse_window_state and
 * format_window_state convert between WindowState and "key=value" lines. read_window_state opens
 * the file carefully, caps its size and hands the text to the parser. write_window_state creates
 * missing directories, writes a temporary file, syncs it and renames it into place.
 * clamp_window_state is left to callers to apply after reading.
 */
#include "app/window_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace ivra {
namespace {

constexpr const char* FILE_NAME = "window-state";

// The whole string must be an integer: "800" gives 800, while "800px", "", "0", "-5" and "100001"
// give nothing.
std::optional<int> parse_edge(std::string_view value) {
  int out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (out < 1 || out > MAX_SAVED_EDGE) return std::nullopt;
  return out;
}

// "1.25" parses, but "1e2" stops at the e and fails the whole-string check. The isfinite test
// rejects infinity and NaN texts that from_chars can still read. The zoom's range is checked
// later, by clamp_window_state.
std::optional<double> parse_zoom(std::string_view value) {
  double out = 0;
  const auto [end, ec] =
      std::from_chars(value.data(), value.data() + value.size(), out, std::chars_format::fixed);
  if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

std::optional<bool> parse_flag(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

// A relative XDG_STATE_HOME is ignored; with HOME unset as well, the path becomes "/.local/state"
// at the filesystem root.
std::string home_state_dir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && *state == '/') return state;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/state";
}

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Loops because write may take fewer bytes than offered. EINTR is retried, and a zero-byte write
// counts as failure so the loop cannot spin.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<WindowState, std::string> parse_window_state(std::string_view text) {
  WindowState state;
  bool seen_width = false;
  bool seen_height = false;
  bool seen_maximized = false;
  bool seen_zoom = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // The last line needs no trailing newline: with no '\n' left, the rest of the text is taken as
    // the line and consumed.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected("garbled");
    const auto key = line.substr(0, eq);
    const auto value = line.substr(eq + 1);
    // A key written twice is no file of ours; an unknown key may be a later version's and is skipped.
    bool ok = true;
    if (key == "width") {
      const auto edge = parse_edge(value);
      ok = edge && !seen_width;
      seen_width = true;
      state.width = edge.value_or(0);
    } else if (key == "height") {
      const auto edge = parse_edge(value);
      ok = edge && !seen_height;
      seen_height = true;
      state.height = edge.value_or(0);
    } else if (key == "maximized") {
      const auto flag = parse_flag(value);
      ok = flag && !seen_maximized;
      seen_maximized = true;
      state.maximized = flag.value_or(false);
    } else if (key == "zoom") {
      const auto zoom = parse_zoom(value);
      ok = zoom && !seen_zoom;
      seen_zoom = true;
      state.zoom = zoom.value_or(1.0);
    }
    if (!ok) return std::unexpected("garbled");
  }
  // maximized and zoom may be absent and keep their defaults of false and 1.0; width and height
  // must both be present.
  if (!seen_width || !seen_height) return std::unexpected("incomplete");
  return state;
}

std::string format_window_state(const WindowState& state) {
  char zoom[32];
  // Fixed notation with the shortest round-trip digits, so 1.25 gives "1.25". A value too long for
  // 32 characters, as very large numbers are in fixed notation, is written as 1.
  const auto [end, ec] = std::to_chars(zoom, zoom + sizeof zoom, state.zoom, std::chars_format::fixed);
  const std::string zoom_text = ec == std::errc() ? std::string(zoom, end) : "1";
  return "width=" + std::to_string(state.width) + "\nheight=" + std::to_string(state.height) +
         "\nmaximized=" + (state.maximized ? "true" : "false") + "\nzoom=" + zoom_text + "\n";
}

WindowState clamp_window_state(WindowState state, Size minimum, Size work_area) {
  // The order matters: capping to the work area first and then raising to the minimum lets the
  // minimum win. For example, width 3000, work area 1920 and minimum 2000 give 2000. A zero
  // work-area edge skips the cap.
  if (work_area.width > 0) state.width = std::min(state.width, work_area.width);
  if (work_area.height > 0) state.height = std::min(state.height, work_area.height);
  state.width = std::max(state.width, minimum.width);
  state.height = std::max(state.height, minimum.height);
  state.zoom = std::isfinite(state.zoom) ? std::clamp(state.zoom, MIN_ZOOM, MAX_ZOOM) : 1.0;
  return state;
}

std::string window_state_path() { return home_state_dir() + "/ivra-qor-desktop/" + FILE_NAME; }

std::expected<WindowState, std::string> read_window_state(const std::string& path) {
  // No following links, and no waiting on a pipe that nobody writes.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  // With O_NOFOLLOW, ELOOP means the last path component is a symbolic link.
  if (file.fd < 0) return std::unexpected(errno == ENOENT ? "missing" : errno == ELOOP ? "symlink" : "unreadable");
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return std::unexpected("unreadable");
  if (!S_ISREG(info.st_mode)) return std::unexpected("not_regular");
  if (info.st_size > static_cast<off_t>(MAX_STATE_FILE_BYTES)) return std::unexpected("too_large");
  // Reads up to one byte past the limit, so a file that grew after fstat shows up as too_large; a
  // file of exactly 4096 bytes is accepted.
  std::string text(MAX_STATE_FILE_BYTES + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("unreadable");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The file may have grown since fstat.
  if (got > MAX_STATE_FILE_BYTES) return std::unexpected("too_large");
  text.resize(got);
  return parse_window_state(text);
}

std::expected<void, std::string> write_window_state(const std::string& path, const WindowState& state) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // Created one level at a time so that each new level is private to the user.
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    if (::mkdir(dir.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("mkdir"));
  }
  std::string temp = path + ".XXXXXX";
  Fd file{::mkostemp(temp.data(), O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(errno_text("create"));
  std::string error;
  if (!write_all(file.fd, format_window_state(state))) {
    error = errno_text("write");
  } else if (::fsync(file.fd) != 0) {
    error = errno_text("fsync");
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = errno_text("rename");
  }
  // On any failure after the temporary file is created, it is removed; Fd closes its descriptor
  // when the function returns.
  if (!error.empty()) {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  // The rename itself reaches the disk with the directory.
  if (Fd parent{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; parent.fd >= 0) ::fsync(parent.fd);
  return {};
}

}  // namespace ivra
