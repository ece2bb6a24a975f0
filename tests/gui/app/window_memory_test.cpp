// The main window comes back at its saved size and zoom, and saves them both when the program is
// about to restart (its clean-up runs while the window is still open) and when the window closes.
#include <gtest/gtest.h>

#include "app/main_window.hpp"
#include "app/window_state.hpp"
#include "gui_support.hpp"
#include "shell/app_core.hpp"
#include "test_support.hpp"

namespace ivra {
namespace {

bool size_is(GtkWindow* window, int width, int height) {
  return test::spin_until([&] {
    int w = 0;
    int h = 0;
    gtk_window_get_size(window, &w, &h);
    return w == width && h == height;
  });
}

TEST(WindowMemory, ComesBackAsSavedAndIsSavedBeforeARestartAndOnClose) {
  const std::string path = window_state_path();
  ASSERT_TRUE(write_window_state(path, {1100, 700, false, 1.5}).has_value());

  shell::App app = test::make_test_app();
  ASSERT_TRUE(create_main_window(app).has_value());
  auto window = main_window(app);
  ASSERT_TRUE(window);
  EXPECT_TRUE(size_is(window->gtk_window(), 1100, 700));
  EXPECT_EQ(webkit_web_view_get_zoom_level(window->web_view()), 1.5);

  gtk_window_resize(window->gtk_window(), 1000, 680);
  webkit_web_view_set_zoom_level(window->web_view(), 2.0);
  ASSERT_TRUE(test::spin_until([&] { return window->remembered().width == 1000; }));

  // What a restart does before it starts the new program.
  app.core().run_cleanups();
  EXPECT_EQ(read_window_state(path), (WindowState{1000, 680, false, 2.0}));

  gtk_window_resize(window->gtk_window(), 990, 670);
  ASSERT_TRUE(test::spin_until([&] { return window->remembered().width == 990; }));
  window->destroy();
  EXPECT_EQ(read_window_state(path), (WindowState{990, 670, false, 2.0}));
}

}  // namespace
}  // namespace ivra
