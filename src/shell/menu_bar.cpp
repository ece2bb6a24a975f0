/*
 * Turns a menu model of custom items, predefined items, separators and submenus into GTK 3 menu
 * widgets for one window, and parses the textual key accelerators the model carries. Each
 * activatable widget gets a heap ItemTarget that is freed with its signal closure. On activation,
 * the application core and window are looked up afresh through a weak pointer and a window label.
 * Then either the custom item's id is dispatched to the core or the built-in action runs. Custom
 * items remember their realised widgets so set_text relabels every live copy, and page shortcuts
 * are registered under the bar that made them.
 */
#include "shell/menu_bar.hpp"

#include <webkit2/webkit2.h>

#include "shell/app_core.hpp"
#include "shell/browsing.hpp"
#include "shell/window.hpp"

namespace ivra::shell {
namespace {

// What an activated item needs to find its application and window, owned by the signal closure.
struct ItemTarget {
  // Weak, so a menu that outlives the core only makes activation do nothing.
  std::weak_ptr<AppCore> core;
  std::string window_label;
  std::string id;  // custom items
  // Used only for predefined items; custom items leave it at its default.
  PredefinedKind kind = PredefinedKind::About;
  std::optional<AboutMetadata> about;
};

// Runs when the closure is destroyed, freeing each target once.
void free_target(gpointer data, GClosure*) { delete static_cast<ItemTarget*>(data); }

GtkWindow* target_window(const ItemTarget& target) {
  // Returns null when the core is gone or no window answers to the label.
  auto core = target.core.lock();
  if (!core) return nullptr;
  auto window = core->window(target.window_label);
  return window ? window->gtk_window() : nullptr;
}

void show_about(GtkWindow* parent, const AboutMetadata& about) {
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* box = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(box, about.name.c_str());
  gtk_about_dialog_set_version(box, about.version.c_str());
  // An empty icon name keeps GTK from showing a broken image in place of a logo.
  gtk_about_dialog_set_logo_icon_name(box, "");
  if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Any response, including closing, destroys the dialog.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);  // never show_all: it would reveal the empty logo and credits parts
}

void edit_focused(GtkWindow* window, PredefinedKind kind) {
  // Acts on whichever widget holds keyboard focus in the target window; with no window or no
  // focus, nothing happens.
  GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
  if (focus == nullptr) return;
  if (WEBKIT_IS_WEB_VIEW(focus)) {
    const char* command = nullptr;
    switch (kind) {
      case PredefinedKind::Undo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
      case PredefinedKind::Redo: command = WEBKIT_EDITING_COMMAND_REDO; break;
      case PredefinedKind::Cut: command = WEBKIT_EDITING_COMMAND_CUT; break;
      case PredefinedKind::Copy: command = WEBKIT_EDITING_COMMAND_COPY; break;
      case PredefinedKind::Paste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
      case PredefinedKind::SelectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
      // Kinds without an editing command send nothing.
      default: return;
    }
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
    return;
  }
  if (GTK_IS_EDITABLE(focus)) {
    GtkEditable* editable = GTK_EDITABLE(focus);
    switch (kind) {
      case PredefinedKind::Cut: gtk_editable_cut_clipboard(editable); break;
      case PredefinedKind::Copy: gtk_editable_copy_clipboard(editable); break;
      case PredefinedKind::Paste: gtk_editable_paste_clipboard(editable); break;
      // An end of -1 means up to the end of the text.
      case PredefinedKind::SelectAll: gtk_editable_select_region(editable, 0, -1); break;
      default: break;  // GTK 3 editables keep no undo history of their own
    }
  }
}

void activate_predefined(GtkMenuItem*, gpointer data) {
  const auto& target = *static_cast<ItemTarget*>(data);
  GtkWindow* window = target_window(target);
  switch (target.kind) {
    case PredefinedKind::About:
      // Missing metadata shows the dialog with default-constructed fields.
      show_about(window, target.about.value_or(AboutMetadata{}));
      break;
    case PredefinedKind::Quit:
      // Quit goes to the core and needs no window.
      if (auto core = target.core.lock()) core->request_exit();
      break;
    case PredefinedKind::Minimize:
      if (window) gtk_window_iconify(window);
      break;
    case PredefinedKind::Maximize:
      if (window) {
        // Toggles: a maximised window is restored, and any other is maximised.
        if (gtk_window_is_maximized(window)) {
          gtk_window_unmaximize(window);
        } else {
          gtk_window_maximize(window);
        }
      }
      break;
    case PredefinedKind::CloseWindow:
      if (window) gtk_window_close(window);
      break;
    default:
      // The remaining kinds are editing actions for the focused widget.
      edit_focused(window, target.kind);
  }
}

void activate_custom(GtkMenuItem*, gpointer data) {
  const auto& target = *static_cast<ItemTarget*>(data);
  // Only the id reaches the core; once the core is gone, the event is dropped.
  if (auto core = target.core.lock()) core->dispatch_menu_event(target.id);
}

std::vector<KeyAccelerator> parse_shortcuts(const PageShortcuts& texts) {
  std::vector<KeyAccelerator> keys;
  for (const auto& text : texts) {
    // Texts that do not parse are dropped without error, so the result can be shorter than the
    // input.
    if (auto key = parse_accelerator(text)) keys.push_back(*key);
  }
  return keys;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Only ASCII letters change; other bytes, including UTF-8 sequences, are kept.
  for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

}  // namespace

// These names are stored on widgets under MENU_KIND_KEY. A value outside the enum gives "unknown".
const char* predefined_kind_name(PredefinedKind kind) {
  switch (kind) {
    case PredefinedKind::About: return "about";
    case PredefinedKind::Quit: return "quit";
    case PredefinedKind::Undo: return "undo";
    case PredefinedKind::Redo: return "redo";
    case PredefinedKind::Cut: return "cut";
    case PredefinedKind::Copy: return "copy";
    case PredefinedKind::Paste: return "paste";
    case PredefinedKind::SelectAll: return "select_all";
    case PredefinedKind::Minimize: return "minimize";
    case PredefinedKind::Maximize: return "maximize";
    case PredefinedKind::CloseWindow: return "close_window";
  }
  return "unknown";
}

// Splits on '+': every part but the last must be a modifier, matched case-insensitively, and the
// last names the key. For example, "CmdOrCtrl+Shift+A" sets Control and Shift with key 'a', while
// "Hyper+A" fails on the unknown modifier. Empty text never enters the loop and fails at the final
// check.
std::optional<KeyAccelerator> parse_accelerator(std::string_view text) {
  KeyAccelerator accel;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Searching from index 1 keeps a leading '+' in the part. In "Ctrl++" the first part is
    // "Ctrl", and the remaining "+" becomes the key.
    const auto plus = rest.find('+', 1);  // "Ctrl++" names the plus key
    const std::string_view raw = rest.substr(0, plus);
    const std::string part = lower(raw);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    const bool last = rest.empty();
    if (!last) {
      if (part == "cmdorctrl" || part == "commandorcontrol" || part == "ctrl" || part == "control") {
        accel.modifiers = GdkModifierType(accel.modifiers | GDK_CONTROL_MASK);
      } else if (part == "shift") {
        accel.modifiers = GdkModifierType(accel.modifiers | GDK_SHIFT_MASK);
      } else if (part == "alt" || part == "option") {
        accel.modifiers = GdkModifierType(accel.modifiers | GDK_MOD1_MASK);
      } else if (part == "super" || part == "meta" || part == "cmd" || part == "command") {
        accel.modifiers = GdkModifierType(accel.modifiers | GDK_SUPER_MASK);
      } else {
        return std::nullopt;
      }
      continue;
    }
    // A one-byte key uses its lower-cased character, so "Ctrl+A" and "Ctrl+a" give the same
    // keyval.
    if (part.size() == 1) {
      accel.key = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(part[0])));
    } else if (const std::string exact(raw); gdk_keyval_from_name(exact.c_str()) != GDK_KEY_VoidSymbol) {
      accel.key = gdk_keyval_from_name(exact.c_str());  // key names such as "KP_Add" are case-sensitive
    } else {
      std::string name = part;
      name[0] = static_cast<char>(g_ascii_toupper(name[0]));  // "f5" → "F5", "escape" → "Escape"
      accel.key = gdk_keyval_from_name(name.c_str());
    }
    // An unknown key name rejects the whole accelerator.
    if (accel.key == 0 || accel.key == GDK_KEY_VoidSymbol) return std::nullopt;
  }
  if (accel.key == 0) return std::nullopt;
  return accel;
}

