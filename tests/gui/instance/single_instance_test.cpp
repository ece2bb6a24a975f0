/*
 * Tests the single-instance guard: the first start takes a D-Bus name derived from an identifier
 * and serves org.SingleInstance.DBus, and later starts hand their command line, working directory
 * and activation token to the first one's callback instead. A later launch is this test binary
 * started again as a child, filtered to the disabled helper test, which prints its role as an
 * IVRA_ROLE= line that launch_later parses. Other tests call the interface directly with
 * hand-built messages, stand in for an older first instance on a thread of its own, hold the name
 * without serving it, or take the bus away to check fallbacks and errors.
 */
#include "instance/single_instance.hpp"

#include <gio/gio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

// Runs under its own session bus (dbus-run-session). Later launches are real processes: this
// binary again, running only the disabled helper test below.

extern char** environ;

namespace ivra {
namespace {

namespace fs = std::filesystem;
using Role = SingleInstance::Role;

// Joins the helper's argv into one environment variable, so an argument passed to a later launch
// must not itself contain this byte.
constexpr char ARG_SEPARATOR = '\x1f';

// An error becomes "error:" plus its text, so a failed start shows its reason in the mismatch
// output; "?" is reached only by a role value outside the three listed.
std::string role_word(const std::expected<std::unique_ptr<SingleInstance>, Error>& started) {
  if (!started) return "error:" + started.error().text;
  switch ((*started)->role()) {
    case Role::First: return "first";
    case Role::Unguarded: return "unguarded";
    case Role::Forwarded: return "forwarded";
  }
  return "?";
}

// The later launch: starts with the identifier and command line it was given and reports its role.
TEST(SingleInstanceHelper, DISABLED_LaterLaunch) {
  // These variables come from later_launch_command; the test fails outright when run without them.
  const char* identifier = std::getenv("IVRA_SI_IDENTIFIER");
  const char* joined = std::getenv("IVRA_SI_ARGV");
  ASSERT_TRUE(identifier && joined);
  std::vector<std::string> argv;
  // Splits on the separator: "a\x1fb" gives {"a", "b"}, and an empty string gives one empty
  // argument, never none.
  for (std::string_view rest = joined;;) {
    const auto end = rest.find(ARG_SEPARATOR);
    argv.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const char* token = std::getenv("IVRA_SI_TOKEN");
  // A missing token becomes empty; the callback does nothing because this process only reports
  // which role it got.
  const auto started = SingleInstance::start(identifier, argv, [](auto, auto, auto) {}, token ? token : "");
  // launch_later finds this marker among gtest's own output.
  std::cout << "IVRA_ROLE=" << role_word(started) << "\n";
}

// status stays -1 and role stays empty when the child's output never carries the marker.
struct LaterLaunch {
  int status = -1;
  std::string role;
};

// The helper's command line and environment.
struct LaterLaunchCommand {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

LaterLaunchCommand later_launch_command(const std::string& identifier, const std::vector<std::string>& argv,
                                        const std::string& token = {}) {
  std::string joined;
  for (const auto& arg : argv) joined += (joined.empty() ? "" : std::string(1, ARG_SEPARATOR)) + arg;
  // /proc/self/exe names this very binary; the disabled-tests flag is needed because the helper's
  // name starts with DISABLED_, and the filter keeps every other test from running in the child.
  return {{fs::read_symlink("/proc/self/exe"), "--gtest_also_run_disabled_tests",
           "--gtest_filter=SingleInstanceHelper.DISABLED_LaterLaunch"},
          {"IVRA_SI_IDENTIFIER=" + identifier, "IVRA_SI_ARGV=" + joined, "IVRA_SI_TOKEN=" + token}};
}

LaterLaunch launch_later(const std::string& identifier, const std::vector<std::string>& argv, const std::string& cwd,
                         const std::string& token = {}) {
  const auto command = later_launch_command(identifier, argv, token);
  const auto ran = test::run_program(command.argv, command.env, cwd);
  LaterLaunch result{ran.exit_code, {}};
  // The offset 10 is the length of "IVRA_ROLE="; if no newline follows, the length wraps to a huge
  // count and substr simply takes the rest of the output.
  if (const auto at = ran.out.find("IVRA_ROLE="); at != std::string::npos) {
    result.role = ran.out.substr(at + 10, ran.out.find('\n', at) - at - 10);
  }
  return result;
}

// What the first instance's callback saw.
struct Calls {
  // One record per callback invocation; the thread id lets a test check where the callback ran.
  struct Call {
    std::vector<std::string> argv;
    std::string cwd;
    std::string token;
    std::thread::id thread;
  };
  std::mutex mutex;
  std::vector<Call> calls;

  // The lambda captures this, so a Calls object must outlive the SingleInstance holding its
  // callback, which the tests ensure by declaring it first.
  SingleInstance::Callback callback() {
    return [this](std::vector<std::string> argv, std::string cwd, std::string token) {
      const std::lock_guard lock(mutex);
      calls.push_back({std::move(argv), std::move(cwd), std::move(token), std::this_thread::get_id()});
    };
  }
  std::size_t count() {
    const std::lock_guard lock(mutex);
    return calls.size();
  }
};

std::unique_ptr<SingleInstance> start_first(const std::string& identifier, SingleInstance::Callback callback) {
  auto started = SingleInstance::start(identifier, {"ivra-qor-desktop"}, std::move(callback));
  // Throws instead of asserting because gtest's fatal assertions only work in functions returning
  // void.
  if (role_word(started) != "first") throw std::runtime_error("expected the first instance, got " + role_word(started));
  return std::move(*started);
}

TEST(SingleInstanceNames, BusNameAndObjectPath) {
  struct Case {
    const char* identifier;
    const char* bus_name;
    const char* object_path;
  };
  // The bus name appends ".SingleInstance"; the object path is built from the bus name, turning
  // dots into slashes and '-' into '_' behind a leading slash, so even an empty identifier yields
  // "/SingleInstance".
  const Case cases[] = {
      {"example.ivra.qor", "example.ivra.qor.SingleInstance", "/example/ivra/qor/SingleInstance"},
      {"a.b-c.d", "a.b-c.d.SingleInstance", "/a/b_c/d/SingleInstance"},
      {"", ".SingleInstance", "/SingleInstance"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(single_instance_bus_name(c.identifier), c.bus_name);
    EXPECT_EQ(single_instance_object_path(c.bus_name), c.object_path);
  }
}

TEST(SingleInstance, LaterLaunchHandsItsCommandLineToTheFirst) {
  Calls calls;
  // Records the call and then throws, to show a failing callback still lets the later launch get
  // its reply and exit 0.
  auto first = start_first("example.ivra.qor", [&calls, inner = calls.callback()](auto argv, auto cwd, auto token) {
    inner(std::move(argv), std::move(cwd), std::move(token));
    // An escaping exception must neither take the process down nor cost the caller its reply.
    throw std::runtime_error("callback failed");
  });
  const std::string cwd = test::make_temp_dir("later launch");

  // The lone 0xff byte is not valid UTF-8 and must arrive as U+FFFD, while the other arguments and
  // the token pass through unchanged.
  const LaterLaunch later = launch_later("example.ivra.qor", {"ivra-qor-desktop", "ivra-qor://app/inbox", "bad\xff utf-8"},
                                         cwd, "launcher-token_TIME42");

  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.role, "forwarded");
  // The later launch returns only after the callback has run, so there is nothing to wait for.
  const std::lock_guard lock(calls.mutex);
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0].argv,
            (std::vector<std::string>{"ivra-qor-desktop", "ivra-qor://app/inbox", "bad\uFFFD utf-8"}));
  EXPECT_EQ(calls.calls[0].cwd, cwd);
  EXPECT_EQ(calls.calls[0].token, "launcher-token_TIME42");
  // The callback runs off the test's thread, which is why Calls locks.
  EXPECT_NE(calls.calls[0].thread, std::this_thread::get_id());
}

TEST(SingleInstance, AnOlderLaterLaunchAndPlatformDataReachTheCallback) {
  Calls calls;
  auto first = start_first("example.ivra.qor", calls.callback());
  // Sends the raw D-Bus calls an older or a newer launch would send, without a child process.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // The parsed and built variants are floating, so each call below consumes its parameters and
  // nothing here unrefs them.
  const auto platform_data = [](const char* entries) { return g_variant_new_parsed(entries); };
  const struct {
    const char* name;
    const char* method;
    GVariant* parameters;
    const char* token;
  } cases[] = {
      {"an older launch knows only ExecuteCallback", "ExecuteCallback",
       g_variant_new("(^ass)", std::array<const char*, 2>{"old", nullptr}.data(), "/old"), ""},
      {"a token among keys of later versions", "ExecuteCallbackWithPlatformData",
       g_variant_new("(^ass@a{sv})", std::array<const char*, 2>{"new", nullptr}.data(), "/new",
                     platform_data("{'activation-token': <'tok-7'>, 'later-key': <uint32 1>}")),
       "tok-7"},
      {"no token", "ExecuteCallbackWithPlatformData",
       g_variant_new("(^ass@a{sv})", std::array<const char*, 2>{"new", nullptr}.data(), "/new",
                     platform_data("@a{sv} {}")),
       ""},
      {"a token of the wrong type is none", "ExecuteCallbackWithPlatformData",
       g_variant_new("(^ass@a{sv})", std::array<const char*, 2>{"new", nullptr}.data(), "/new",
                     platform_data("{'activation-token': <uint32 7>}")),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = calls.count();
    GError* error = nullptr;
    // G_VARIANT_TYPE_UNIT requires an empty reply tuple; only an "activation-token" entry holding
    // a string may become the token, and unknown keys are ignored.
    GVariant* reply = g_dbus_connection_call_sync(bus, "example.ivra.qor.SingleInstance",
                                                  "/example/ivra/qor/SingleInstance", "org.SingleInstance.DBus",
                                                  c.method, c.parameters, G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE,
                                                  -1, nullptr, &error);
    ASSERT_NE(reply, nullptr) << (error ? error->message : "");
    g_variant_unref(reply);
    const std::lock_guard lock(calls.mutex);
    // Each case must add exactly one call, so a call that silently did nothing would be caught.
    ASSERT_EQ(calls.calls.size(), before + 1);
    EXPECT_EQ(calls.calls.back().token, c.token);
  }
  g_object_unref(bus);
}

// A first instance of an older version: it serves ExecuteCallback only, on a thread of its own.
class OlderFirstInstance {
 public:
  // Blocks until serve() has registered the object and requested the name, so owns_name() later
  // reads a settled value without taking the lock.
  explicit OlderFirstInstance(const std::string& identifier) {
    thread_ = std::thread([this, identifier] { serve(identifier); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
  }
  ~OlderFirstInstance() {
    // The quit runs inside the serving thread's context; the loop and context are unreffed only
    // after join, once nothing uses them.
    g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  OlderFirstInstance(const OlderFirstInstance&) = delete;
  OlderFirstInstance& operator=(const OlderFirstInstance&) = delete;

  bool owns_name() const { return owns_; }
  std::vector<std::vector<std::string>> calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void serve(const std::string& identifier) {
    // Pushing the context first makes this thread's loop the place where the registered object's
    // method calls are dispatched.
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Declares only the older (as, s) signature, without platform data.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.SingleInstance.DBus'><method name='ExecuteCallback'>"
        "<arg name='argv' type='as' direction='in'/><arg name='cwd' type='s' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          const gchar** argv = nullptr;
          // ^a&s yields strings borrowed from parameters, so only the array itself is freed; the
          // cwd is skipped by passing nullptr.
          g_variant_get(parameters, "(^a&s&s)", &argv, nullptr);
          auto* older = static_cast<OlderFirstInstance*>(self);
          {
            const std::lock_guard lock(older->mutex_);
            older->calls_.emplace_back(argv, argv + g_strv_length(const_cast<gchar**>(argv)));
          }
          g_free(argv);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    const guint id = g_dbus_connection_register_object(bus, single_instance_object_path(
                                                                single_instance_bus_name(identifier)).c_str(),
                                                       node->interfaces[0], &vtable, this, nullptr, nullptr);
    // Flag 4 is DBUS_NAME_FLAG_DO_NOT_QUEUE, and reply code 1 means primary owner.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", single_instance_bus_name(identifier).c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 code = 0;
    if (reply) g_variant_get(reply, "(u)", &code);
    if (reply) g_variant_unref(reply);
    {
      const std::lock_guard lock(mutex_);
      // Owning counts only when the object was registered and the name is held outright.
      owns_ = id != 0 && code == 1;
      ready_ = true;
    }
    changed_.notify_all();
    // Runs until the destructor quits the loop, then undoes the setup in reverse order.
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(bus, id);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  GMainContext* context_ = g_main_context_new();
  // Depends on context_ being declared, and so initialized, first; thread_ is only assigned in the
  // constructor body, after every other member exists.
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool owns_ = false;
  std::vector<std::vector<std::string>> calls_;
  std::thread thread_;
};

TEST(SingleInstance, ALaterLaunchFallsBackForAnOlderFirstInstance) {
  OlderFirstInstance older("example.ivra.older");
  ASSERT_TRUE(older.owns_name());

  // The later launch must fall back to ExecuteCallback, which has no place for the token, and
  // still report forwarded.
  const LaterLaunch later = launch_later("example.ivra.older", {"ivra-qor-desktop", "ivra-qor://app/x"}, "/",
                                         "launcher-token");

  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.role, "forwarded");
  EXPECT_EQ(older.calls(), (std::vector<std::vector<std::string>>{{"ivra-qor-desktop", "ivra-qor://app/x"}}));
}

TEST(SingleInstance, ServesTheInterfaceAndRefusesOtherSignatures) {
  Calls calls;
  auto first = start_first("example.ivra.qor", calls.callback());

  // Checks the served interface through the gdbus tool's text output, spacing included.
  const auto introspect = test::run_program({"gdbus", "introspect", "--session", "--dest",
                                             "example.ivra.qor.SingleInstance", "--object-path",
                                             "/example/ivra/qor/SingleInstance"});
  ASSERT_EQ(introspect.exit_code, 0) << introspect.err;
  EXPECT_NE(introspect.out.find("interface org.SingleInstance.DBus {"), std::string::npos) << introspect.out;
  EXPECT_NE(introspect.out.find("ExecuteCallback(in  as argv,"), std::string::npos) << introspect.out;
  EXPECT_NE(introspect.out.find("in  s cwd);"), std::string::npos) << introspect.out;

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  struct Case {
    const char* method;
    GVariant* parameters;
  };
  // A lone string, arguments in the wrong order, one argument too many, and an unknown method name
  // must each fail without the callback running.
  const Case cases[] = {
      {"ExecuteCallback", g_variant_new("(s)", "ivra-qor://app/")},
      {"ExecuteCallback", g_variant_new("(s@as)", "/", g_variant_new_strv(nullptr, 0))},
      {"ExecuteCallback", g_variant_new("(@assu)", g_variant_new_strv(nullptr, 0), "/", 1u)},
      {"Execute", g_variant_new("(@ass)", g_variant_new_strv(nullptr, 0), "/")},
  };
  for (const auto& c : cases) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "example.ivra.qor.SingleInstance",
                                                  "/example/ivra/qor/SingleInstance", "org.SingleInstance.DBus",
                                                  c.method, c.parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                  nullptr, &error);
    EXPECT_EQ(reply, nullptr) << c.method;
    EXPECT_NE(error, nullptr) << c.method;
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
  }
  g_object_unref(bus);
  EXPECT_EQ(calls.count(), 0u);
}

TEST(SingleInstance, ReleasedNameGoesToTheNextStart) {
  auto first = start_first("example.ivra.qor.release", [](auto, auto, auto) {});
  // A second release must be harmless.
  first->release();
  first->release();

  // Once released, both a separate process and this process start as first.
  const LaterLaunch later = launch_later("example.ivra.qor.release", {"ivra-qor-desktop"}, "/");
  EXPECT_EQ(later.role, "first");
  EXPECT_EQ(role_word(SingleInstance::start("example.ivra.qor.release", {"p"}, [](auto, auto, auto) {})), "first");
}

TEST(SingleInstance, ReleaseWhileACallbackRuns) {
  // Released by the thread that waits for the blocked callback (a restart from the window while a
  // later launch is being served), or by the callback itself.
  for (const bool from_callback : {false, true}) {
    struct Shared {
      std::promise<void> entered;
      std::promise<void> unblock;
      SingleInstance* self = nullptr;
    };
    // Shared is held by the callback, which runs on another thread, so its lifetime does not hang
    // on the order of teardown within the iteration.
    auto shared = std::make_shared<Shared>();
    auto unblocked = shared->unblock.get_future().share();
    auto first = start_first("example.ivra.qor.busy", [shared, unblocked, from_callback](auto, auto, auto) {
      shared->entered.set_value();
      if (from_callback) shared->self->release();
      unblocked.wait();
    });
    // In time because no later launch exists until the child is started below.
    shared->self = first.get();

    const auto command = later_launch_command("example.ivra.qor.busy", {"ivra-qor-desktop"});
    auto later = test::ChildProcess::start(command.argv, command.env);
    // Releases while the callback is blocked, then unblocks it; the child is reaped before
    // checking that the name is free again.
    shared->entered.get_future().wait();
    first->release();
    shared->unblock.set_value();
    later.wait();

    EXPECT_EQ(role_word(SingleInstance::start("example.ivra.qor.busy", {"p"}, [](auto, auto, auto) {})), "first")
        << "from_callback=" << from_callback;
  }
}

TEST(SingleInstance, ForwardToAnOwnerThatDoesNotServeIsAnError) {
  // Someone holds the name but exports nothing under it.
  GDBusConnection* squatter = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(squatter, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(squatter, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "example.ivra.squat.SingleInstance", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);

  const auto started = SingleInstance::start("example.ivra.squat", {"p"}, [](auto, auto, auto) {});
  ASSERT_FALSE(started.has_value());
  // The forward fails with a D-Bus error from the bus, and start reports it instead of claiming a
  // role.
  EXPECT_TRUE(started.error().text.starts_with("failed to forward arguments to the running instance: GDBus.Error:"))
      << started.error().text;
  g_object_unref(squatter);
}

TEST(SingleInstance, InvalidIdentifierIsAnError) {
  // Double dot, element starting with a digit, a space, and the empty string; the empty identifier
  // fails here although the name functions above accept it.
  for (const char* identifier : {"bad..name", "9starts.with.digit", "has space.x", ""}) {
    const auto started = SingleInstance::start(identifier, {"p"}, [](auto, auto, auto) {});
    EXPECT_FALSE(started.has_value()) << identifier;
  }
}

// A session bus of the test's own, listening on a socket file in `dir` (the surrounding session's
// bus may listen on an abstract socket, which has no file to find). Stopped with the object.
class SocketFileBus {
 public:
  explicit SocketFileBus(const std::string& dir) {
    int out[2];
    // The daemon's stdout goes to this pipe; the parent closes its write end so that a daemon
    // dying before it prints yields end of file instead of a hang.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string address = "--address=unix:path=" + dir + "/bus";
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                          address.c_str(), nullptr};
    const int rc = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The daemon prints its address once it listens.
    char line[512];
    // Any output at all counts as readiness; the address itself is not parsed, and a failed spawn
    // skips the read.
    const ssize_t n = rc == 0 ? ::read(out[0], line, sizeof line) : -1;
    ::close(out[0]);
    if (n <= 0) throw std::runtime_error("dbus-daemon did not start");
  }
  // Stops and reaps the daemon so no bus outlives the test.
  ~SocketFileBus() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  SocketFileBus(const SocketFileBus&) = delete;
  SocketFileBus& operator=(const SocketFileBus&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST(SingleInstance, FindsTheBusSocketInTheRuntimeDirectory) {
  const std::string runtime = test::make_temp_dir("runtime");
  SocketFileBus bus(runtime);
  ASSERT_TRUE(fs::is_socket(runtime + "/bus"));
  // ScopedEnv restores the variables afterwards; with no bus address set, start must find the
  // socket $XDG_RUNTIME_DIR/bus and become first.
  test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.set("XDG_RUNTIME_DIR", runtime);

  EXPECT_EQ(role_word(SingleInstance::start("example.ivra.qor.runtime", {"p"}, [](auto, auto, auto) {})), "first");
}

TEST(SingleInstance, WithoutABusAddressRunsUnguardedAndLaunchesNoBus) {
  const std::string dir = test::make_temp_dir("nobus");
  const std::string marker = dir + "/dbus-launch-ran";
  fs::create_directories(dir + "/bin");
  // A fake dbus-launch placed first on PATH leaves a marker file if anything autolaunches a bus.
  test::write_file(dir + "/bin/dbus-launch", "#!/bin/sh\ntouch '" + marker + "'\nexit 1\n", 0755);
  fs::create_directories(dir + "/runtime");
  test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.set("XDG_RUNTIME_DIR", dir + "/runtime");
  env.set("PATH", dir + "/bin:" + std::string(std::getenv("PATH")));
  // Without a display, GLib would not try to autolaunch, and the marker check would prove nothing.
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "GLib autolaunches only with a display";

  // With no bus, even an invalid identifier gives Unguarded instead of an error.
  for (const char* identifier : {"example.ivra.qor", "not..valid"}) {
    EXPECT_EQ(role_word(SingleInstance::start(identifier, {"p"}, [](auto, auto, auto) {})), "unguarded") << identifier;
  }
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace ivra
