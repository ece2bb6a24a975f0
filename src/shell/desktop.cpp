/*
 * Sends desktop notifications over the session D-Bus and opens files or folders with the desktop's
 * handlers. Each notification request is allocated on the heap. Its ownership passes as raw user
 * data through a chain of asynchronous steps: get the bus, ask the service's capabilities once,
 * send Notify, then record the returned id with the unique bus name that answered. One lazily
 * created Notifier holds the connection, the markup answer and the table of shown ids. Its signal
 * handler uses that table to route ActionInvoked to the right callback and to drop closed ids.
 * show_in_folder borrows the same connection for the file manager.
 */
#include "shell/desktop.hpp"

#include <map>
#include <memory>
#include <optional>

#include <gdk/gdk.h>
#include <gio/gio.h>

#include "shell/gobject_ptr.hpp"

namespace ivra::shell {
namespace {

constexpr const char* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";
constexpr const char* NOTIFICATIONS_INTERFACE = "org.freedesktop.Notifications";

// Both errors mean nobody owns the requested name. NotificationFailure::no_service is set from
// this: true for a ServiceUnknown reply, false for a timeout.
bool means_no_service(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// Only a session bus that exists: with no address GLib would start a bus daemon of its own
// (dbus-launch), which no notification service listens on.
bool session_bus_known() {
  // Any non-empty address counts as a bus, without checking that it can be reached. Otherwise the
  // conventional socket "$XDG_RUNTIME_DIR/bus" must exist.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  const std::string socket = std::string(runtime) + "/bus";
  return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS);
}

// Kept for a notification the service accepted, keyed by its id in Notifier::shown_.
struct Shown {
  std::string owner;  // the unique bus name of the service that showed it
  std::function<void(const std::string&)> on_action;
};

// One notification in flight. Between steps a unique_ptr owns it, and it is released into GLib
// user data across each asynchronous call, so each completion callback must take it back exactly
// once.
struct Request {
  Notification notification;
  std::function<void(const std::string&)> on_action;
  std::function<void(const NotificationFailure&)> on_failure;

  // error must be non-null, since its message is read.
  void fail(const GError* error) const {
    if (on_failure) on_failure({means_no_service(error), error->message});
  }
};

// The one client of the notification service: one bus connection, one subscription for the
// service's signals, and the notifications it has shown, by id. Lives until the process ends.
class Notifier {
 public:
  static Notifier& get() {
    // Allocated once and never deleted, so get() stays valid for GLib callbacks however late they
    // run.
    static Notifier* notifier = new Notifier;
    return *notifier;
  }

  // With the bus already connected, the request goes straight to the capability step. With no
  // usable session bus it fails at once with no_service set. Otherwise bus_ready continues once
  // the bus is fetched.
  void show(std::unique_ptr<Request> request) {
    if (bus_) {
      ask_capabilities(std::move(request));
      return;
    }
    if (!session_bus_known()) {
      if (request->on_failure) request->on_failure({true, "no session bus"});
      return;
    }
    // release() hands the Request to GLib, and bus_ready re-wraps it so it is freed on every path.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Notifier::bus_ready, request.release());
  }

  // Nothing until a notification was shown.
  GDBusConnection* bus() const { return bus_.get(); }

 private:
  static void bus_ready(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &raw);
    GErrorPtr error(raw);
    if (bus == nullptr) {
      if (request->on_failure) request->on_failure({true, error->message});
      return;
    }
    Notifier& self = get();
    // Several show calls made before the first connection each fetch the bus. Only the first
    // result is kept and subscribed, so the subscription exists once and later results drop their
    // reference.
    if (!self.bus_) {
      self.bus_ = adopt(bus);
      self.subscribe();
    } else {
      g_object_unref(bus);
    }
    self.ask_capabilities(std::move(request));
  }

