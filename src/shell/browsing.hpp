#pragma once
// What people expect of a web view they use all day, as a browser tab gives it: shortcuts the
// focused page may take for itself first, zoom in the usual steps, the keys and mouse buttons that
// move through history, printing, and spelling in text fields.
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gobject_ptr.hpp"
#include "shell/menu_bar.hpp"

namespace ivra::shell {

// Shortcuts that reach the focused content first. WebKit hands a key to the page in its web
// process and, when the page neither prevented its default nor used it for editing, sends the same
// event back through GTK; only then does the window act on it. An accelerator would act before the
// page ever saw the key (an editor's own Ctrl+Z, a spreadsheet's own Ctrl+F would be lost).
class PageKeys {
 public:
  explicit PageKeys(GtkWindow* window);
  PageKeys(const PageKeys&) = delete;
  PageKeys& operator=(const PageKeys&) = delete;

  // `owner` groups the keys of one source (a realised menu bar) so they can be dropped together.
  void add(KeyAccelerator key, std::function<void()> action, const void* owner = nullptr);
  void remove_owned_by(const void* owner);

 private:
  static gboolean key_pressed(GtkWidget*, GdkEventKey* event, gpointer self);
  bool dispatch(const GdkEventKey& event) const;

  SignalConnection key_press_;

  struct Entry {
    KeyAccelerator key;
    std::function<void()> action;
    const void* owner;
  };
  std::vector<Entry> entries_;
};

// Zoom levels as browsers step through them, 50 % to 300 %.
inline constexpr double ZOOM_LEVELS[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
enum class ZoomChange { In, Out, Reset };
// The level after `change` from `current`; a level between steps (or outside the range, as a
// saved one may be) moves to the next step in that direction.
double zoomed(double current, ZoomChange change);
void zoom_view(WebKitWebView* view, ZoomChange change);

// The dictionaries to check with: the user's language (from GLib's list, "ko_KR.UTF-8" read as
// "ko_KR"), then Korean and English, without repeats. WebKit leaves out those whose dictionary is
// not installed.
std::vector<std::string> spelling_languages(const char* const* user_languages);
// Once per process; add_browser_keys asks for it when the user first points at a text field or
// presses a key in the view.
void enable_spell_checking(WebKitWebContext* context);

class FindBar;

// On one view: Ctrl+F for the find bar and Ctrl+P for the print dialog (after the page), and the
// history keys (Alt+Left, Alt+Right), the mouse's back and forward buttons and Ctrl+scroll zoom
// (before it); and spelling in text fields from the first use of the page's fields on.
void add_browser_keys(PageKeys& keys, WebKitWebView* view, FindBar& find_bar);

// Opens the print dialog for the view's page, as the page's own window.print() does.
void print_page(WebKitWebView* view);

}  // namespace ivra::shell
