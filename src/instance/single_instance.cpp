#include "instance/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <gio/gio.h>

#include "instance/glib_handles.hpp"

namespace ivra {
namespace {

constexpr const char* INTROSPECTION_XML =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg name='argv' type='as' direction='in'/>"
    "      <arg name='cwd' type='s' direction='in'/>"
    "    </method>"
    "    <method name='ExecuteCallbackWithPlatformData'>"
    "      <arg name='argv' type='as' direction='in'/>"
    "      <arg name='cwd' type='s' direction='in'/>"
    "      <arg name='platform_data' type='a{sv}' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

constexpr const char* BUS_SERVICE = "org.freedesktop.DBus";
constexpr const char* BUS_PATH = "/org/freedesktop/DBus";

// RequestName replies (D-Bus Specification, "org.freedesktop.DBus.RequestName").
constexpr guint32 REPLY_PRIMARY_OWNER = 1;
constexpr guint32 REPLY_EXISTS = 3;
constexpr guint32 REPLY_ALREADY_OWNER = 4;

// How long release() waits for the serving thread before leaving it to finish on its own; a
// callback may be blocked on the very thread that is releasing.
constexpr auto THREAD_STOP_GRACE = std::chrono::seconds(2);

// GLib would autolaunch a private bus (dbus-launch) when it finds no address; a bus that only this
// process can see guards nothing, so look for a real one first.
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return address;
  }
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || *runtime_dir == '\0') return std::nullopt;
  const std::string socket = std::string(runtime_dir) + "/bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  const glib::CharPtr escaped{g_dbus_address_escape_value(socket.c_str())};
  return "unix:path=" + std::string(escaped.get());
}

// A connection of our own rather than the process-wide singleton: the singleton exits the
// process when the bus goes away, and its lifetime is not ours to end on release().
glib::ObjectPtr<GDBusConnection> connect_to(const std::string& address, glib::ErrorOut& error) {
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return glib::ObjectPtr<GDBusConnection>{
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, error.out())};
}

std::string current_directory() {
  std::string buffer(256, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.c_str();
}

enum class NameRequest { Granted, Taken, Failed };

NameRequest request_name(GDBusConnection* connection, const std::string& bus_name) {
  glib::ErrorOut error;
  const glib::VariantPtr reply{g_dbus_connection_call_sync(
      connection, BUS_SERVICE, BUS_PATH, BUS_SERVICE, "RequestName",
      g_variant_new("(su)", bus_name.c_str(), static_cast<guint32>(G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE)),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out())};
  if (!reply) return NameRequest::Failed;
  guint32 code = 0;
  g_variant_get(reply.get(), "(u)", &code);
  if (code == REPLY_PRIMARY_OWNER || code == REPLY_ALREADY_OWNER) return NameRequest::Granted;
  if (code == REPLY_EXISTS) return NameRequest::Taken;
  return NameRequest::Failed;
}

// An instance older than the platform-data method answers it with UnknownMethod and has done
// nothing; any other failure may come after the callback ran, so it is not retried.
bool is_unknown_method(const GError* error) {
  return error != nullptr && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE));
}

std::expected<void, std::string> forward(const std::string& address, const std::string& bus_name,
                                         const std::string& object_path, const std::vector<std::string>& argv,
                                         const std::string& activation_token) {
  glib::ErrorOut error;
  const auto connection = connect_to(address, error);
  if (!connection) return std::unexpected(error.message());

  const std::string cwd = glib::valid_utf8(current_directory());
  const auto arguments = [&] {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& arg : argv) g_variant_builder_add(&args, "s", glib::valid_utf8(arg).c_str());
    return g_variant_builder_end(&args);
  };
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
  if (!activation_token.empty()) {
    g_variant_builder_add(&platform_data, "{sv}", ACTIVATION_TOKEN_KEY.data(),
                          g_variant_new_string(glib::valid_utf8(activation_token).c_str()));
  }

  // The running instance replies only after its callback has finished, which may take as long as
  // the user keeps it busy; the default 25 s would report a healthy instance as failed.
  const auto call = [&](std::string_view method, GVariant* parameters) {
    return glib::VariantPtr{g_dbus_connection_call_sync(connection.get(), bus_name.c_str(), object_path.c_str(),
                                                        SINGLE_INSTANCE_INTERFACE.data(), method.data(), parameters,
                                                        nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
                                                        error.out())};
  };
  auto reply = call(SINGLE_INSTANCE_PLATFORM_METHOD,
                    g_variant_new("(@ass@a{sv})", arguments(), cwd.c_str(), g_variant_builder_end(&platform_data)));
  if (!reply && is_unknown_method(*error.out())) {
    g_clear_error(error.out());
    reply = call(SINGLE_INSTANCE_METHOD, g_variant_new("(@ass)", arguments(), cwd.c_str()));
  }
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  if (!reply) return std::unexpected(error.message());
  return {};
}

}  // namespace

