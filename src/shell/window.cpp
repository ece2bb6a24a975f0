#include "shell/window.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/log.hpp"
#include "shell/activation.hpp"
#include "shell/app_core.hpp"
#include "shell/menu_bar.hpp"
#include "shell/sandbox.hpp"

namespace ivra::shell {
namespace {

constexpr const char* WINDOW_KEY = "ivra-window";

Window* window_of(gpointer object) { return static_cast<Window*>(g_object_get_data(G_OBJECT(object), WINDOW_KEY)); }

std::string user_dir(const char* base, const char* fallback_below_home) {
  if (base != nullptr && *base == '/') return base;
  return std::string(g_get_home_dir()) + "/" + fallback_below_home;
}

// One web context for the whole program, with the program's own data and cache directories and
// persistent cookies: without them every start (and every update) would sign the user out.
WebKitWebContext* shared_web_context() {
  static WebKitWebContext* context = [] {
    const std::string data = user_dir(g_getenv("XDG_DATA_HOME"), ".local/share") + "/ivra-qor-desktop";
    const std::string cache = user_dir(g_getenv("XDG_CACHE_HOME"), ".cache") + "/ivra-qor-desktop";
    g_mkdir_with_parents(data.c_str(), 0700);
    auto manager = adopt(webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                         cache.c_str(), nullptr));
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager.get());
    const std::string cookies = data + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // Before its first web process starts: the sandbox cannot be turned on later.
    enable_web_process_sandbox(ctx);
    return ctx;  // lives until the process ends
  }();
  return context;
}

LoadFailure failure_kind(GError* error) {
  // The network layer reports an unreachable server or proxy, and a name that does not resolve, in
  // GIO's own error domains rather than in WebKit's.
  if (error->domain == WEBKIT_NETWORK_ERROR || error->domain == G_IO_ERROR || error->domain == G_RESOLVER_ERROR) {
    return LoadFailure::Network;
  }
  if (error->domain == G_TLS_ERROR) return LoadFailure::Certificate;
  return LoadFailure::Other;
}

// Cancellations are not failures: our own hooks' refusals, a response turned into a download
// ("Frame load interrupted"), and a navigation the user replaced.
bool is_cancellation(GError* error) {
  if (error->domain == WEBKIT_POLICY_ERROR) return true;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return true;
  if (g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) return true;
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return true;
  return false;
}

// --- downloads ------------------------------------------------------------------------------

struct DownloadState {
  std::string uri;
  bool failed = false;
  std::string file;
};

}  // namespace

struct DownloadSignals {
  static gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    const std::string directory = download_directory();
    const std::string path = unique_download_path(directory, safe_download_name(suggested ? suggested : ""));
    // WebKit's own refusal to overwrite stays on, so a file that appears meanwhile fails the
    // download instead of being replaced.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, path.c_str());
    if (auto* state = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), "ivra-download"))) {
      state->file = path;
    }
    return TRUE;
  }

  static void failed(WebKitDownload* download, GError*, gpointer data) {
    (void)download;
    static_cast<DownloadState*>(data)->failed = true;
  }

  static void finished(WebKitDownload* download, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    WebKitWebView* view = webkit_download_get_web_view(download);
    Window* window = view ? window_of(view) : nullptr;
    if (window != nullptr && window->options_.hooks.download_finished) {
      window->options_.hooks.download_finished(state->uri, !state->failed, state->file);
    }
  }

  static void started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    Window* window = view ? window_of(view) : nullptr;
    if (window == nullptr || !window->options_.hooks.download_requested) return;
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    auto* state = new DownloadState{uri ? uri : "", false, {}};
    if (!window->options_.hooks.download_requested(state->uri)) {
      delete state;
      // A refused download ends in its one "blocked" line; its cancellation reports nothing more.
      webkit_download_cancel(download);
      return;
    }
    g_object_set_data_full(G_OBJECT(download), "ivra-download", state,
                           [](gpointer p) { delete static_cast<DownloadState*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(finished), state);
  }
};

