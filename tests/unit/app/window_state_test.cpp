/*
 * Tests saving and restoring the window's size, maximized flag and zoom. The text format must
 * round-trip and refuse anything it did not write; clamping keeps the size between the minimum and
 * the work area and the zoom within a range. Reading accepts only a small regular file and reports
 * a reason word otherwise, and writing replaces the file whole. The file's location comes from
 * XDG_STATE_HOME or HOME.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/window_state.hpp"
#include "test_support.hpp"

namespace ivra {
namespace {

namespace fs = std::filesystem;

TEST(WindowStateText, ReadsWhatItWritesAndRefusesWhatItDidNotWrite) {
  // Fields are width, height, maximized and zoom, in the order format_window_state writes them.
  const WindowState state{1100, 700, true, 1.25};
  EXPECT_EQ(format_window_state(state), "width=1100\nheight=700\nmaximized=true\nzoom=1.25\n");
  // Parsing what was formatted must give back the same state, so the two functions stay in step.
  EXPECT_EQ(parse_window_state(format_window_state(state)), state);

  struct Case {
    const char* text;
    std::optional<WindowState> state;  // nothing: refused
  };
  // Missing maximized and zoom default to false and 1.0, but width and height are required.
  // Duplicate keys, zero, negative, overflowing or above-100000 sizes, exponents, leading blanks,
  // non-boolean flags, empty or non-finite zoom and CRLF endings are all refused.
  const Case cases[] = {
      {"width=1000\nheight=700\n", WindowState{1000, 700, false, 1.0}},
      {"height=700\nwidth=1000\nzoom=2\nmaximized=false", WindowState{1000, 700, false, 2.0}},
      // A later version's key is skipped; the rest still counts.
      {"width=1000\nheight=700\nsidebar=left\n", WindowState{1000, 700, false, 1.0}},
      // Beyond the zoom range is clamped later, not refused: it is still a number.
      {"width=1000\nheight=700\nzoom=40\n", WindowState{1000, 700, false, 40.0}},
      {"", std::nullopt},
      {"width=1000\n", std::nullopt},
      {"\x89PNG\r\n\x1a\n", std::nullopt},
      {"width=1000\nheight=700\nwidth=1200\n", std::nullopt},
      {"width=-1000\nheight=700\n", std::nullopt},
      {"width=0\nheight=700\n", std::nullopt},
      {"width=99999999999999999999\nheight=700\n", std::nullopt},
      {"width=100001\nheight=700\n", std::nullopt},
      {"width=1e3\nheight=700\n", std::nullopt},
      {"width= 1000\nheight=700\n", std::nullopt},
      {"width=1000\nheight=700\nmaximized=yes\n", std::nullopt},
      {"width=1000\nheight=700\nzoom=nan\n", std::nullopt},
      {"width=1000\nheight=700\nzoom=inf\n", std::nullopt},
      {"width=1000\nheight=700\nzoom=\n", std::nullopt},
      {"width=1000\r\nheight=700\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_window_state(c.text);
    // ASSERT stops the row before dereferencing when only one side has a value.
    ASSERT_EQ(parsed.has_value(), c.state.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.state);
    }
  }
}

TEST(WindowStateClamp, KeepsTheSizeBetweenTheMinimumAndTheWorkArea) {
  struct Case {
    const char* what;
    WindowState saved;
    Size work_area;
    WindowState expected;
  };
  // The minimum matches the 960 by 640 minWidth and minHeight in the shipped window configuration.
  const Size minimum{960, 640};
  // A zero work area means unknown, so only the minimum applies. When the work area is smaller
  // than the minimum, the minimum wins. Zoom is clamped to 0.5 through 3.0, and maximized is
  // carried through unchanged. Example: 5000 by 4000 in a 1920 by 1050 area becomes 1920 by 1050.
  const Case cases[] = {
      {"fits", {1100, 700, false, 1.0}, {1920, 1080}, {1100, 700, false, 1.0}},
      {"below the minimum", {200, 100, false, 1.0}, {1920, 1080}, {960, 640, false, 1.0}},
      {"beyond the work area", {5000, 4000, true, 1.0}, {1920, 1050}, {1920, 1050, true, 1.0}},
      {"work area unknown", {5000, 4000, false, 1.0}, {0, 0}, {5000, 4000, false, 1.0}},
      {"work area smaller than the minimum", {1000, 700, false, 1.0}, {800, 600}, {960, 640, false, 1.0}},
      {"zoom too far in", {1000, 700, false, 40.0}, {1920, 1080}, {1000, 700, false, 3.0}},
      {"zoom too far out", {1000, 700, false, -2.0}, {1920, 1080}, {1000, 700, false, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clamp_window_state(c.saved, minimum, c.work_area), c.expected);
  }
}

TEST(WindowStateFile, OnlyASmallRegularFileIsRead) {
  const std::string dir = test::make_temp_dir("window-state");
  const std::string path = dir + "/window-state";
  const std::string good = "width=1100\nheight=700\n";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string reason;  // empty: read
  };
  // "huge" appends 1 << 20 newlines, 1048576 bytes, past the read limit. A link is refused even
  // when its target is good, and a dangling link gives the same reason.
  const Case cases[] = {
      {"written by us", [&] { test::write_file(path, good); }, ""},
      {"missing", [] {}, "missing"},
      {"garbage", [&] { test::write_file(path, std::string("\0\xff\x01garbage", 10)); }, "garbled"},
      {"huge", [&] { test::write_file(path, good + std::string(1 << 20, '\n')); }, "too_large"},
      {"a symbolic link to a good file",
       [&] {
         test::write_file(dir + "/elsewhere", good);
         fs::create_symlink(dir + "/elsewhere", path);
       },
       "symlink"},
      {"a dangling symbolic link", [&] { fs::create_symlink(dir + "/nowhere", path); }, "symlink"},
      {"a directory", [&] { fs::create_directory(path); }, "not_regular"},
      // Opening a pipe that nobody writes must not hang the start.
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not_regular"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all clears whatever the previous row made, whether file, link, directory or pipe; for
    // a link it removes the link, not its target.
    fs::remove_all(path);
    c.make();
    const auto read = read_window_state(path);
    if (c.reason.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      // The file has only width and height, so maximized and zoom take their defaults.
      EXPECT_EQ(*read, (WindowState{1100, 700, false, 1.0}));
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.reason);
    }
  }
}

TEST(WindowStateFile, IsReplacedWholeAndNeverThroughALink) {
  const std::string dir = test::make_temp_dir("window-state-write");
  // None of these directories exist yet; writing has to create them.
  const std::string path = dir + "/state/ivra-qor-desktop/window-state";
  const WindowState state{1100, 700, false, 1.5};

  ASSERT_TRUE(write_window_state(path, state).has_value());
  EXPECT_EQ(read_window_state(path), state);
  // The created directory must be private to its owner, mode 0700.
  EXPECT_EQ(fs::status(dir + "/state/ivra-qor-desktop").permissions() & fs::perms::all, fs::perms::owner_all);

  // A link in the file's place is replaced by the file; what it pointed to stays as it was.
  test::write_file(dir + "/target", "precious");
  fs::remove(path);
  fs::create_symlink(dir + "/target", path);
  ASSERT_TRUE(write_window_state(path, state).has_value());
  EXPECT_FALSE(fs::is_symlink(path));
  // The target's unchanged content shows the write went to a new file at the path rather than
  // through the link.
  EXPECT_EQ(test::read_file(dir + "/target"), "precious");

  // A directory in its place cannot be replaced: an error, and no temporary file left beside it.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(write_window_state(path, state).has_value());
  EXPECT_TRUE(fs::is_directory(path));
  // Only the directory is left in the parent, so a failed write leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/state/ivra-qor-desktop"), fs::directory_iterator()), 1);
}

TEST(WindowStatePath, FollowsTheStateDirectoryOfTheUser) {
  // HOME is the fallback whenever XDG_STATE_HOME cannot be used.
  test::ScopedEnv env("HOME", "/home/someone");
  env.set("XDG_STATE_HOME", "/state");
  EXPECT_EQ(window_state_path(), "/state/ivra-qor-desktop/window-state");
  // A relative XDG_STATE_HOME is ignored, just like an unset one, so the result never depends on
  // the working directory.
  env.set("XDG_STATE_HOME", "relative/state");
  EXPECT_EQ(window_state_path(), "/home/someone/.local/state/ivra-qor-desktop/window-state");
  env.set("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(window_state_path(), "/home/someone/.local/state/ivra-qor-desktop/window-state");
}

}  // namespace
}  // namespace ivra
