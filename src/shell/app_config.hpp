#pragma once
// The application configuration, embedded at build time and read-only at run time.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra::shell {

struct WindowConfig {
  std::string label;
  bool create = true;  // whether the shell creates it at start-up by itself
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool incognito = false;
  bool javascript_enabled = true;
  bool allow_link_preview = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::vector<WindowConfig> windows;
  nlohmann::json plugins = nlohmann::json::object();  // facility sections by facility name

  const nlohmann::json* plugin(std::string_view name) const;
};

// Reads the embedded document; the error names the offending key.
std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text);

}  // namespace ivra::shell