// --- signal trampolines ---------------------------------------------------------------------

struct WindowSignals {
  static void destroyed(GtkWidget* widget, gpointer) {
    if (Window* w = window_of(widget)) w->on_destroyed();
  }
  // The close request (the title bar's button, the window manager, WM_DELETE_WINDOW) closes the
  // window here and now; a default handler further down the emission is not relied upon.
  static gboolean delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
    if (gtk_window_get_deletable(GTK_WINDOW(widget))) gtk_widget_destroy(widget);
    return TRUE;
  }
  static gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    Window* w = window_of(view);
    return w ? w->on_decide_policy(decision, type) : FALSE;
  }
  static GtkWidget* create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
    Window* w = window_of(view);
    return w ? w->on_create(action) : nullptr;
  }
  static gboolean load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer) {
    Window* w = window_of(view);
    return w ? w->on_load_failed(failing_uri, error) : FALSE;
  }
  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (Window* w = window_of(view)) w->on_load_changed(event);
  }
  static void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (Window* w = window_of(view)) w->on_web_process_terminated(reason);
  }
  static gboolean permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // The page gets no native powers: notifications, location, camera, microphone, clipboard and
    // device information are all refused.
    webkit_permission_request_deny(request);
    return TRUE;
  }
  static void network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
    static_cast<Window*>(data)->on_network_changed(available);
  }
};

// --- Window ---------------------------------------------------------------------------------

Window::Window(const App& app, std::string label, WindowOptions options)
    : core_(app.core().weak_from_this()), label_(std::move(label)), options_(std::move(options)) {}

Window::~Window() = default;

std::expected<std::shared_ptr<Window>, Error> Window::create(const App& app, const WindowConfig& config,
                                                             WindowOptions options) {
  if (!app.on_main_thread()) return std::unexpected(Error::shell("windows are created on the main thread only"));
  if (config.label.empty()) return std::unexpected(Error::shell("a window needs a label"));
  if (app.window(config.label)) return std::unexpected(Error::shell("a window labelled " + config.label + " exists"));

  std::shared_ptr<Window> self(new Window(app, config.label, std::move(options)));

  WebKitWebContext* context = shared_web_context();
  static bool downloads_connected = false;
  if (!downloads_connected) {
    g_signal_connect(context, "download-started", G_CALLBACK(DownloadSignals::started), nullptr);
    downloads_connected = true;
  }

  auto content = adopt(webkit_user_content_manager_new());
  for (const auto& source : self->options_.main_frame_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
  auto settings = adopt(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), config.javascript_enabled);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  // With a new-window hook every window-open request is answered by it and none creates a window;
  // the engine's pop-up blocker would only keep a script's request (from a timer, after a fetch)
  // from reaching the hook, where it is judged, logged and sent on.
  if (self->options_.hooks.new_window) {
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  }

  self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content.get(), "settings", settings.get(), nullptr));
  self->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  self->box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_box_pack_end(self->box_, GTK_WIDGET(self->view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->box_));
  self->accel_group_ = gtk_accel_group_new();
  gtk_window_add_accel_group(self->window_, self->accel_group_);
  g_object_unref(self->accel_group_);  // the window holds it
  self->page_keys_ = std::make_unique<PageKeys>(self->window_);
  if (self->options_.browser_keys) {
    self->find_bar_ = std::make_unique<FindBar>(self->box_, self->view_);
    add_browser_keys(*self->page_keys_, self->view_, *self->find_bar_);
  }

  g_object_set_data(G_OBJECT(self->window_), WINDOW_KEY, self.get());
  g_object_set_data(G_OBJECT(self->view_), WINDOW_KEY, self.get());

  GtkWindow* w = self->window_;
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_deletable(w, config.closable);
  gtk_window_set_keep_above(w, config.always_on_top);
  gtk_window_set_keep_below(w, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
  gtk_window_set_accept_focus(w, config.focusable);
  gtk_window_set_focus_on_map(w, config.focus);
  if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (config.visible_on_all_workspaces) gtk_window_stick(w);
  if (config.maximized) gtk_window_maximize(w);
  if (config.fullscreen) gtk_window_fullscreen(w);

  g_signal_connect(w, "destroy", G_CALLBACK(WindowSignals::destroyed), nullptr);
  g_signal_connect(w, "delete-event", G_CALLBACK(WindowSignals::delete_event), nullptr);
  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(WindowSignals::decide_policy), nullptr);
  g_signal_connect(self->view_, "create", G_CALLBACK(WindowSignals::create), nullptr);
  g_signal_connect(self->view_, "load-failed", G_CALLBACK(WindowSignals::load_failed), nullptr);
  g_signal_connect(self->view_, "load-changed", G_CALLBACK(WindowSignals::load_changed), nullptr);
  g_signal_connect(self->view_, "web-process-terminated", G_CALLBACK(WindowSignals::web_process_terminated),
                   nullptr);
  g_signal_connect(self->view_, "permission-request", G_CALLBACK(WindowSignals::permission_request), nullptr);

  self->track_remembered(config);
  app.core().add_window(self);
  // The first load is asked for before the window is shown: WebKit then sees the page go from
  // hidden to visible. Shown first, WebKit 2.50 counts the page as never visible and keeps pinging
  // its web process as a background one (its responsiveness check, at 20 s, 40 s, 80 s, ...),
  // waking both processes for the rest of the session.
  if (!config.url.empty()) webkit_web_view_load_uri(self->view_, config.url.c_str());
  if (config.visible) gtk_widget_show_all(GTK_WIDGET(w));
  if (config.visible && config.focus) gtk_widget_grab_focus(GTK_WIDGET(self->view_));
  return self;
}

