#pragma once
// Owners of posix_spawn's attribute and file-action objects, shared by the updater's ways of
// starting programs.
#include <signal.h>
#include <spawn.h>

namespace ivra {

class SpawnAttributes {
 public:
  SpawnAttributes() : error_(::posix_spawnattr_init(&attr_)) {}
  ~SpawnAttributes() {
    if (error_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // The shell ignores SIGPIPE and may block signals in its worker threads; neither is meant for
  // the programs it starts, which expect the usual defaults.
  int reset_signals() {
    if (error_ != 0) return error_;
    sigset_t to_default;
    sigemptyset(&to_default);
    sigaddset(&to_default, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    if (int e = ::posix_spawnattr_setsigdefault(&attr_, &to_default)) return e;
    if (int e = ::posix_spawnattr_setsigmask(&attr_, &none)) return e;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int error_;
};

class FileActions {
 public:
  FileActions() : error_(::posix_spawn_file_actions_init(&actions_)) {}
  ~FileActions() {
    if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  int status() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
};

}  // namespace ivra
