/*
 * Connects the web view's navigation, new-window and download callbacks to the URL policy. Each
 * address is parsed and classified, then kept in the view, handed to the external opener, or
 * refused; every external or refused decision gets one log line. When a download finishes, the
 * hook logs the result and then raises the user notification.
 */
#include "app/navigation_hooks.hpp"

#include "base/log.hpp"
#include "app/download_notice.hpp"
#include "app/main_window.hpp"
#include "policy/url_class.hpp"

namespace ivra {

bool route_navigation(const shell::App& app, const Url& url, std::string_view via) {
  const UrlClass cls = classify_url(url);
  switch (cls.kind) {
    case UrlClass::InView:
      return true;
    case UrlClass::External:
      // Written before the throttle is asked, so a skipped repeat still shows the decision.
      log_line("nav",
               std::string("browser via=").append(via) + " scheme=" + scheme_tag(url) + " host=" + host_tag(url));
      open_external(app, url);
      return false;
    case UrlClass::Blocked:
      log_line("nav", std::string("blocked via=").append(via) + " reason=" + std::string(cls.reason) +
                          " scheme=" + scheme_tag(url));
      return false;
  }
  // A kind outside the switch's cases is refused, not allowed.
  return false;
}

bool navigation_hook(const shell::App& app, const std::string& uri) {
  const auto url = Url::parse(uri);
  if (!url) {
    // NOTE: refused, not waved through: an address our parser rejects but the engine accepts would
    // otherwise pass the policy unjudged.
    log_line("nav", "blocked via=navigate reason=unparsable scheme=-");
    return false;
  }
  return route_navigation(app, *url, "navigate");
}

void new_window_hook(const shell::App& app, const std::string& uri) {
  const auto url = Url::parse(uri);
  // An unparsable new-window address is dropped without a line, unlike in navigation_hook, which
  // logs it.
  if (!url) return;
  // An own-origin page that may stay in the view is loaded into the main window itself rather than
  // in a new window.
  if (is_own_origin(*url) && classify_url(*url).kind == UrlClass::InView) {
    auto window = main_window(app);
    if (!window) {
      log_line("nav", "new_window dropped reason=no_main_window");
      return;
    }
    // Decide now, navigate afterwards: the engine is still waiting for this answer.
    app.spawn([window, target = url->href()] {
      if (auto loaded = window->load_url(target); !loaded) {
        log_line("nav", "new_window navigate failed err=" + loaded.error().text);
      }
    });
    return;
  }
  // route_navigation returns true only for an in-view address. Here that address is not
  // own-origin, so it is dropped with a line. External and blocked addresses were already handled
  // and logged inside route_navigation.
  if (route_navigation(app, *url, "new_window")) {
    log_line("nav", "new_window dropped reason=non_page scheme=" + scheme_tag(*url));
  }
}

bool download_hook(const std::string& uri) {
  const auto url = Url::parse(uri);
  // An unparsable download address is refused without a log line.
  if (!url) return false;
  if (download_allowed(*url)) return true;
  log_line("download", "blocked scheme=" + scheme_tag(*url) + " host=" + host_tag(*url));
  return false;
}

void download_finished_hook(bool success) {
  log_line("download", std::string("finished success=") + (success ? "true" : "false"));
}

shell::WebViewHooks navigation_hooks(const shell::App& app) {
  shell::WebViewHooks hooks;
  hooks.navigation = [app](const std::string& uri) { return navigation_hook(app, uri); };
  hooks.new_window = [app](const std::string& uri) { new_window_hook(app, uri); };
  hooks.download_requested = [](const std::string& uri) { return download_hook(uri); };
  hooks.download_finished = [app](const std::string&, bool success, const std::string& file) {
    download_finished_hook(success);
    notify_download_finished(app, success, file);
  };
  return hooks;
}

}  // namespace ivra
