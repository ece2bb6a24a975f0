#pragma once
// Running the installation's outside programs (privilege front ends, password dialogs, package
// tools) synchronously. Every child is found on PATH, gets an argument vector (never a shell
// line), SIGPIPE at its default disposition, an empty signal mask and no descriptor above 2.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "updater/secret_buffer.hpp"

namespace ivra {

// How a child ended: its exit code, 128 + the signal that killed it (as shells report it), or -1
// when its end could not be observed. Only 0 is a success.
using ExitStatus = int;

struct SpawnFailure {
  int errnum = 0;
  std::string text;  // what failed, with the system's message
};

enum class ChildInput { DevNull, Inherit };

// Starts the program and waits for it.
std::expected<ExitStatus, SpawnFailure> run_program(const std::vector<std::string>& argv, ChildInput input);

// Starts the program with standard input from /dev/null, collects its standard output into a
// buffer of at most `limit` bytes and waits for it. `output` is empty when the output did not fit.
struct CapturedRun {
  ExitStatus status = 0;
  std::optional<SecretBuffer> output;
};
std::expected<CapturedRun, SpawnFailure> run_program_capturing(const std::vector<std::string>& argv,
                                                               std::size_t limit);

// Starts the program with standard input connected to a pipe, writes `input` into it, closes it
// and waits. A failed write is a failure even though the child is still waited for.
std::expected<ExitStatus, SpawnFailure> run_program_with_input(const std::vector<std::string>& argv,
                                                               std::span<const unsigned char> input);

}  // namespace ivra
