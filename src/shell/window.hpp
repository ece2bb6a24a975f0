#pragma once
// A native window hosting one WebKit web view, built from a configuration window entry.
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/error.hpp"
#include "shell/app.hpp"
#include "shell/app_config.hpp"
#include "shell/browsing.hpp"
#include "shell/find_bar.hpp"
#include "shell/gobject_ptr.hpp"

namespace ivra::shell {

class MenuBar;

// The decisions a window asks its owner for. An empty slot leaves WebKit's own behaviour.
struct WebViewHooks {
  // Every navigation of the main frame and of sub-frames: true lets it go on.
  std::function<bool(const std::string& uri)> navigation;
  // A request for a new top-level window ("about:blank" when it has no address). No window is
  // ever created for it.
  std::function<void(const std::string& uri)> new_window;
  // A download is starting: true lets it go on, false cancels it.
  std::function<bool(const std::string& uri)> download_requested;
  // An allowed download has ended; `file` is where it was written (empty when it never got a place).
  std::function<void(const std::string& uri, bool success, const std::string& file)> download_finished;
};

// Why a load ended on the window's error page.
enum class LoadFailure { Network, Certificate, Other, RepeatedCrash };

// The page shown for a failed load, from the window's owner: HTML with no native powers, shown
// under the failed address.
using ErrorPage = std::function<std::string(const std::string& failing_uri, LoadFailure why)>;

// A crashed web process is reloaded at most `max` times per `period`; after that the error page
// stays, so a page that crashes its process at once cannot loop.
struct CrashReloads {
  std::size_t max = 0;
  std::chrono::seconds period{0};
};

struct WindowOptions {
  std::vector<std::string> main_frame_scripts;  // run at document start, main frame only
  WebViewHooks hooks;
  ErrorPage error_page;  // empty: the engine's own error page
  CrashReloads crash_reloads;
  bool browser_keys = false;  // find bar, print, history keys and buttons, Ctrl+scroll zoom, spelling
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  // Creates, shows and registers the window, which starts loading its configured address.
  // Main thread only.
  static std::expected<std::shared_ptr<Window>, Error> create(const App& app, const WindowConfig& config,
                                                              WindowOptions options);
  ~Window();

  const std::string& label() const { return label_; }
  // The label of the web view this window hosts (the same as the window's).
  const std::string& web_view_label() const { return label_; }

  // Requests to the web view and the window, from any thread; carried out on the main thread
  // (inline when called there) and answered when done.
  std::expected<void, Error> load_url(const std::string& uri);
  std::expected<void, Error> reload();
  std::expected<std::string, Error> current_url();
  std::expected<void, Error> unminimize();
  std::expected<void, Error> show();
  std::expected<void, Error> set_focus();
  std::expected<void, Error> zoom(ZoomChange change);

  // Main thread only.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  void install_menu(const MenuBar& menu);
  PageKeys* page_keys() const { return page_keys_.get(); }
  FindBar* find_bar() const { return find_bar_.get(); }
  std::weak_ptr<AppCore> core_handle() const { return core_; }
  void destroy();

  // Tests make an operation ("load_url", "reload", "current_url", "unminimize", "show",
  // "set_focus", "zoom") fail with the given error from now on.
  void fail_for_testing(const std::string& operation, Error error);

 private:
  Window(const App& app, std::string label, WindowOptions options);
  std::expected<void, Error> perform(const char* operation, const std::function<std::expected<void, Error>()>& fn);
  std::optional<Error> injected_failure(const std::string& operation);

  void on_destroyed();
  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  GtkWidget* on_create(WebKitNavigationAction* action);
  gboolean on_load_failed(const char* failing_uri, GError* error);
  void on_load_changed(WebKitLoadEvent event);
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason);
  void on_network_changed(gboolean available);
  void watch_network(bool watch);
  void show_error_page(const std::string& failing_uri, LoadFailure why);

  friend struct WindowSignals;
  friend struct DownloadSignals;

  std::weak_ptr<AppCore> core_;
  const std::string label_;
  WindowOptions options_;
  GtkWindow* window_ = nullptr;   // owned by GTK as a toplevel; cleared on destroy
  GtkBox* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by its container
  GtkAccelGroup* accel_group_ = nullptr;
  SignalConnection network_changed_;
  std::unique_ptr<PageKeys> page_keys_;
  std::unique_ptr<FindBar> find_bar_;

  bool error_page_pending_ = false;
  bool showing_error_page_ = false;
  std::deque<std::chrono::steady_clock::time_point> recent_crash_reloads_;

  std::mutex failures_mutex_;
  std::map<std::string, Error> failures_;

 public:
  // set_focus() with a launcher's activation token (see shell/activation.hpp); the same
  // operation for fail_for_testing.
  std::expected<void, Error> present(const std::string& activation_token);
  // --- what the window remembers between sessions (main thread) ---
 public:
  struct Remembered {
    int width = 0;  // the inner size it had when last neither maximized nor full screen
    int height = 0;
    bool maximized = false;
    double zoom = 1.0;  // the page's zoom level
  };
  Remembered remembered() const { return remembered_; }
  // Runs once as the window closes, with what it remembers at that moment.
  void on_close(std::function<void(const Remembered&)> fn) { on_close_ = std::move(fn); }

 private:
  friend struct RememberSignals;
  void track_remembered(const WindowConfig& config);
  Remembered remembered_;
  std::function<void(const Remembered&)> on_close_;
};

// The one web context of the program's windows (main thread). Tests give it a loopback proxy and
// trust their own certificates here; the program itself never does either.
WebKitWebContext* web_context();

// Sets the default icon of the program's windows from raw 8-bit RGBA pixels. Main thread.
void set_default_window_icon(const unsigned char* rgba, std::size_t size, int width, int height);

// A safe file name for a download: no directory part, no "..", no leading dot, no control
// characters; "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// The user's download directory ($XDG download dir, else ~/Downloads), created when missing.
std::string download_directory();

// A path in `directory` for `name` that does not exist yet: "name", "name (1).ext", ...
std::string unique_download_path(const std::string& directory, const std::string& name);

// The work area (the monitor minus panels) of the monitor a new centred window lands on, in
// logical pixels; 0 × 0 when there is no display. Main thread.
struct WorkArea {
  int width = 0;
  int height = 0;
};
WorkArea new_window_work_area();

}  // namespace ivra::shell
