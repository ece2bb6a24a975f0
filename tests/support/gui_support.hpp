#pragma once
// Helpers for tests that drive real GTK and WebKit (header-only: only GUI tests include it).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/config.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace ivra::test {

// Iterates the default main context until `done` or the deadline; true when done.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

inline void spin_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  spin_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + std::chrono::seconds(1));
}

// Runs `start` and waits for the main frame's next load to finish.
// Without an address, a load still finishing from before is waited out first, so that its end is
// not taken for this one's. With an address, a load already under way counts (a window starts
// loading as it is created), and only a document committed and finished under exactly that address
// ends the wait: a failed attempt finishes without a commit (offline the shell's error page then
// commits under the same address), and a request issued while an earlier load is still under way
// can leave the view stuck, so a caller never goes on before a real commit.
inline bool load_and_wait(WebKitWebView* view, const std::function<void()>& start,
                          std::optional<std::string_view> uri = std::nullopt) {
  if (!uri && !spin_until([&] { return !webkit_web_view_is_loading(view); })) return false;
  struct Seen {
    std::optional<std::string_view> uri;
    bool started = false;
    bool committed = false;
    bool done = false;
  } seen{uri};
  const gulong id =
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer d) {
                         auto* s = static_cast<Seen*>(d);
                         if (e == WEBKIT_LOAD_STARTED) s->started = true;
                         if (e == WEBKIT_LOAD_COMMITTED) s->committed = true;
                         if (e != WEBKIT_LOAD_FINISHED) return;
                         const char* now = webkit_web_view_get_uri(v);
                         s->done = s->done || (s->uri ? s->committed && now != nullptr && *s->uri == now : s->started);
                       }),
                       &seen);
  start();
  const bool ok = spin_until([&] { return seen.done; });
  g_signal_handler_disconnect(view, id);
  return ok;
}

// Loads HTML with a base address (the page then has that origin) and waits until that document is
// committed and finished. A load still under way from before (a page a link led to shows its title
// before it finishes) is waited out first: its end must not be taken for this one's, or what the
// caller does next reaches the old document.
inline bool load_html_and_wait(WebKitWebView* view, const std::string& html, const std::string& base) {
  if (!spin_until([&] { return !webkit_web_view_is_loading(view); })) return false;
  return load_and_wait(view, [&] { webkit_web_view_load_html(view, html.c_str(), base.c_str()); }, base);
}

// Runs a script in the page's main frame and returns its result as a string (JSON.stringify it in
// the script for structured values); nothing on error or time-out.
inline std::optional<std::string> run_js(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::optional<std::string> value;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          r->value = text;
          g_free(text);
          g_object_unref(value);
        }
        if (error != nullptr) g_error_free(error);
        r->done = true;
      },
      &result);
  if (!spin_until([&] { return result.done; })) return std::nullopt;
  return result.value;
}

// An application built from the embedded configuration, with no facilities.
inline shell::App make_test_app(shell::MenuEventHandler menu_handler = {}) {
  auto config = load_embedded_config();
  shell::Builder builder;
  if (menu_handler) builder.on_menu_event(std::move(menu_handler));
  auto app = builder.build(std::move(*config));
  return *app;
}

// The embedded main-window entry with another label and no address of its own.
inline shell::WindowConfig test_window_config(const std::string& label) {
  auto config = load_embedded_config();
  shell::WindowConfig window = config->windows.front();
  window.label = label;
  window.url.clear();
  return window;
}

}  // namespace ivra::test
