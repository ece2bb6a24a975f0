#pragma once
// One running instance per user session, locked by a well-known name on the session D-Bus. The
// first instance owns the name and serves "ExecuteCallback"; a later launch hands its command line,
// working directory and launcher's activation token to it and ends.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace ivra {

inline constexpr std::string_view SINGLE_INSTANCE_INTERFACE = "org.SingleInstance.DBus";
inline constexpr std::string_view SINGLE_INSTANCE_METHOD = "ExecuteCallback";
// ExecuteCallback plus a dictionary of platform data ("activation-token": s). A later launch tries
// it first and falls back to ExecuteCallback when the running instance is older and lacks it.
inline constexpr std::string_view SINGLE_INSTANCE_PLATFORM_METHOD = "ExecuteCallbackWithPlatformData";
inline constexpr std::string_view ACTIVATION_TOKEN_KEY = "activation-token";

// identifier + ".SingleInstance".
std::string single_instance_bus_name(std::string_view identifier);
// The bus name with "." → "/" and "-" → "_", rooted at "/".
std::string single_instance_object_path(std::string_view bus_name);

class SingleInstance {
 public:
  enum class Role {
    First,      // the name is ours; forwarded command lines reach the callback
    Unguarded,  // no session bus, or it failed: this instance runs without the lock
    Forwarded,  // another instance runs and has taken this command line; end with status 0
  };
  // `activation_token` is the later launch's token from its launcher, empty when it had none or
  // forwarded through ExecuteCallback.
  using Callback = std::function<void(std::vector<std::string> argv, std::string cwd, std::string activation_token)>;

  // Decides the role at start-up. As First, calls are served on a thread of this object's own
  // (its own GMainContext and loop) and `callback` runs there before the empty reply is sent; it
  // may run before start() returns. The callback must not throw; if it does, the exception is
  // swallowed and the caller still gets its reply. Errors: an identifier that makes an invalid
  // bus name or object path, or a forward that failed ("failed to forward arguments to the
  // running instance: " + the bus error's message). A forward carries `activation_token` (empty:
  // none) for the running instance to take the focus with.
  static std::expected<std::unique_ptr<SingleInstance>, Error> start(std::string_view identifier,
                                                                     std::vector<std::string> argv,
                                                                     Callback callback,
                                                                     std::string activation_token = {});

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_.load(); }

  // Gives the name up and closes the connection, so that a restarted program can become the first
  // instance. A callback still running (it may be waiting for the caller) is not waited for
  // without limit. Idempotent; callable from any thread, the callback's own included.
  void release();

  // For a first instance that released the name to restart and runs on because the new program
  // could not start: serves and asks for the name again, as at start-up. When another process
  // took the name meanwhile, or the bus fails, the instance goes on unguarded.
  enum class Reclaim { Reclaimed, Taken, Failed, NotReleased };
  Reclaim reclaim();

  struct Service;  // the connection and the serving thread's state, shared with that thread

 private:
  SingleInstance(Role role, std::shared_ptr<Service> service, std::thread thread);

  std::atomic<Role> role_;
  std::mutex mutex_;  // guards the members below
  std::shared_ptr<Service> service_;
  std::thread thread_;
  bool released_ = false;
};

}  // namespace ivra
