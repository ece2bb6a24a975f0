/* The comparison subject of bench/startup.py: a bare GTK 3 window holding one WebKit web view that
 * loads the address given as its argument, with the shell's title and size and nothing else.
 * With --sandbox its web process runs in WebKit's bubblewrap sandbox, as the shell's does, so that
 * the sandbox's own cost can be told apart from the shell's. */
#include <stdio.h>
#include <string.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char **argv) {
  const int sandbox = argc == 3 && strcmp(argv[1], "--sandbox") == 0;
  if (argc != 2 + sandbox) {
    fputs("usage: startup_bare [--sandbox] <address>\n", stderr);
    return 2;
  }
  const char *address = argv[argc - 1];
  gtk_init(&argc, &argv);
  if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Ivra Business");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address);
  gtk_widget_show_all(window);
  /* The counterpart of the shell's "ready" line: the window is built and its first load asked for. */
  fputs("[bare] ready\n", stderr);
  gtk_main();
  return 0;
}
