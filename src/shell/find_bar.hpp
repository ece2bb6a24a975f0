#pragma once
// A search bar above the web view, driven by WebKit's find controller: it searches as the user
// types, Enter and Shift+Enter go to the next and previous match, the number of matches is shown,
// and Escape closes it and gives the keyboard back to the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gobject_ptr.hpp"

namespace ivra::shell {

class FindBar {
 public:
  // Builds the bar, hidden, and packs it into `box` right above `view` (the view is packed at the
  // box's end). The widgets belong to the box; this object must not outlive them.
  FindBar(GtkBox* box, WebKitWebView* view);
  FindBar(const FindBar&) = delete;
  FindBar& operator=(const FindBar&) = delete;

  void open();   // shows the bar with its text selected and the keyboard in it
  void close();  // hides it, clears the highlights, focuses the page
  bool is_open() const;

  // Widget names tests look the parts up by.
  static constexpr const char* ENTRY_NAME = "find-entry";
  static constexpr const char* COUNT_NAME = "find-count";

 private:
  static void changed(GtkSearchEntry*, gpointer self);
  static void next(GtkWidget*, gpointer self);
  static void previous(GtkWidget*, gpointer self);
  static void stop(GtkSearchEntry*, gpointer self);
  static gboolean entry_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static void found(WebKitFindController*, guint count, gpointer self);
  static void not_found(WebKitFindController*, gpointer self);

  void search();
  void show_count(guint count);

  WebKitWebView* view_;
  WebKitFindController* controller_;  // owned by the view
  GtkWidget* bar_;
  GtkEntry* entry_;
  GtkLabel* count_;
  SignalConnection found_;
  SignalConnection not_found_;
};

}  // namespace ivra::shell
