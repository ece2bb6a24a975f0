#include "shell/browsing.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "shell/find_bar.hpp"
#include "shell/gobject_ptr.hpp"

namespace ivra::shell {
namespace {

constexpr guint SHORTCUT_MODIFIERS = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
constexpr double ZOOM_EPSILON = 0.001;

bool is_letter(guint keyval) { return gdk_keyval_to_lower(keyval) != gdk_keyval_to_upper(keyval); }

// The modifiers held for a key, with those the layout used to produce the key left out where that
// makes sense: Ctrl++ is Ctrl+Shift+= on many layouts and must match "Ctrl++", while
// Ctrl+Shift+W must not pass for Ctrl+W.
guint shortcut_modifiers(const GdkEventKey& event, guint* keyval) {
  GdkModifierType consumed = GdkModifierType(0);
  guint translated = event.keyval;
  gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gdk_window_get_display(event.window)),
                                      event.hardware_keycode, GdkModifierType(event.state), event.group, &translated,
                                      nullptr, nullptr, &consumed);
  *keyval = gdk_keyval_to_lower(translated);
  const guint held = event.state & SHORTCUT_MODIFIERS;
  return is_letter(translated) ? held : held & ~consumed;
}

}  // namespace

// --- page-first shortcuts -------------------------------------------------------------------

PageKeys::PageKeys(GtkWindow* window) {
  // After GTK's own handling: a key reaches this handler only once the focused widget (the web
  // view, after its page) left it unused.
  key_press_ = SignalConnection(window, g_signal_connect_after(window, "key-press-event", G_CALLBACK(key_pressed), this));
}

void PageKeys::add(KeyAccelerator key, std::function<void()> action, const void* owner) {
  key.key = gdk_keyval_to_lower(key.key);
  entries_.push_back(Entry{key, std::move(action), owner});
}

void PageKeys::remove_owned_by(const void* owner) {
  std::erase_if(entries_, [owner](const Entry& entry) { return entry.owner == owner; });
}

gboolean PageKeys::key_pressed(GtkWidget*, GdkEventKey* event, gpointer self) {
  return static_cast<PageKeys*>(self)->dispatch(*event) ? TRUE : FALSE;
}

bool PageKeys::dispatch(const GdkEventKey& event) const {
  guint keyval = 0;
  const guint modifiers = shortcut_modifiers(event, &keyval);
  for (const auto& entry : entries_) {
    if (entry.key.key != keyval || guint(entry.key.modifiers) != modifiers) continue;
    // The action may change the table, or end the window and this object with it (quit): it runs
    // from a copy, and nothing of this object is touched after it.
    const auto action = entry.action;
    action();
    return true;
  }
  return false;
}

// --- zoom -----------------------------------------------------------------------------------

double zoomed(double current, ZoomChange change) {
  switch (change) {
    case ZoomChange::Reset:
      return 1.0;
    case ZoomChange::In:
      for (const double level : ZOOM_LEVELS) {
        if (level > current + ZOOM_EPSILON) return level;
      }
      return std::ranges::max(ZOOM_LEVELS);
    case ZoomChange::Out:
      for (auto it = std::rbegin(ZOOM_LEVELS); it != std::rend(ZOOM_LEVELS); ++it) {
        if (*it < current - ZOOM_EPSILON) return *it;
      }
      return std::ranges::min(ZOOM_LEVELS);
  }
  return 1.0;
}

void zoom_view(WebKitWebView* view, ZoomChange change) {
  webkit_web_view_set_zoom_level(view, zoomed(webkit_web_view_get_zoom_level(view), change));
}

// --- spelling -------------------------------------------------------------------------------

std::vector<std::string> spelling_languages(const char* const* user_languages) {
  std::vector<std::string> out;
  const auto add = [&out](std::string language) {
    if (std::ranges::find(out, language) == out.end()) out.push_back(std::move(language));
  };
  // GLib lists the user's locale first, then ever more general forms of it, then "C".
  if (user_languages != nullptr && user_languages[0] != nullptr) {
    std::string_view first = user_languages[0];
    first = first.substr(0, first.find_first_of(".@"));
    if (!first.empty() && first != "C" && first != "POSIX") add(std::string(first));
  }
  add("ko_KR");
  add("en_US");
  return out;
}

void enable_spell_checking(WebKitWebContext* context) {
  static bool enabled = false;
  if (enabled) return;
  enabled = true;
  const auto languages = spelling_languages(g_get_language_names());
  std::vector<const char*> names;
  for (const auto& language : languages) names.push_back(language.c_str());
  names.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(context, names.data());
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
}

// --- printing and the view's own keys ---------------------------------------------------------