void Window::destroy() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void Window::on_destroyed() {
  if (auto closing = std::exchange(on_close_, nullptr)) closing(remembered_);
  network_changed_.disconnect();
  if (view_ != nullptr) g_object_set_data(G_OBJECT(view_), WINDOW_KEY, nullptr);
  window_ = nullptr;
  view_ = nullptr;
  box_ = nullptr;
  menu_bar_ = nullptr;
  // The registry holds the last reference; keep this object alive until the call returns.
  auto keep = shared_from_this();
  if (auto core = core_.lock()) core->window_destroyed(label_);
}

void Window::install_menu(const MenuBar& menu) {
  if (window_ == nullptr) return;
  if (menu_bar_ != nullptr) {
    page_keys_->remove_owned_by(menu_bar_);
    gtk_widget_destroy(menu_bar_);
  }
  menu_bar_ = menu.realize(*this, accel_group_);
  gtk_box_pack_start(box_, menu_bar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menu_bar_);
}

gboolean Window::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      if (!options_.hooks.navigation) return FALSE;
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (options_.hooks.navigation(uri ? uri : "")) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Let it through so that `create` fires; the new-window hook judges it there.
      webkit_policy_decision_use(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      if (!options_.hooks.download_requested) return FALSE;
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // A main-frame response the view cannot show (a spreadsheet, an octet stream) becomes a
      // download, which the download hook then judges; otherwise it would be dropped silently.
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
          !webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      return FALSE;
    }
  }
  return FALSE;
}

GtkWidget* Window::on_create(WebKitNavigationAction* action) {
  if (!options_.hooks.new_window) return nullptr;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  options_.hooks.new_window((uri == nullptr || *uri == '\0') ? "about:blank" : uri);
  return nullptr;  // never a new window
}

gboolean Window::on_load_failed(const char* failing_uri, GError* error) {
  if (is_cancellation(error)) return TRUE;
  if (!options_.error_page) return FALSE;
  show_error_page(failing_uri ? failing_uri : "", failure_kind(error));
  return TRUE;
}

