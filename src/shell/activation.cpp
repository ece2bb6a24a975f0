#include "shell/activation.hpp"

#include <charconv>

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace ivra::shell {
namespace {

// The timestamp of a startup id's "_TIME<n>" suffix (startup-notification specification), or
// GDK_CURRENT_TIME without one.
guint32 startup_id_time(const std::string& id) {
  const auto at = id.rfind("_TIME");
  if (at == std::string::npos) return GDK_CURRENT_TIME;
  guint32 time = 0;
  const char* first = id.data() + at + 5;
  const char* last = id.data() + id.size();
  const auto [end, error] = std::from_chars(first, last, time);
  return (error == std::errc() && end == last && end != first) ? time : GDK_CURRENT_TIME;
}

}  // namespace

std::string activation_token_from(const char* xdg_activation_token, const char* desktop_startup_id) {
  if (xdg_activation_token != nullptr && *xdg_activation_token != '\0') return xdg_activation_token;
  if (desktop_startup_id != nullptr && *desktop_startup_id != '\0') return desktop_startup_id;
  return {};
}

void use_launch_token(const std::string& token) {
  if (token.empty() || !g_utf8_validate(token.c_str(), -1, nullptr)) return;
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_WAYLAND
  // GDK activates the first window it maps with it.
  if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
#ifdef GDK_WINDOWING_X11
  // The user time of the first window comes from its "_TIME", and mapping it ends the launcher's
  // busy cursor.
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, token.c_str());
#endif
}

void present_with_token(GtkWindow* window, const std::string& token) {
  if (token.empty() || !g_utf8_validate(token.c_str(), -1, nullptr)) {
    gtk_window_present(window);
    return;
  }
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    // GDK activates the surface with the display's startup id at the next focus request and then
    // forgets it; without one it would ask the compositor for a token of its own, which is refused.
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    gtk_window_present(window);
    return;
  }
#endif
  gtk_window_set_startup_id(window, token.c_str());
  gtk_window_present_with_time(window, startup_id_time(token));
}

}  // namespace ivra::shell
