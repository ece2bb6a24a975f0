/*
 * Builds a hidden horizontal search bar and keeps it in step with the web view's WebKit find
 * controller. Typing restarts both the highlighting search and a separate match count, with the
 * same text and options. The controller answers asynchronously through its signals, which update
 * the count label. Entry and button signals share static handlers that cast the user data back to
 * the FindBar.
 */
#include "shell/find_bar.hpp"

#include <string>

namespace ivra::shell {
namespace {

// Caps both the highlighted matches and the count; a count that reaches it is shown as at least
// this many.
constexpr guint MAX_COUNTED = 1000;
// Wrap-around lets next and previous cycle from the last match to the first and back.
constexpr guint32 FIND_OPTIONS = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

GtkWidget* icon_button(const char* icon, const char* tooltip) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(button, tooltip);
  // The tooltip is the only text of an icon button; screen readers need it as the name too.
  atk_object_set_name(gtk_widget_get_accessible(button), tooltip);
  // Clicking a button leaves the keyboard in the entry, so typing continues there.
  gtk_widget_set_focus_on_click(button, FALSE);
  return button;
}

}  // namespace

FindBar::FindBar(GtkBox* box, WebKitWebView* view)
    : view_(view), controller_(webkit_web_view_get_find_controller(view)) {
  bar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(bar_), 4);
  GtkWidget* entry = gtk_search_entry_new();
  gtk_widget_set_name(entry, ENTRY_NAME);
  gtk_entry_set_width_chars(GTK_ENTRY(entry), 30);
  atk_object_set_name(gtk_widget_get_accessible(entry), "페이지에서 찾기");
  entry_ = GTK_ENTRY(entry);
  GtkWidget* count = gtk_label_new("");
  gtk_widget_set_name(count, COUNT_NAME);
  count_ = GTK_LABEL(count);
  GtkWidget* previous_button = icon_button("go-up-symbolic", "이전 항목");
  GtkWidget* next_button = icon_button("go-down-symbolic", "다음 항목");
  GtkWidget* close_button = icon_button("window-close-symbolic", "닫기");

  gtk_box_pack_start(GTK_BOX(bar_), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(bar_), previous_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(bar_), next_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(bar_), count, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(bar_), close_button, FALSE, FALSE, 0);
  // Packed at the end after the view, so it sits right above it and below any menu bar.
  gtk_box_pack_end(box, bar_, FALSE, FALSE, 0);
  // Children are shown now so that open's gtk_widget_show of the bar alone reveals all of them.
  gtk_widget_show_all(bar_);
  gtk_widget_set_no_show_all(bar_, TRUE);  // the window's show_all must not open it
  gtk_widget_hide(bar_);

  g_signal_connect(entry, "search-changed", G_CALLBACK(changed), this);
  // Enter and the entry's next-match binding both go to the next match.
  g_signal_connect(entry, "activate", G_CALLBACK(next), this);
  g_signal_connect(entry, "next-match", G_CALLBACK(next), this);
  g_signal_connect(entry, "previous-match", G_CALLBACK(previous), this);
  // stop-search is the entry's Escape binding.
  g_signal_connect(entry, "stop-search", G_CALLBACK(stop), this);
  g_signal_connect(entry, "key-press-event", G_CALLBACK(entry_key), this);
  g_signal_connect(previous_button, "clicked", G_CALLBACK(previous), this);
  g_signal_connect(next_button, "clicked", G_CALLBACK(next), this);
  g_signal_connect_swapped(close_button, "clicked", G_CALLBACK(+[](FindBar* self) { self->close(); }), this);
  // The controller outlives this object, so these connections are held in SignalConnection members
  // that remove them when the FindBar is destroyed.
  found_ = SignalConnection(controller_, g_signal_connect(controller_, "counted-matches", G_CALLBACK(found), this));
  not_found_ =
      SignalConnection(controller_, g_signal_connect(controller_, "failed-to-find-text", G_CALLBACK(not_found), this));
}

bool FindBar::is_open() const { return gtk_widget_get_visible(bar_); }

void FindBar::open() {
  gtk_widget_show(bar_);
  gtk_widget_grab_focus(GTK_WIDGET(entry_));  // selects the text, so typing replaces it
  // Searching again on open restores the highlights and count for text kept from an earlier use.
  search();
}

void FindBar::close() {
  // Closing an already hidden bar does nothing, so focus stays where it is.
  if (!is_open()) return;
  gtk_widget_hide(bar_);
  webkit_find_controller_search_finish(controller_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void FindBar::search() {
  const char* text = gtk_entry_get_text(entry_);
  // An empty entry clears the highlights and the count instead of searching.
  if (text == nullptr || *text == '\0') {
    webkit_find_controller_search_finish(controller_);
    gtk_label_set_text(count_, "");
    return;
  }
  webkit_find_controller_search(controller_, text, FIND_OPTIONS, MAX_COUNTED);
  // The count is a second request; its result arrives later through counted-matches or
  // failed-to-find-text.
  webkit_find_controller_count_matches(controller_, text, FIND_OPTIONS, MAX_COUNTED);
}

void FindBar::show_count(guint count) {
  if (count == 0) {
    gtk_label_set_text(count_, "일치 항목 없음");
    return;
  }
  // For example, 7 gives "7개 일치", while 1000 or more gives "1000개 이상 일치".
  const std::string shown = count >= MAX_COUNTED ? std::to_string(MAX_COUNTED) + "개 이상" : std::to_string(count) + "개";
  gtk_label_set_text(count_, (shown + " 일치").c_str());
}

void FindBar::changed(GtkSearchEntry*, gpointer self) { static_cast<FindBar*>(self)->search(); }

void FindBar::next(GtkWidget*, gpointer self) {
  auto* bar = static_cast<FindBar*>(self);
  // With an empty entry there is no search to step through, so the key or click does nothing.
  if (*gtk_entry_get_text(bar->entry_) != '\0') webkit_find_controller_search_next(bar->controller_);
}

void FindBar::previous(GtkWidget*, gpointer self) {
  auto* bar = static_cast<FindBar*>(self);
  if (*gtk_entry_get_text(bar->entry_) != '\0') webkit_find_controller_search_previous(bar->controller_);
}

void FindBar::stop(GtkSearchEntry*, gpointer self) { static_cast<FindBar*>(self)->close(); }

gboolean FindBar::entry_key(GtkWidget* widget, GdkEventKey* event, gpointer self) {
  // GtkSearchEntry's "activate" takes Enter whatever the modifiers; Shift+Enter goes back instead.
  const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter;
  // Returning TRUE for Shift+Enter stops the event before the entry turns it into activate. Plain
  // Enter returns FALSE and reaches next.
  if (!enter || (event->state & GDK_SHIFT_MASK) == 0) return FALSE;
  previous(widget, self);
  return TRUE;
}

void FindBar::found(WebKitFindController*, guint count, gpointer self) { static_cast<FindBar*>(self)->show_count(count); }

// A failed search shows the no-match text through the same path as a zero count.
void FindBar::not_found(WebKitFindController*, gpointer self) { static_cast<FindBar*>(self)->show_count(0); }

}  // namespace ivra::shell