MenuItem::MenuItem(std::string id, std::string text, bool enabled, std::optional<KeyAccelerator> accelerator,
                   std::vector<KeyAccelerator> shortcuts)
    : id_(std::move(id)),
      text_(std::move(text)),
      enabled_(enabled),
      accelerator_(accelerator),
      shortcuts_(std::move(shortcuts)) {}

std::expected<std::shared_ptr<MenuItem>, Error> MenuItem::create(std::string id, std::string text, bool enabled,
                                                                 std::optional<std::string> accelerator,
                                                                 PageShortcuts shortcuts) {
  // Only the id is required; the text may be empty.
  if (id.empty()) return std::unexpected(Error::shell("a custom menu item needs an identifier"));
  // An accelerator the shell cannot understand leaves the item without one.
  std::optional<KeyAccelerator> accel = accelerator ? parse_accelerator(*accelerator) : std::nullopt;
  return std::shared_ptr<MenuItem>(
      new MenuItem(std::move(id), std::move(text), enabled, accel, parse_shortcuts(shortcuts)));
}

void MenuItem::track_widget(GtkWidget* widget) {
  // Weak pointers in stable slots, so label changes reach every realisation still alive.
  auto& slot = widgets_.emplace_back(widget);
  // When the widget is destroyed, GObject sets the slot to null, which set_text then skips.
  g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&slot));
}