void Window::show_error_page(const std::string& failing_uri, LoadFailure why) {
  if (view_ == nullptr || !options_.error_page) return;
  error_page_pending_ = true;
  webkit_web_view_load_alternate_html(view_, options_.error_page(failing_uri, why).c_str(), failing_uri.c_str(),
                                      nullptr);
}

void Window::on_load_changed(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_FINISHED) {
    if (auto core = core_.lock()) core->first_load_finished();
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  showing_error_page_ = error_page_pending_;
  error_page_pending_ = false;
  watch_network(showing_error_page_);
}

// The network is watched only while the error page is up: the default monitor talks to the system
// bus (NetworkManager) or a netlink socket and wakes this process on every change, which a page
// that loaded has no use for.
void Window::watch_network(bool watch) {
  if (!watch) {
    network_changed_.disconnect();
    return;
  }
  if (network_changed_.connected()) return;
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  network_changed_ = SignalConnection(
      monitor, g_signal_connect(monitor, "network-changed", G_CALLBACK(WindowSignals::network_changed), this));
}

void Window::on_network_changed(gboolean available) {
  // Retry by itself once the network is back, as a browser tab does.
  if (available && showing_error_page_ && view_ != nullptr) webkit_web_view_reload(view_);
}

void Window::on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || view_ == nullptr) return;
  const char* word = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded_memory_limit" : "crashed";
  const auto now = std::chrono::steady_clock::now();
  const CrashReloads& budget = options_.crash_reloads;
  while (!recent_crash_reloads_.empty() && now - recent_crash_reloads_.front() >= budget.period) {
    recent_crash_reloads_.pop_front();
  }
  if (recent_crash_reloads_.size() < budget.max) {
    recent_crash_reloads_.push_back(now);
    log_line("nav", std::string("web_process_terminated reason=") + word + " → reload");
    webkit_web_view_reload(view_);
    return;
  }
  log_line("nav", std::string("web_process_terminated reason=") + word + " → error_page");
  const char* uri = webkit_web_view_get_uri(view_);
  show_error_page(uri ? uri : "", LoadFailure::RepeatedCrash);
}

