#pragma once
// The world of the navigation, download and error-page tests: a real main window with the
// program's own hooks, every https host of the internet served offline by one loopback server
// (through tests/support/nav_proxy.py), and a fake desktop opener that records what it is handed.
// Header-only, for GUI test programs.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "gui_support.hpp"
#include "https_server.hpp"
#include "app/main_window.hpp"
#include "app/navigation_hooks.hpp"
#include "policy/throttle.hpp"
#include "base/service.hpp"
#include "shell/gobject_ptr.hpp"
#include "test_support.hpp"

namespace ivra::test {

inline const std::string OWN_HOST{SERVICE_DOMAIN};
inline const std::string OWN = "https://" + OWN_HOST;
inline const std::string HOME{HOME_ADDRESS};
inline const std::string DOWNLOAD_HOST = "download" + std::string(DOWNLOAD_DOMAIN_SUFFIX);

// The hosts the tests reach through the proxy; each gets the loopback server's certificate.
inline std::vector<std::string> served_hosts() {
  return {OWN_HOST, "www." + OWN_HOST, DOWNLOAD_HOST, "example.com", "newassets.hcaptcha.com"};
}

// A minimal page whose title tells the tests which one is shown.
inline std::string page(const std::string& title, const std::string& body = "") {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body>" + body +
         "</body></html>";
}

inline nlohmann::json html_route(const std::string& title, const std::string& body = "") {
  return {{"headers", {{"Content-Type", "text/html; charset=utf-8"}}}, {"body", page(title, body)}};
}

// Runs a program to its end while the main loop keeps running (the program may be waiting on
// this process's windows); true when it exits with status 0.
inline bool run_program(std::vector<std::string> args) {
  const pid_t pid = spawn_program(std::move(args));
  if (pid < 0) return false;
  int status = 0;
  if (!spin_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// nav_proxy.py in front of an HTTPS and a plain HTTP server. The destructor stops it.
class NavProxy {
 public:
  NavProxy(std::uint16_t https_port, std::uint16_t http_port) : dir_(make_temp_dir("nav-proxy")) {
    const std::string port_file = dir_ + "/port";
    pid_ = spawn_program({"python3", "-I", "-S", std::string(IVRA_SOURCE_DIR) + "/tests/support/nav_proxy.py",
                          "--https-port", std::to_string(https_port), "--http-port", std::to_string(http_port),
                          "--port-file", port_file});
    if (pid_ < 0) throw std::runtime_error("cannot start the proxy");
    const bool listening = spin_until([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(30));
    if (!listening) throw std::runtime_error("the proxy did not start listening");
    port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
  }
  ~NavProxy() {
    ::kill(pid_, SIGTERM);
    wait_for_exit(pid_);
  }
  NavProxy(const NavProxy&) = delete;
  NavProxy& operator=(const NavProxy&) = delete;

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The servers behind the proxy, with one set of routes served on both.
struct OfflineWeb {
  explicit OfflineWeb(const nlohmann::json& routes)
      : https(ScriptedServer::https(routes)), plain(ScriptedServer::plain(routes)), proxy(https.port(), plain.port()) {}

  // Points the program's web context at the proxy and trusts the server's certificate for the
  // served hosts, in that context only.
  void route_web_context() const {
    use_proxy(proxy.address());
    auto certificate =
        shell::adopt(g_tls_certificate_new_from_file((test_certificates().dir + "/server.pem").c_str(), nullptr));
    if (!certificate) throw std::runtime_error("cannot read the test server's certificate");
    for (const auto& host : served_hosts()) {
      webkit_web_context_allow_tls_certificate_for_host(shell::web_context(), certificate.get(), host.c_str());
    }
  }

  static void use_proxy(const std::string& address) {
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(address.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(shell::web_context()), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
  }

  // The paths the HTTPS server was asked for, oldest first.
  std::vector<std::string> https_paths() const {
    std::vector<std::string> out;
    for (const auto& request : https.requests()) out.push_back(request["path"].get<std::string>());
    return out;
  }
  std::size_t https_count(const std::string& path) const {
    const auto paths = https_paths();
    return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
  }

  ScriptedServer https;
  ScriptedServer plain;
  NavProxy proxy;
};

// The program's setup for one test program: the throttle, then the main window with the real
// hooks and the marker script, as startup builds it (without an address of its own).
struct MainWindowWorld {
  shell::App app = make_test_app();
  std::shared_ptr<shell::Window> window;

  MainWindowWorld() {
    app.manage(std::make_shared<ExternalThrottle>());
    auto created = shell::Window::create(app, test_window_config(std::string(MAIN_LABEL)), main_window_options(app));
    if (!created) throw std::runtime_error(created.error().text);
    window = *created;
  }
  WebKitWebView* view() const { return window->web_view(); }
};

// One offline web serving `Routes` and the program's main window, set up once for a test suite.
// The window stays until the program ends, so that none is torn down under a later test.
template <nlohmann::json (*Routes)()>
class OfflineWebSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    web_ = new OfflineWeb(Routes());
    world_ = new MainWindowWorld;
    web_->route_web_context();
  }
  static void TearDownTestSuite() {
    delete web_;
    web_ = nullptr;
  }

  static WebKitWebView* view() { return world_->view(); }

  static inline OfflineWeb* web_ = nullptr;
  static inline MainWindowWorld* world_ = nullptr;
};

// The lines written so far in one area, without the "[qor-desktop/<area>] " prefix.
inline std::vector<std::string> area_lines(const LogCapture& log, const std::string& area) {
  const std::string prefix = "[qor-desktop/" + area + "] ";
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

inline bool wait_for_lines(const LogCapture& log, const std::string& area, std::size_t count) {
  return spin_until([&] { return area_lines(log, area).size() >= count; });
}

inline std::string js_string(WebKitWebView* view, const std::string& expression) {
  return run_js(view, expression).value_or("<no result>");
}

inline std::string title_of(WebKitWebView* view) { return js_string(view, "document.title"); }

// A real pointer click through the X server (XTest, as a user's mouse would) on the centre of the
// first element matching `selector`, with the named modifier keys ("ctrl", "shift") held.
inline bool click(WebKitWebView* view, const std::string& selector, const std::vector<std::string>& keys = {}) {
  const auto centre = run_js(view,
                             "JSON.stringify((function(r){return [Math.round(r.left + r.width / 2),"
                             "Math.round(r.top + r.height / 2)]})(document.querySelector('" +
                                 selector + "').getBoundingClientRect()))");
  if (!centre) return false;
  const auto xy = nlohmann::json::parse(*centre);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &x, &y);
  GtkAllocation allocation;
  gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
  if (gtk_widget_get_has_window(GTK_WIDGET(view))) allocation.x = allocation.y = 0;
  x += allocation.x + xy[0].get<int>();
  y += allocation.y + xy[1].get<int>();
  std::vector<std::string> args{"xdotool", "mousemove", std::to_string(x), std::to_string(y)};
  for (const auto& key : keys) args.insert(args.end(), {"keydown", key});
  args.insert(args.end(), {"click", "1"});
  for (const auto& key : keys) args.insert(args.end(), {"keyup", key});
  return run_program(std::move(args));
}

// The web-content processes started by this test process (WebKit names them WebKitWebProcess).
// In the sandbox they are children of its bwrap process, so every descendant counts.
inline std::vector<pid_t> web_processes() {
  struct Process {
    pid_t ppid;
    std::string comm;
    std::string state;
  };
  std::map<pid_t, Process> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces, so read after its closing parenthesis.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Process process{0, text.substr(open + 1, close - open - 1), {}};
    std::istringstream rest(text.substr(close + 1));
    rest >> process.state >> process.ppid;
    all[std::stoi(name)] = process;
  }
  const auto descends_from_us = [&](pid_t pid) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      const auto it = all.find(pid);
      if (it == all.end()) return false;
      pid = it->second.ppid;
      if (pid == ::getpid()) return true;
    }
    return false;
  };
  std::vector<pid_t> out;
  for (const auto& [pid, process] : all) {
    if (process.comm.starts_with("WebKitWebProces") && process.state != "Z" && descends_from_us(pid)) {
      out.push_back(pid);
    }
  }
  return out;
}

}  // namespace ivra::test