std::string MenuItem::text() const {
  // text_ is read under the same mutex that set_text writes it under.
  std::lock_guard lock(mutex_);
  return text_;
}

std::expected<void, Error> MenuItem::set_text(const App& app, const std::string& text) {
  // The stored text and the labels both change in the closure given to run_on_main, whose result
  // is returned unchanged.
  return app.run_on_main([&] {
    {
      std::lock_guard lock(mutex_);
      text_ = text;
    }
    for (GtkWidget* widget : widgets_) {
      if (widget != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
    }
  });
}

std::expected<std::shared_ptr<Submenu>, Error> Submenu::create(std::string label, bool enabled,
                                                               std::vector<MenuEntry> entries) {
  return std::shared_ptr<Submenu>(new Submenu(std::move(label), enabled, std::move(entries)));
}

std::expected<std::shared_ptr<MenuBar>, Error> MenuBar::create(std::vector<MenuEntry> entries) {
  return std::shared_ptr<MenuBar>(new MenuBar(std::move(entries)));
}

// Looks only at items directly inside top-level submenus, so top-level items and items in nested
// submenus are not found. The first matching id wins, and the result is null when none matches.
std::shared_ptr<MenuItem> MenuBar::find_item(std::string_view id) const {
  for (const auto& top : entries_) {
    const auto* submenu = std::get_if<std::shared_ptr<Submenu>>(&top);
    if (submenu == nullptr) continue;
    for (const auto& entry : (*submenu)->entries()) {
      const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry);
      if (item != nullptr && (*item)->id() == id) return *item;
    }
  }
  return nullptr;
}

namespace {

struct Realizer {
  std::weak_ptr<AppCore> core;
  std::string window_label;
  GtkAccelGroup* accel_group;
  PageKeys* page_keys;
  // Key under which this bar's page shortcuts are registered.
  const void* owner;  // the realised bar, whose page keys go with it

