/* An LD_PRELOAD probe for bench/startup.py, loaded into both subjects alike and never part of the
 * product. On the process's main thread it times every stretch between two poll() calls (the
 * main loop is blocked for exactly that long), counts main-loop wake-ups, notes when the first
 * load of any WebKit web view starts, how it ends and when it has finished, and on request makes
 * the page follow a link, as a click would.
 *
 * IVRA_BENCH_PROBE_DIR names a folder: the probe appends event lines to "events" there, keeps its
 * counters in the file "counters" (mapped, read by the script while the process runs) and
 * watches the FIFO "commands" for "link <address>" and "trace" (note every later wake-up) lines. The variables are removed from the
 * environment so that the subject's helper processes run without the probe. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

struct counters {
  uint64_t wakeups;     /* main-thread poll() returns */
  uint64_t longest_ns;  /* longest stretch between two main-thread polls so far */
};

static int (*real_poll)(struct pollfd *, nfds_t, int);
static pid_t main_pid;
static int events_fd = -1;
static int commands_fd = -1;
static struct counters *counters;
static int64_t left_poll_at;  /* 0 while inside poll() or before the first one */
static int started;
static int hooks_installed;
static int start_noted;
static int outcome_noted;
static int finish_noted;
static atomic_int trace_wakeups; /* from the "trace" command on: one line per main-loop wake-up */

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void note(const char *what, int64_t at, int64_t value) {
  char line[160];
  const int n = snprintf(line, sizeof line, "%s %lld %lld\n", what, (long long)at, (long long)value);
  if (events_fd >= 0 && n > 0) (void)!write(events_fd, line, (size_t)n);
}

static gboolean on_load_changed(GSignalInvocationHint *hint, guint n, const GValue *values, gpointer data) {
  (void)hint; (void)n; (void)data;
  const WebKitLoadEvent event = g_value_get_enum(&values[1]);
  if (!start_noted && event == WEBKIT_LOAD_STARTED) {
    start_noted = 1;
    note("load-started", now_ns(), 0);
  }
  if (!outcome_noted && event == WEBKIT_LOAD_COMMITTED) {
    outcome_noted = 1;
    note("load-committed", now_ns(), 0);
  }
  /* The first load's end, with its subresources: a failed load ends here too, after its error page. */
  if (start_noted && !finish_noted && event == WEBKIT_LOAD_FINISHED) {
    finish_noted = 1;
    note("load-finished", now_ns(), 0);
  }
  return TRUE;
}

static gboolean on_load_failed(GSignalInvocationHint *hint, guint n, const GValue *values, gpointer data) {
  (void)hint; (void)n; (void)values; (void)data;
  if (!outcome_noted) {
    outcome_noted = 1;
    note("load-failed", now_ns(), 0);
  }
  return TRUE;
}

static WebKitWebView *find_web_view(GtkWidget *widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return NULL;
  GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView *found = NULL;
  for (GList *c = children; c && !found; c = c->next) found = find_web_view(c->data);
  g_list_free(children);
  return found;
}

/* The page itself follows a link to the address, as a user's click on it would. */
static void follow_link(const char *address) {
  GList *windows = gtk_window_list_toplevels();
  WebKitWebView *view = NULL;
  for (GList *w = windows; w && !view; w = w->next) view = find_web_view(w->data);
  g_list_free(windows);
  if (!view) return;
  char *script = g_strdup_printf("(function(){var a=document.createElement('a');a.href=%s;"
                                 "(document.body||document.documentElement).appendChild(a);a.click();})()",
                                 address);
  note("link", now_ns(), 0);
  webkit_web_view_evaluate_javascript(view, script, -1, NULL, NULL, NULL, NULL, NULL);
  g_free(script);
}

static gboolean on_command(gint fd, GIOCondition condition, gpointer data) {
  (void)condition; (void)data;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
  if (n <= 0) return G_SOURCE_CONTINUE;
  buffer[n] = '\0';
  for (char *line = strtok(buffer, "\n"); line; line = strtok(NULL, "\n")) {
    if (strncmp(line, "link ", 5) == 0) follow_link(line + 5);
    if (strcmp(line, "trace") == 0) atomic_store(&trace_wakeups, 1);
  }
  return G_SOURCE_CONTINUE;
}

/* Runs on the main thread at its first poll(), when GLib has started. */
static void start_watching(void) {
  started = 1;
  note("first-poll", now_ns(), 0);
  if (commands_fd >= 0) g_unix_fd_add(commands_fd, G_IO_IN, on_command, NULL);
}

/* The load signals exist once the first web view's class is initialised; its first load has not
 * ended by then, since that needs the main loop. */
static void install_load_hooks(void) {
  const GType view_type = g_type_from_name("WebKitWebView");
  if (view_type == 0 || g_type_class_peek(view_type) == NULL) return;
  hooks_installed = 1;
  g_signal_add_emission_hook(g_signal_lookup("load-changed", view_type), 0, on_load_changed, NULL, NULL);
  g_signal_add_emission_hook(g_signal_lookup("load-failed", view_type), 0, on_load_failed, NULL, NULL);
}

int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  if (!real_poll) real_poll = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
  if (counters == NULL || getpid() != main_pid || gettid() != main_pid) return real_poll(fds, nfds, timeout);
  const int64_t entered = now_ns();
  if (left_poll_at != 0) {
    const int64_t busy = entered - left_poll_at;
    if ((uint64_t)busy > counters->longest_ns) counters->longest_ns = (uint64_t)busy;
    if (busy >= 2000000) note("busy", left_poll_at, busy);
  }
  left_poll_at = 0;
  if (!started) start_watching();
  if (!hooks_installed) install_load_hooks();
  const int result = real_poll(fds, nfds, timeout);
  atomic_fetch_add_explicit((_Atomic uint64_t *)&counters->wakeups, 1, memory_order_relaxed);
  left_poll_at = now_ns();
  /* Whether a timer ran out (nothing ready) or a descriptor woke the loop, with the timeout the
   * loop had asked for: tells a timer armed in this process from work handed over by a thread,
   * the X server or the bus. */
  if (atomic_load(&trace_wakeups)) note(result == 0 ? "wake-timer" : "wake-fd", left_poll_at, (int64_t)timeout * 1000000);
  return result;
}

__attribute__((constructor)) static void probe_init(void) {
  const char *dir = getenv("IVRA_BENCH_PROBE_DIR");
  if (dir == NULL) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/events", dir);
  events_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  snprintf(path, sizeof path, "%s/counters", dir);
  const int counters_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (counters_fd >= 0 && ftruncate(counters_fd, 4096) == 0) {
    void *map = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, counters_fd, 0);
    if (map != MAP_FAILED) counters = map;
  }
  if (counters_fd >= 0) close(counters_fd);
  snprintf(path, sizeof path, "%s/commands", dir);
  commands_fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  main_pid = getpid();
  note("probe", now_ns(), main_pid);
  unsetenv("IVRA_BENCH_PROBE_DIR");
  unsetenv("LD_PRELOAD");
}
