#pragma once
// WebKit's web-process sandbox: the web content (remote pages, captcha frames) runs with a file
// system of its own instead of the user's rights. It needs bubblewrap and xdg-dbus-proxy at their
// fixed paths and a kernel that lets bubblewrap make its namespaces.

#include <webkit2/webkit2.h>

namespace ivra::shell {

// The programs WebKit starts the sandbox with; it looks for them at these paths, not in PATH.
inline constexpr const char* BWRAP_PATH = "/usr/bin/bwrap";
inline constexpr const char* DBUS_PROXY_PATH = "/usr/bin/xdg-dbus-proxy";

// Starts finding that reason on a thread of its own, so that the bubblewrap trial run overlaps
// the display's set-up instead of delaying the first window; `enable_web_process_sandbox` then
// waits for the answer. Main thread, once, before the first window.
void start_sandbox_check();

// Turns the sandbox on for a context that has not started a web process yet, or writes one line
// "sandbox off reason={}" in area "boot" and leaves it off: a window without the sandbox is better
// than a blank one. The reason is one word: "disabled_by_environment" (WebKit's own switch is set),
// "no_bwrap", "no_dbus_proxy", or "bwrap_failed" (bubblewrap could not make its namespaces, as
// without user namespaces).
void enable_web_process_sandbox(WebKitWebContext* context);

}  // namespace ivra::shell