  // Shows the first key on the item (for the eye, and for screen readers, whose key binding of a
  // menu item is what its accelerator label shows) and lets every key activate the item once the
  // focused content has left it unused.
  void add_shortcuts(GtkWidget* widget, const std::vector<KeyAccelerator>& keys) const {
    if (keys.empty()) return;
    // Only the first key is displayed; the others still work.
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); GTK_IS_ACCEL_LABEL(label)) {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), keys.front().key, keys.front().modifiers);
    }
    // Without page keys the label still shows the key, but only an accelerator group entry can
    // activate it.
    if (page_keys == nullptr) return;
    // Each key activates the widget as if the item were chosen.
    for (const auto& key : keys) page_keys->add(key, [widget] { gtk_widget_activate(widget); }, owner);
  }

  GtkWidget* entry(const MenuEntry& e) const {
    // Dispatches to the make overload matching the variant's alternative.
    return std::visit([this](const auto& value) { return make(value); }, e);
  }

  GtkWidget* make(const std::shared_ptr<MenuItem>& item) const {
    GtkWidget* widget = gtk_menu_item_new_with_label(item->text().c_str());
    // The id is copied onto the widget and freed with it.
    g_object_set_data_full(G_OBJECT(widget), MENU_ID_KEY, g_strdup(item->id().c_str()), g_free);
    g_object_set_data(G_OBJECT(widget), MENU_KIND_KEY, const_cast<char*>("custom"));
    gtk_widget_set_sensitive(widget, item->enabled());
    g_signal_connect_data(widget, "activate", G_CALLBACK(activate_custom),
                          new ItemTarget{core, window_label, item->id(), {}, {}}, free_target, GConnectFlags(0));
    if (item->accelerator()) {
      // GTK_ACCEL_VISIBLE makes the window's group both handle the key and show it on the label.
      gtk_widget_add_accelerator(widget, "activate", accel_group, item->accelerator()->key,
                                 item->accelerator()->modifiers, GTK_ACCEL_VISIBLE);
    }
    add_shortcuts(widget, item->shortcuts());
    item->track_widget(widget);
    return widget;
  }

  GtkWidget* make(const PredefinedItem& item) const {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    // Predefined items are never made insensitive here and get no accelerator group entry; their
    // keys come only from page shortcuts.
    g_object_set_data(G_OBJECT(widget), MENU_KIND_KEY, const_cast<char*>(predefined_kind_name(item.kind)));
    g_signal_connect_data(widget, "activate", G_CALLBACK(activate_predefined),
                          new ItemTarget{core, window_label, {}, item.kind, item.about}, free_target,
                          GConnectFlags(0));
    add_shortcuts(widget, parse_shortcuts(item.shortcuts));
    return widget;
  }

  GtkWidget* make(const Separator&) const {
    GtkWidget* widget = gtk_separator_menu_item_new();
    g_object_set_data(G_OBJECT(widget), MENU_KIND_KEY, const_cast<char*>("separator"));
    return widget;
  }

  GtkWidget* make(const std::shared_ptr<Submenu>& submenu) const {
    GtkWidget* widget = gtk_menu_item_new_with_label(submenu->label().c_str());
    g_object_set_data(G_OBJECT(widget), MENU_KIND_KEY, const_cast<char*>("submenu"));
    gtk_widget_set_sensitive(widget, submenu->enabled());
    GtkWidget* menu = gtk_menu_new();
    // Sharing the window's group lets accelerators of items inside the submenu work and display.
    gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
    // Recurses through entry, so submenus nest to any depth.
    for (const auto& child : submenu->entries()) gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry(child));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu);
    return widget;
  }
};

}  // namespace

GtkWidget* MenuBar::realize(Window& window, GtkAccelGroup* accel_group) const {
  GtkWidget* bar = gtk_menu_bar_new();
  // The bar itself is the owner, so page keys of different bars stay apart.
  Realizer realizer{window.core_handle(), window.label(), accel_group, window.page_keys(), bar};
  for (const auto& entry : entries_) gtk_menu_shell_append(GTK_MENU_SHELL(bar), realizer.entry(entry));
  return bar;
}

}  // namespace ivra::shell