  // The bus routes to us only what the name's owner sends, but a peer can still address a signal
  // to us directly; each signal is therefore checked against the owner that showed that id.
  void subscribe() {
    // The filter is sender, interface and path. Member and argument filters are null, so both
    // ActionInvoked and NotificationClosed arrive in signal. The subscription is never removed.
    g_dbus_connection_signal_subscribe(bus_.get(), NOTIFICATIONS_NAME, NOTIFICATIONS_INTERFACE, nullptr,
                                       NOTIFICATIONS_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Notifier::signal,
                                       nullptr, nullptr);
  }

  static void signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* parameters, gpointer) {
    Notifier& self = get();
    // Each branch checks the signature first, so g_variant_get only unpacks the shape it names.
    if (g_strcmp0(name, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      const auto it = self.shown_.find(id);
      // Unknown ids and ids shown by another unique name are ignored. A null sender compares as
      // the empty string.
      if (it == self.shown_.end() || it->second.owner != (sender ? sender : "")) return;
      // Copied first: the callback may show another notification and change the table.
      auto on_action = it->second.on_action;
      if (on_action) on_action(action);
    } else if (g_strcmp0(name, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      const auto it = self.shown_.find(id);
      // Once an id is closed, a later ActionInvoked for it finds nothing and is dropped. The close
      // reason is read but not used.
      if (it != self.shown_.end() && it->second.owner == (sender ? sender : "")) self.shown_.erase(it);
    }
  }

  // Whether the service reads markup in the body is asked once; the file names we show come from
  // servers and must never be read as markup.
  void ask_capabilities(std::unique_ptr<Request> request) {
    // After the first answer, body_markup_ holds a value and later requests skip GetCapabilities.
    // Until then, each request asks on its own.
    if (body_markup_) {
      notify(std::move(request));
      return;
    }
    // The expected reply type makes GLib turn a reply of another shape into an error, which
    // reaches capabilities_ready as a null reply.
    g_dbus_connection_call(bus_.get(), NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_INTERFACE,
                           "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           &Notifier::capabilities_ready, request.release());
  }

  static void capabilities_ready(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    GErrorPtr error(raw);
    // A failed GetCapabilities, such as one with no owner for the name, fails the request without
    // trying Notify.
    if (reply == nullptr) {
      request->fail(error.get());
      return;
    }
    bool markup = false;
    GVariantIter* iter = nullptr;
    const gchar* capability = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &capability)) markup = markup || g_strcmp0(capability, "body-markup") == 0;
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    Notifier& self = get();
    // The latest answer overwrites any earlier one.
    self.body_markup_ = markup;
    self.notify(std::move(request));
  }

  // Sent as a message, not a plain call, so that the reply names the unique owner who showed it.
  void notify(std::unique_ptr<Request> request) {
    const Notification& n = request->notification;
    std::string body = n.body;
    // notify is only reached once body_markup_ is set. For example, "a<b & c" becomes "a&lt;b
    // &amp; c", so the characters are shown rather than read as tags.
    if (*body_markup_) {
      gchar* escaped = g_markup_escape_text(body.c_str(), -1);
      body = escaped;
      g_free(escaped);
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions go out flattened as id, label pairs; for example, one action ("open","Open") becomes
    // ["open","Open"].
    for (const auto& action : n.actions) {
      g_variant_builder_add(&actions, "s", action.id.c_str());
      g_variant_builder_add(&actions, "s", action.label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Only a non-empty category is sent; otherwise the hint map is empty.
    if (!n.category.empty()) g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(n.category.c_str()));
    auto message = adopt(g_dbus_message_new_method_call(NOTIFICATIONS_NAME, NOTIFICATIONS_PATH,
                                                         NOTIFICATIONS_INTERFACE, "Notify"));
    // The arguments in order: application name, replaces id 0 for a new notification, no icon,
    // summary, body, actions, hints, and expire timeout -1, which leaves the duration to the
    // service.
    g_dbus_message_set_body(message.get(), g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), 0u, "",
                                                         n.summary.c_str(), body.c_str(), &actions, &hints, -1));
    g_dbus_connection_send_message_with_reply(bus_.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr,
                                              nullptr, &Notifier::notified, request.release());
  }

  static void notified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    GError* raw = nullptr;
    auto reply = adopt(g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &raw));
    GErrorPtr error(raw);
    // A reply can itself be a D-Bus error message, so it is converted to a GError in addition to
    // the transport error.
    if (reply && g_dbus_message_to_gerror(reply.get(), &raw)) error.reset(raw);
    if (!reply || error) {
      request->fail(error.get());
      return;
    }
    GVariant* body = g_dbus_message_get_body(reply.get());
    // The reply's sender is the unique name of the process owning the notification name; signals
    // are later matched against it.
    const char* owner = g_dbus_message_get_sender(reply.get());
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u)")) || owner == nullptr) {
      if (request->on_failure) request->on_failure({false, "the notification service gave no id"});
      return;
    }
    guint32 id = 0;
    g_variant_get(body, "(u)", &id);
    get().shown_[id] = Shown{owner, std::move(request->on_action)};
  }

  // Null until the first successful bus_ready.
  GObjectPtr<GDBusConnection> bus_;
  std::optional<bool> body_markup_;
  // Grows with each shown notification and shrinks only on a NotificationClosed from the recorded
  // owner.
  std::map<guint32, Shown> shown_;
};

