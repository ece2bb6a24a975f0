/*
 * Provides fake notification and file-manager services on a private connection to the session bus,
 * so GUI tests can check what the code under test asks of them. The constructor connects,
 * registers both objects through one shared vtable, then owns both well-known names, spinning the
 * main context until each is granted. method_call dispatches on the method name and records Notify
 * and ShowItems calls in notices_ and shown_items_. invoke and spoof_action emit ActionInvoked,
 * either from this connection or from a throwaway one. The handlers run only while the main
 * context is iterated, as spin_until does, so the records fill only while a test spins.
 */
#pragma once
// A desktop's notification service and file manager on the test's own session bus, on a bus
// connection of their own, recording what they are asked. Header-only, for GUI test programs.
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "gui_support.hpp"

namespace ivra::test {

class FakeDesktop {
 public:
  // One Notify call as the fake saw it. The fake assigns the id itself, counting up from 1.
  struct Notice {
    std::string sender;  // the caller's unique bus name
    guint32 id = 0;
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // id, label, id, label, ...
    std::string category;
  };

  // Throws if the bus cannot be reached or either name is not granted. Objects are registered
  // before their names are owned, so a caller that finds a name also finds its object.
  explicit FakeDesktop(std::vector<std::string> capabilities) : capabilities_(std::move(capabilities)) {
    bus_ = connect();
    register_object(NOTIFICATIONS_XML, "/org/freedesktop/Notifications");
    register_object(FILE_MANAGER_XML, "/org/freedesktop/FileManager1");
    own("org.freedesktop.Notifications");
    own("org.freedesktop.FileManager1");
  }
  // Names are released before the connection is dropped. GLib frees each Owned record along with
  // its ownership.
  ~FakeDesktop() {
    for (const guint id : owned_) g_bus_unown_name(id);
    g_object_unref(bus_);
  }
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  // Entries are in arrival order and change only while the main context is spun.
  const std::vector<Notice>& notices() const { return notices_; }
  const std::vector<std::vector<std::string>>& shown_items() const { return shown_items_; }

  // The file manager leaves the bus (the notification service stays); returns once it is gone.
  bool stop_file_manager() {
    g_bus_unown_name(owned_.back());  // owned last
    owned_.pop_back();
    // Releasing a name takes effect asynchronously, so the bus daemon is asked repeatedly until
    // NameHasOwner answers false.
    return spin_until([&] {
      GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", "org.freedesktop.FileManager1"),
                                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                    nullptr);
      // owned starts TRUE, so a failed call counts as still owned and the wait goes on.
      gboolean owned = TRUE;
      if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
      }
      return !owned;
    });
  }

  // The user picks an action: the service announces it to everyone, as real services do.
  void invoke(guint32 id, const std::string& action) const { emit_action(bus_, id, action); }

  // Another peer on the bus that claims an action for a notification it never showed.
  static void spoof_action(const std::string& destination, guint32 id, const std::string& action) {
    // A separate connection has its own unique name, different from bus_'s, so the signal does not
    // come from the notification service's sender.
    GDBusConnection* other = connect();
    GError* error = nullptr;
    // The signal is addressed to `destination` alone; any error is freed and ignored.
    g_dbus_connection_emit_signal(other, destination.c_str(), "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action.c_str()), &error);
    if (error != nullptr) g_error_free(error);
    // Flushing before the unref ensures the message has left the connection.
    g_dbus_connection_flush_sync(other, nullptr, nullptr);
    g_object_unref(other);
  }

 private:
  // Introspection data for both objects; GLib checks incoming argument types against it before
  // calling method_call.
  static constexpr const char* NOTIFICATIONS_XML =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
      "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
      "</interface></node>";
  static constexpr const char* FILE_MANAGER_XML =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "</interface></node>";

  // A private connection, separate from the shared one that g_bus_get gives, so the fake has a
  // unique name of its own. The flags make it authenticate as a client and register with the
  // message bus.
  static GDBusConnection* connect() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) throw std::runtime_error(error->message);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) throw std::runtime_error(error->message);
    return bus;
  }

  static void emit_action(GDBusConnection* bus, guint32 id, const std::string& action) {
    // A null destination broadcasts the signal to every subscriber.
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, action.c_str()), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  void register_object(const char* xml, const char* path) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    // Static because GLib keeps a pointer to the vtable for as long as the object stays
    // registered. Both objects share it, with `this` passed as user data.
    static const GDBusInterfaceVTable vtable{&FakeDesktop::method_call, nullptr, nullptr, {}};
    // Only the XML's first interface is registered. The registration takes its own reference to
    // the interface info, so the node can be released right after.
    g_dbus_connection_register_object(bus_, path, node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
  }

  // Spins until the name is acquired or lost, and throws on loss or time-out.
  void own(const char* name) {
    struct Owned {
      bool done = false;
      bool acquired = false;
    };
    auto* owned = new Owned;  // freed with the ownership, which may end after this call
    owned_.push_back(g_bus_own_name_on_connection(
        bus_, name, G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* o = static_cast<Owned*>(data);
          // Acquiring sets both flags; losing sets only done, which the check below turns into a
          // throw.
          o->done = o->acquired = true;
        },
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Owned*>(data)->done = true; }, owned,
        +[](gpointer data) { delete static_cast<Owned*>(data); }));
    if (!spin_until([&] { return owned->done; }) || !owned->acquired) {
      throw std::runtime_error(std::string("cannot own ") + name);
    }
  }

  static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeDesktop*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      for (const auto& c : self->capabilities_) g_variant_builder_add(&caps, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "Notify") {
      Notice notice;
      notice.sender = sender;
      // Ids start at 1 and are never reused. replaces is read but does not affect the id.
      notice.id = ++self->last_id_;
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      // The &s strings are borrowed from parameters and stay valid for this call. The action
      // iterator and the hints dictionary are owned here and freed below.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      notice.app_name = app;
      notice.summary = summary;
      notice.body = body;
      const gchar* action = nullptr;
      while (g_variant_iter_loop(actions, "&s", &action)) notice.actions.emplace_back(action);
      g_variant_iter_free(actions);
      const gchar* category = nullptr;
      // The category hint is optional; when it is absent, category stays empty.
      if (g_variant_lookup(hints, "category", "&s", &category)) notice.category = category;
      g_variant_unref(hints);
      self->notices_.push_back(notice);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notice.id));
    } else if (name == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      std::vector<std::string> items;
      const gchar* uri = nullptr;
      while (g_variant_iter_loop(uris, "&s", &uri)) items.emplace_back(uri);
      g_variant_iter_free(uris);
      self->shown_items_.push_back(items);
      // ShowItems has no output arguments, so the reply is empty.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      // Any other method, such as CloseNotification, gets an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // Returned in this order by GetCapabilities.
  std::vector<std::string> capabilities_;
  GDBusConnection* bus_ = nullptr;
  // Ownership ids in the order owned: notifications first, file manager last.
  std::vector<guint> owned_;
  // The last id handed out by Notify; 0 before any call.
  guint32 last_id_ = 0;
  std::vector<Notice> notices_;
  std::vector<std::vector<std::string>> shown_items_;
};

}  // namespace ivra::test