void print_page(WebKitWebView* view) {
  auto operation = adopt(webkit_print_operation_new(view));
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  webkit_print_operation_run_dialog(operation.get(), GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr);
}

namespace {

// The print dialog runs a loop of its own until it closes; it is opened from the main loop, not
// from inside the key event that asked for it.
void print_soon(WebKitWebView* view) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        auto* view = static_cast<WebKitWebView*>(data);
        if (gtk_widget_get_toplevel(GTK_WIDGET(view)) != GTK_WIDGET(view)) print_page(view);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(view), g_object_unref);
}

// Alt+Left and Alt+Right go through history before the page sees them: WebKit takes an arrow key
// for scrolling even where there is nothing to scroll, so it never comes back unused.
gboolean history_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  if ((event->state & SHORTCUT_MODIFIERS) != GDK_MOD1_MASK) return FALSE;
  auto* view = WEBKIT_WEB_VIEW(widget);
  if (event->keyval == GDK_KEY_Left || event->keyval == GDK_KEY_KP_Left) {
    webkit_web_view_go_back(view);
    return TRUE;
  }
  if (event->keyval == GDK_KEY_Right || event->keyval == GDK_KEY_KP_Right) {
    webkit_web_view_go_forward(view);
    return TRUE;
  }
  return FALSE;
}

// The mouse's back and forward buttons (8 and 9 under X11 and Wayland).
gboolean history_button(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->type != GDK_BUTTON_PRESS || (event->button != 8 && event->button != 9)) return FALSE;
  auto* view = WEBKIT_WEB_VIEW(widget);
  if (event->button == 8) {
    webkit_web_view_go_back(view);
  } else {
    webkit_web_view_go_forward(view);
  }
  return TRUE;
}

// Ctrl+scroll zooms, one step per notch of the wheel; a touchpad's smooth deltas add up to notches.
gboolean zoom_scroll(GtkWidget* widget, GdkEventScroll* event, gpointer) {
  if ((event->state & SHORTCUT_MODIFIERS) != GDK_CONTROL_MASK) return FALSE;
  auto* view = WEBKIT_WEB_VIEW(widget);
  auto* pending = static_cast<double*>(g_object_get_data(G_OBJECT(widget), "ivra-zoom-scroll"));
  double notches = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP: notches = -1; break;
    case GDK_SCROLL_DOWN: notches = 1; break;
    case GDK_SCROLL_SMOOTH:
      *pending += event->delta_y;
      notches = std::trunc(*pending);
      *pending -= notches;
      break;
    default: return TRUE;
  }
  for (; notches < 0; ++notches) zoom_view(view, ZoomChange::In);
  for (; notches > 0; --notches) zoom_view(view, ZoomChange::Out);
  return TRUE;
}

// WebKit reads the dictionaries on the main thread as they are named, and the Korean one costs
// about half a second of processor time and some 60 MB: they are read when the user first points
// at a text field or presses a key in the page, never on the way to the first page, and not at all
// in a session that never edits. The current event is handled first.
void start_spelling(WebKitWebView* view);

void spelling_on_pointer(WebKitWebView* view, WebKitHitTestResult* hit, guint, gpointer) {
  if (webkit_hit_test_result_context_is_editable(hit)) start_spelling(view);
}

gboolean spelling_on_key(GtkWidget* view, GdkEventKey*, gpointer) {
  start_spelling(WEBKIT_WEB_VIEW(view));
  return FALSE;
}

void start_spelling(WebKitWebView* view) {
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(spelling_on_pointer), nullptr);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(spelling_on_key), nullptr);
  g_idle_add_full(
      G_PRIORITY_LOW,
      +[](gpointer context) -> gboolean {
        enable_spell_checking(WEBKIT_WEB_CONTEXT(context));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(webkit_web_view_get_context(view)), g_object_unref);
}

}  // namespace

void add_browser_keys(PageKeys& keys, WebKitWebView* view, FindBar& find_bar) {
  keys.add({GDK_KEY_f, GDK_CONTROL_MASK}, [&find_bar] { find_bar.open(); });
  keys.add({GDK_KEY_p, GDK_CONTROL_MASK}, [view] { print_soon(view); });
  g_object_set_data_full(G_OBJECT(view), "ivra-zoom-scroll", new double(0), [](gpointer p) { delete static_cast<double*>(p); });
  g_signal_connect(view, "scroll-event", G_CALLBACK(zoom_scroll), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(history_button), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(history_key), nullptr);
  g_signal_connect(view, "mouse-target-changed", G_CALLBACK(spelling_on_pointer), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(spelling_on_key), nullptr);
}

}  // namespace ivra::shell
