#pragma once
// Native menus: a model of submenus with custom items (identified by text), the desktop's
// predefined items and separators, realised as a GtkMenuBar on each window.
#include <expected>
#include <memory>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtk/gtk.h>

#include "base/error.hpp"
#include "shell/app.hpp"

namespace ivra::shell {

class Window;

enum class PredefinedKind { About, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, CloseWindow };

struct AboutMetadata {
  std::string name;
  std::string version;
};

struct KeyAccelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};

// "CmdOrCtrl+R", "Ctrl+Shift+F5", ...; nothing when the text is not understood.
std::optional<KeyAccelerator> parse_accelerator(std::string_view text);

// Keys an item answers to only after the focused page left them unused (see PageKeys), as
// accelerator texts; the first is shown on the item. Texts the shell does not understand are left out.
using PageShortcuts = std::vector<std::string>;

// A custom text item whose activation reaches the application's menu-event handler.
class MenuItem {
 public:
  // An accelerator acts before the page sees the key; page shortcuts act after it.
  static std::expected<std::shared_ptr<MenuItem>, Error> create(std::string id, std::string text, bool enabled,
                                                                std::optional<std::string> accelerator,
                                                                PageShortcuts shortcuts = {});
  const std::string& id() const { return id_; }
  std::string text() const;
  bool enabled() const { return enabled_; }
  const std::optional<KeyAccelerator>& accelerator() const { return accelerator_; }
  const std::vector<KeyAccelerator>& shortcuts() const { return shortcuts_; }
  // Changes the label on every window showing the item; from any thread (posted to the main
  // thread and waited for).
  std::expected<void, Error> set_text(const App& app, const std::string& text);
  // Main thread: a realised widget that shows this item.
  void track_widget(GtkWidget* widget);

 private:
  friend class MenuBar;
  MenuItem(std::string id, std::string text, bool enabled, std::optional<KeyAccelerator> accelerator,
           std::vector<KeyAccelerator> shortcuts);
  const std::string id_;
  mutable std::mutex mutex_;
  std::string text_;
  const bool enabled_;
  const std::optional<KeyAccelerator> accelerator_;
  const std::vector<KeyAccelerator> shortcuts_;
  std::deque<GtkWidget*> widgets_;  // main thread; weak pointers (stable slots) into realised menus
};

// WebKit carries out the clipboard keys itself in the focused page, but not undo and redo: the
// editing items act on a key only when the page and WebKit left it unused, so a key is never
// carried out twice.
struct PredefinedItem {
  PredefinedKind kind;
  std::string label;
  std::optional<AboutMetadata> about;
  PageShortcuts shortcuts = {};
};

struct Separator {};

class Submenu;
using MenuEntry = std::variant<std::shared_ptr<MenuItem>, PredefinedItem, Separator, std::shared_ptr<Submenu>>;

class Submenu {
 public:
  static std::expected<std::shared_ptr<Submenu>, Error> create(std::string label, bool enabled,
                                                               std::vector<MenuEntry> entries);
  const std::string& label() const { return label_; }
  bool enabled() const { return enabled_; }
  const std::vector<MenuEntry>& entries() const { return entries_; }

 private:
  Submenu(std::string label, bool enabled, std::vector<MenuEntry> entries)
      : label_(std::move(label)), enabled_(enabled), entries_(std::move(entries)) {}
  std::string label_;
  bool enabled_;
  std::vector<MenuEntry> entries_;
};

class MenuBar {
 public:
  static std::expected<std::shared_ptr<MenuBar>, Error> create(std::vector<MenuEntry> entries);
  const std::vector<MenuEntry>& entries() const { return entries_; }

  // The first custom item with this identifier among the direct children of the top-level
  // submenus, in order.
  std::shared_ptr<MenuItem> find_item(std::string_view id) const;

  // Builds the widgets for one window (main thread); the window owns them.
  GtkWidget* realize(Window& window, GtkAccelGroup* accel_group) const;

 private:
  explicit MenuBar(std::vector<MenuEntry> entries) : entries_(std::move(entries)) {}
  std::vector<MenuEntry> entries_;
};

// Widget data keys tests and tools read back from live menus.
inline constexpr const char* MENU_ID_KEY = "ivra-menu-id";      // custom items: the identifier
inline constexpr const char* MENU_KIND_KEY = "ivra-menu-kind";  // "custom", "submenu", "separator", predefined name

const char* predefined_kind_name(PredefinedKind kind);  // "about", "quit", "undo", ..., "close_window"

}  // namespace ivra::shell
