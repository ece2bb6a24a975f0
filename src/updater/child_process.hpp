#pragma once
// Running the installation's outside programs (privilege front ends, password dialogs, package
// tools) synchronously. Every child is found on PATH, gets an argument vector (never a shell
// line), SIGPIPE at its default disposition, an empty signal mask, no descriptor above 2, standard
// input on /dev/null and standard error discarded: this process's standard error is its
// diagnostic log, and a prompt or a package tool's output would break it into foreign lines.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/secret_buffer.hpp"

namespace ivra {

// Keeps the program from ending while the returned token lives: for children that must not lose
// this process half-way (root's tool reading the package through it). Empty: nothing to keep.
using HoldExit = std::function<std::shared_ptr<void>()>;

// How a child ended: its exit code, 128 + the signal that killed it (as shells report it), or -1
// when its end could not be observed. Only 0 is a success.
using ExitStatus = int;

struct SpawnFailure {
  int errnum = 0;
  std::string text;  // what failed, with the system's message
};

// Starts the program and waits for it. `environment` holds "NAME=value" entries that the child
// gets on top of this process's environment, replacing variables of the same name.
std::expected<ExitStatus, SpawnFailure> run_program(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& environment = {});

// Starts the program, collects its standard output into a buffer of at most `limit` bytes and
// waits for it. `output` is empty when the output did not fit.
struct CapturedRun {
  ExitStatus status = 0;
  std::optional<SecretBuffer> output;
};
std::expected<CapturedRun, SpawnFailure> run_program_capturing(const std::vector<std::string>& argv,
                                                               std::size_t limit);

}  // namespace ivra