struct SingleInstance::Service {
  enum class Phase { Starting, Serving, Failed, Finished };

  glib::ObjectPtr<GDBusConnection> connection;
  std::string bus_name;
  std::string object_path;
  Callback callback;
  glib::NodeInfoPtr node{g_dbus_node_info_new_for_xml(INTROSPECTION_XML, nullptr)};
  glib::MainContextPtr context{g_main_context_new()};
  glib::MainLoopPtr loop{g_main_loop_new(context.get(), FALSE)};

  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::Starting;  // guarded by mutex
  guint registration_id = 0;      // guarded by mutex; 0 once unregistered

  void set_phase(Phase next, guint id = 0) {
    {
      const std::lock_guard lock(mutex);
      phase = next;
      if (id != 0) registration_id = id;
    }
    changed.notify_all();
  }
};

namespace {

using Service = SingleInstance::Service;

std::vector<std::string> string_array(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* item = nullptr;
  while (g_variant_iter_next(&iter, "&s", &item)) out.emplace_back(item);
  return out;
}

// The platform data's token; anything else in the dictionary is for later versions.
std::string activation_token_of(GVariant* platform_data) {
  const gchar* token = nullptr;
  if (g_variant_lookup(platform_data, ACTIVATION_TOKEN_KEY.data(), "&s", &token)) return token;
  return {};
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
  // GDBus has already checked the arguments against the introspection data; this guards against
  // the data and this handler drifting apart.
  const bool plain = g_strcmp0(method, SINGLE_INSTANCE_METHOD.data()) == 0 &&
                     g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"));
  const bool with_data = g_strcmp0(method, SINGLE_INSTANCE_PLATFORM_METHOD.data()) == 0 &&
                         g_variant_is_of_type(parameters, G_VARIANT_TYPE("(assa{sv})"));
  if (!plain && !with_data) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "expected ExecuteCallback(as argv, s cwd)");
    return;
  }
  const glib::VariantPtr argv{g_variant_get_child_value(parameters, 0)};
  const glib::VariantPtr cwd{g_variant_get_child_value(parameters, 1)};
  std::string token;
  if (with_data) {
    const glib::VariantPtr platform_data{g_variant_get_child_value(parameters, 2)};
    token = activation_token_of(platform_data.get());
  }
  auto* service = static_cast<Service*>(user_data);
  try {
    service->callback(string_array(argv.get()), g_variant_get_string(cwd.get(), nullptr), std::move(token));
  } catch (...) {
    // Nothing may unwind into GDBus; the second launch waits for its reply either way.
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

constexpr GDBusInterfaceVTable VTABLE = {on_method_call, nullptr, nullptr, {}};

// The serving thread. Registering from here, with this thread's context pushed, is what makes
// GDBus dispatch the calls to this thread; the raw `Service*` it hands GDBus stays valid because
// only this thread iterates the context and it holds the service alive.
void serve(std::shared_ptr<Service> service) {
  g_main_context_push_thread_default(service->context.get());
  glib::ErrorOut error;
  const guint id = service->node == nullptr
                       ? 0
                       : g_dbus_connection_register_object(service->connection.get(), service->object_path.c_str(),
                                                           service->node->interfaces[0], &VTABLE, service.get(),
                                                           nullptr, error.out());
  service->set_phase(id != 0 ? Service::Phase::Serving : Service::Phase::Failed, id);
  if (id != 0) g_main_loop_run(service->loop.get());
  g_main_context_pop_thread_default(service->context.get());
  service->set_phase(Service::Phase::Finished);
}

bool wait_until_registered(Service& service) {
  std::unique_lock lock(service.mutex);
  service.changed.wait(lock, [&] { return service.phase != Service::Phase::Starting; });
  return service.phase == Service::Phase::Serving;
}

void release_name(Service& service) {
  const glib::VariantPtr reply{g_dbus_connection_call_sync(
      service.connection.get(), BUS_SERVICE, BUS_PATH, BUS_SERVICE, "ReleaseName",
      g_variant_new("(s)", service.bus_name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr)};
}

void unregister(Service& service) {
  guint id = 0;
  {
    const std::lock_guard lock(service.mutex);
    std::swap(id, service.registration_id);
  }
  if (id != 0) g_dbus_connection_unregister_object(service.connection.get(), id);
}

// Quitting through a source of the loop's own context: a g_main_loop_quit() that came before the
// thread entered g_main_loop_run() would be lost and leave the thread running for ever.
void quit_loop(Service& service) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(service.loop.get()), [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
  g_source_attach(source, service.context.get());
  g_source_unref(source);
}

void finish_thread(Service& service, std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  bool finished = false;
  {
    std::unique_lock lock(service.mutex);
    finished = service.changed.wait_for(lock, THREAD_STOP_GRACE,
                                        [&] { return service.phase == Service::Phase::Finished; });
  }
  // A thread left behind holds its own reference to the service, so nothing it touches goes away.
  if (finished) {
    thread.join();
  } else {
    thread.detach();
  }
}

void shut_down(Service& service, std::thread& thread) {
  unregister(service);
  g_dbus_connection_close_sync(service.connection.get(), nullptr, nullptr);
  quit_loop(service);
  finish_thread(service, thread);
}

}  // namespace

std::string single_instance_bus_name(std::string_view identifier) {
  return std::string(identifier) + ".SingleInstance";
}

std::string single_instance_object_path(std::string_view bus_name) {
  std::string path(bus_name);
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  for (char& c : path) {
    if (c == '-') c = '_';
  }
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return path;
}

SingleInstance::SingleInstance(Role role, std::shared_ptr<Service> service, std::thread thread)
    : role_(role), service_(std::move(service)), thread_(std::move(thread)) {}

SingleInstance::~SingleInstance() { release(); }

namespace {

struct Acquired {
  NameRequest request = NameRequest::Failed;
  std::shared_ptr<Service> service;  // serving under the name when it was granted
  std::thread thread;
};

// Connects, serves the object and asks for the name. Everything but a granted name is shut down
// again before this returns.
Acquired acquire(const std::string& address, const std::string& bus_name, const std::string& object_path,
                 SingleInstance::Callback callback) {
  glib::ErrorOut connect_error;
  auto connection = connect_to(address, connect_error);
  if (!connection) return {};

  auto service = std::make_shared<Service>();
  service->connection = std::move(connection);
  service->bus_name = bus_name;
  service->object_path = object_path;
  service->callback = std::move(callback);
  std::thread thread;
  try {
    thread = std::thread(serve, service);
  } catch (const std::system_error&) {
    return {};
  }

  // The object must be exported before the name is taken, or a second launch racing us could
  // reach the name while nothing answers under it.
  const NameRequest request =
      wait_until_registered(*service) ? request_name(service->connection.get(), bus_name) : NameRequest::Failed;
  if (request == NameRequest::Granted) return {request, std::move(service), std::move(thread)};
  shut_down(*service, thread);
  return {request, nullptr, std::thread()};
}

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, Error> SingleInstance::start(std::string_view identifier,
                                                                            std::vector<std::string> argv,
                                                                            Callback callback,
                                                                            std::string activation_token) {
  const auto with_role = [](Role role) {
    return std::unique_ptr<SingleInstance>(new SingleInstance(role, nullptr, std::thread()));
  };
  const std::string bus_name = single_instance_bus_name(identifier);
  const std::string object_path = single_instance_object_path(bus_name);

  const auto address = session_bus_address();
  if (!address) return with_role(Role::Unguarded);
  if (!g_dbus_is_name(bus_name.c_str()) || g_dbus_is_unique_name(bus_name.c_str())) {
    return std::unexpected(Error::other("invalid single-instance bus name: " + bus_name));
  }
  if (!g_variant_is_object_path(object_path.c_str())) {
    return std::unexpected(Error::other("invalid single-instance object path: " + object_path));
  }

  Acquired acquired = acquire(*address, bus_name, object_path, std::move(callback));
  switch (acquired.request) {
    case NameRequest::Granted:
      return std::unique_ptr<SingleInstance>(
          new SingleInstance(Role::First, std::move(acquired.service), std::move(acquired.thread)));
    case NameRequest::Failed:
      return with_role(Role::Unguarded);
    case NameRequest::Taken:
      break;
  }
  if (auto forwarded = forward(*address, bus_name, object_path, argv, activation_token); !forwarded) {
    return std::unexpected(Error::other("failed to forward arguments to the running instance: " + forwarded.error()));
  }
  return with_role(Role::Forwarded);
}

void SingleInstance::release() {
  const std::lock_guard lock(mutex_);
  if (released_ || !service_) return;
  released_ = true;
  release_name(*service_);
  shut_down(*service_, thread_);
}

SingleInstance::Reclaim SingleInstance::reclaim() {
  const std::lock_guard lock(mutex_);
  if (!released_ || !service_) return Reclaim::NotReleased;
  const auto address = session_bus_address();
  Acquired acquired = address ? acquire(*address, service_->bus_name, service_->object_path, service_->callback)
                              : Acquired{};
  if (acquired.request != NameRequest::Granted) {
    role_.store(Role::Unguarded);
    return acquired.request == NameRequest::Taken ? Reclaim::Taken : Reclaim::Failed;
  }
  service_ = std::move(acquired.service);
  thread_ = std::move(acquired.thread);
  released_ = false;
  return Reclaim::Reclaimed;
}

}  // namespace ivra