std::optional<Error> Window::injected_failure(const std::string& operation) {
  std::lock_guard lock(failures_mutex_);
  const auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

void Window::fail_for_testing(const std::string& operation, Error error) {
  std::lock_guard lock(failures_mutex_);
  failures_[operation] = std::move(error);
}

std::expected<void, Error> Window::perform(const char* operation,
                                           const std::function<std::expected<void, Error>()>& fn) {
  if (auto failure = injected_failure(operation)) return std::unexpected(*failure);
  auto core = core_.lock();
  if (!core) return std::unexpected(Error::shell("the application has ended"));
  std::expected<void, Error> result;
  auto ran = core->run_on_main([&] {
    if (view_ == nullptr || window_ == nullptr) {
      result = std::unexpected(Error::shell("the window " + label_ + " is closed"));
      return;
    }
    result = fn();
  });
  if (!ran) return ran;
  return result;
}

std::expected<void, Error> Window::load_url(const std::string& uri) {
  return perform("load_url", [&]() -> std::expected<void, Error> {
    webkit_web_view_load_uri(view_, uri.c_str());
    return {};
  });
}

std::expected<void, Error> Window::reload() {
  return perform("reload", [&]() -> std::expected<void, Error> {
    webkit_web_view_reload(view_);
    return {};
  });
}

std::expected<std::string, Error> Window::current_url() {
  std::string uri;
  auto done = perform("current_url", [&]() -> std::expected<void, Error> {
    const char* current = webkit_web_view_get_uri(view_);
    if (current == nullptr) return std::unexpected(Error::shell("the web view has no address yet"));
    uri = current;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return uri;
}

std::expected<void, Error> Window::unminimize() {
  return perform("unminimize", [&]() -> std::expected<void, Error> {
    gtk_window_deiconify(window_);
    return {};
  });
}

std::expected<void, Error> Window::show() {
  return perform("show", [&]() -> std::expected<void, Error> {
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  });
}

std::expected<void, Error> Window::set_focus() {
  return perform("set_focus", [&]() -> std::expected<void, Error> {
    gtk_window_present(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  });
}

std::expected<void, Error> Window::zoom(ZoomChange change) {
  return perform("zoom", [&]() -> std::expected<void, Error> {
    zoom_view(view_, change);
    return {};
  });
}

WebKitWebContext* web_context() { return shared_web_context(); }

// --- icon and download helpers --------------------------------------------------------------

void set_default_window_icon(const unsigned char* rgba, std::size_t size, int width, int height) {
  if (rgba == nullptr || size < static_cast<std::size_t>(width) * height * 4) return;
  GBytes* bytes = g_bytes_new(rgba, static_cast<gsize>(width) * height * 4);
  auto pixbuf = adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pixbuf.get());
}

std::string safe_download_name(std::string_view suggested) {
  // Only the last path component counts, whichever separator the server used.
  const auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (const char c : suggested) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    name += c;
  }
  // No hidden files (".bashrc") and no "." or ".." entries.
  const auto first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.empty()) name = "download";
  if (name.size() > 200) name.resize(200);
  return name;
}

std::string download_directory() {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string dir = (special != nullptr && *special != '\0') ? special : std::string(g_get_home_dir()) + "/Downloads";
  g_mkdir_with_parents(dir.c_str(), 0755);
  return dir;
}

std::string unique_download_path(const std::string& directory, const std::string& name) {
  std::string stem = name;
  std::string ext;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 0;; ++n) {
    const std::string candidate =
        directory + "/" + (n == 0 ? name : stem + " (" + std::to_string(n) + ")" + ext);
    if (!g_file_test(candidate.c_str(), G_FILE_TEST_EXISTS)) return candidate;
  }
}

std::expected<void, Error> Window::present(const std::string& activation_token) {
  return perform("set_focus", [&]() -> std::expected<void, Error> {
    present_with_token(window_, activation_token);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  });
}

// --- what the window remembers ------------------------------------------------------------

// GTK's own advice for saving a window's size: take gtk_window_get_size() as the window manager
// reports changes, and not while maximized or full screen, so that a restored window comes back
// at the size it had before it filled the screen. By the time a window is destroyed it is already
// hidden and that size is gone, hence the running record.
struct RememberSignals {
  static gboolean configured(GtkWidget* widget, GdkEventConfigure*, gpointer) {
    Window* w = window_of(widget);
    if (w == nullptr) return FALSE;
    const GdkWindowState state = gdk_window_get_state(gtk_widget_get_window(widget));
    if ((state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0) {
      gtk_window_get_size(GTK_WINDOW(widget), &w->remembered_.width, &w->remembered_.height);
    }
    return FALSE;
  }
  static gboolean state_changed(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
    if (Window* w = window_of(widget)) w->remembered_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
  }
  static void zoom_changed(WebKitWebView* view, GParamSpec*, gpointer) {
    if (Window* w = window_of(view)) w->remembered_.zoom = webkit_web_view_get_zoom_level(view);
  }
};

void Window::track_remembered(const WindowConfig& config) {
  remembered_ = {config.width, config.height, config.maximized, webkit_web_view_get_zoom_level(view_)};
  g_signal_connect(window_, "configure-event", G_CALLBACK(RememberSignals::configured), nullptr);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(RememberSignals::state_changed), nullptr);
  g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(RememberSignals::zoom_changed), nullptr);
}

WorkArea new_window_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {};
  // GTK centres a new window on the monitor under the pointer.
  GdkMonitor* monitor = nullptr;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

}  // namespace ivra::shell
