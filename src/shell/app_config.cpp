/*
 * Turns the embedded JSON configuration text into an AppConfig and reports any problem as an error
 * string, never as an exception. parse_app_config parses the text with exceptions off, copies the
 * top-level members, then the package members, then hands each entry of app.windows to
 * read_window. Both use read, which leaves a field at its default when the key is absent or null.
 * The first failure in list order is the error returned.
 */
#include "shell/app_config.hpp"

namespace ivra::shell {
namespace {

using nlohmann::json;

// Copies an optional member of the expected type; a member of another type is an error, so a
// typo in the configuration fails the build's start instead of silently taking a default.
template <class T>
std::expected<void, std::string> read(const json& object, const char* key, T& out) {
  const auto it = object.find(key);
  // An absent key and an explicit null are treated alike: out is left untouched, so a missing
  // "width" stays 800.
  if (it == object.end() || it->is_null()) return {};
  try {
    // get<T> throws json::exception when the stored value cannot convert to T, for example a
    // string where a bool is wanted.
    out = it->get<T>();
  } catch (const json::exception&) {
    return std::unexpected(std::string("configuration key `") + key + "` has the wrong type");
  }
  return {};
}

std::expected<WindowConfig, std::string> read_window(const json& entry) {
  if (!entry.is_object()) return std::unexpected("a window entry is not an object");
  WindowConfig w;
  // Every read in the braced list runs before the loop starts, so all well-typed keys are copied;
  // the loop only picks out the first error, in list order.
  for (auto result : {
           read(entry, "label", w.label), read(entry, "create", w.create), read(entry, "url", w.url),
           read(entry, "title", w.title), read(entry, "width", w.width), read(entry, "height", w.height),
           read(entry, "minWidth", w.min_width), read(entry, "minHeight", w.min_height),
           read(entry, "center", w.center), read(entry, "resizable", w.resizable),
           read(entry, "maximizable", w.maximizable), read(entry, "minimizable", w.minimizable),
           read(entry, "closable", w.closable), read(entry, "decorations", w.decorations),
           read(entry, "visible", w.visible), read(entry, "focus", w.focus), read(entry, "focusable", w.focusable),
           read(entry, "fullscreen", w.fullscreen), read(entry, "maximized", w.maximized),
           read(entry, "transparent", w.transparent), read(entry, "alwaysOnTop", w.always_on_top),
           read(entry, "alwaysOnBottom", w.always_on_bottom),
           read(entry, "visibleOnAllWorkspaces", w.visible_on_all_workspaces),
           read(entry, "contentProtected", w.content_protected), read(entry, "skipTaskbar", w.skip_taskbar),
           read(entry, "shadow", w.shadow), read(entry, "dragDropEnabled", w.drag_drop_enabled),
           read(entry, "zoomHotkeysEnabled", w.zoom_hotkeys_enabled),
           read(entry, "browserExtensionsEnabled", w.browser_extensions_enabled),
           read(entry, "incognito", w.incognito), read(entry, "javascriptEnabled", w.javascript_enabled),
           read(entry, "allowLinkPreview", w.allow_link_preview),
       }) {
    if (!result) return std::unexpected(result.error());
  }
  // The label is checked only after every key read with the right type, so a wrong-typed key is
  // reported ahead of a missing label.
  if (w.label.empty()) return std::unexpected("a window entry has no label");
  return w;
}

}  // namespace

const json* AppConfig::plugin(std::string_view name) const {
  const auto it = plugins.find(std::string(name));
  // Returns a pointer into plugins itself; it stays valid only while this AppConfig lives and
  // plugins is not modified.
  return it == plugins.end() ? nullptr : &*it;
}

std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text) {
  // With allow_exceptions false, malformed text yields a discarded value instead of throwing,
  // which is tested just below.
  const json doc = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("the configuration is not a JSON object");
  AppConfig config;
  // Both sections start as empty objects, so the lookups on them below simply find nothing when
  // the keys are absent.
  json package = json::object();
  json app = json::object();
  for (auto result : {read(doc, "productName", config.product_name), read(doc, "version", config.version),
                      read(doc, "identifier", config.identifier), read(doc, "package", package),
                      read(doc, "app", app), read(doc, "plugins", config.plugins)}) {
    if (!result) return std::unexpected(result.error());
  }
  for (auto result : {read(package, "name", config.package_name),
                      read(package, "description", config.package_description)}) {
    if (!result) return std::unexpected(result.error());
  }
  if (config.identifier.empty()) return std::unexpected("configuration key `identifier` is missing");
  // read into a json accepts a value of any JSON type, so this check is what rejects a plugins
  // value that is not an object.
  if (!config.plugins.is_object()) return std::unexpected("configuration key `plugins` is not an object");
  const auto windows = app.find("windows");
  if (windows != app.end()) {
    // Unlike read, this lookup does not skip null: an explicit null for app.windows fails here.
    if (!windows->is_array()) return std::unexpected("configuration key `app.windows` is not an array");
    for (const auto& entry : *windows) {
      auto window = read_window(entry);
      if (!window) return std::unexpected(window.error());
      config.windows.push_back(std::move(*window));
    }
  }
  return config;
}

}  // namespace ivra::shell
