#pragma once
// Launchers' activation tokens. A display server that guards the focus lets a window take it only
// with proof of the user's action: on Wayland an xdg-activation token the launcher obtained for the
// click, on X11 a startup id whose "_TIME" suffix carries the click's timestamp.
#include <string>

#include <gtk/gtk.h>

namespace ivra::shell {

// The launcher's token: XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID; an empty value counts as none.
std::string activation_token_from(const char* xdg_activation_token, const char* desktop_startup_id);

// Hands this process's own token to the display for its first window, as GTK does itself with
// DESKTOP_STARTUP_ID (it does not read XDG_ACTIVATION_TOKEN), which start-up has removed from the
// environment by then. Main thread, with the display open.
void use_launch_token(const std::string& token);

// Presents the window and asks for the focus with a token that came from elsewhere (a later
// launch's launcher). A token is good for one request. Main thread.
void present_with_token(GtkWindow* window, const std::string& token);

}  // namespace ivra::shell
