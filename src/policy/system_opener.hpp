#pragma once
// Opening a target (an address, or a file path) with the desktop's default handler by launching
// the desktop's opener programs.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace ivra {

struct OpenerOptions {
  // The kernel's release text; when empty, /proc/sys/kernel/osrelease read once per process.
  std::optional<std::string> kernel_release;
  // Whether the process runs in a container; when empty, detected once per process.
  std::optional<bool> in_container;
  // How long a started launcher is watched for its exit before it counts as a success.
  std::chrono::milliseconds probe{250};
};

// Tries the launchers in their fixed order until one takes the target: it exits with status 0,
// or is still running when the probe ends (it is then reaped by a waiter thread of its own).
// When every launcher fails, the error is the last one's: "io:NotFound" when none is installed,
// "io:Other" when the last one ran and failed. Blocks the caller for at most about one probe per
// launcher that runs.
std::expected<void, Error> system_open(const std::string& target);
std::expected<void, Error> system_open(const std::string& target, const OpenerOptions& options);

}  // namespace ivra