using StringCallback = std::function<void(const std::string&)>;

// on_failure is moved onto the heap and freed by the completion lambda whether or not launching
// worked. It is called only on failure, with the error's text.
void launch_default(const std::string& uri, StringCallback on_failure) {
  // GDK's launch context passes the startup notification on, so that the application comes up in
  // front (on Wayland it carries the activation token).
  GdkDisplay* display = gdk_display_get_default();
  // Without a default display, a null context is passed and GLib launches without startup
  // notification.
  auto context = display ? adopt(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)))
                         : GObjectPtr<GAppLaunchContext>();
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), context.get(), nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<StringCallback> callback(static_cast<StringCallback*>(data));
        GError* raw = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &raw)) {
          GErrorPtr error(raw);
          if (*callback) (*callback)(error->message);
        }
      },
      new StringCallback(std::move(on_failure)));
}

std::string file_uri(const std::string& path) {
  // A null result, for example from a relative path, yields an empty string.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

void show_notification(const Notification& notification, std::function<void(const std::string& action)> on_action,
                       std::function<void(const NotificationFailure&)> on_failure) {
  // The notification is copied into the request, which the Notifier takes over.
  Notifier::get().show(std::make_unique<Request>(Request{notification, std::move(on_action), std::move(on_failure)}));
}

void open_with_default_application(const std::string& path, std::function<void(const std::string&)> on_failure) {
  launch_default(file_uri(path), std::move(on_failure));
}

void show_in_folder(const std::string& path, std::function<void(const std::string&)> on_failure) {
  struct Pending {
    std::string folder_uri;
    StringCallback on_failure;
  };
  gchar* folder = g_path_get_dirname(path.c_str());
  const std::string folder_uri = file_uri(folder);
  g_free(folder);
  // The file manager call borrows the notifications connection. Before a notification has
  // connected it, the folder is opened directly.
  GDBusConnection* bus = Notifier::get().bus();
  if (bus == nullptr) {
    launch_default(folder_uri, std::move(on_failure));
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  // ShowItems takes the file's own URI in a list, plus a startup id, here empty.
  g_variant_builder_add(&uris, "s", file_uri(path).c_str());
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
        GErrorPtr error(raw);
        // Any reply counts as success; its contents are not used.
        if (reply != nullptr) {
          g_variant_unref(reply);
          return;
        }
        // No file manager that selects files: its folder, with whatever opens folders.
        launch_default(pending->folder_uri, std::move(pending->on_failure));
      },
      new Pending{folder_uri, std::move(on_failure)});
}

}  // namespace ivra::shell
