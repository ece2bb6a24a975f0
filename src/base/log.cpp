#include "base/log.hpp"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace ivra {
namespace {

// Reentrant so that a thread already holding it (for example a log call made while a
// caller's own line is being assembled under the lock) never deadlocks on itself.
std::recursive_mutex& log_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

int& log_fd() {
  static int fd = STDERR_FILENO;
  return fd;
}

// The line goes to the kernel in as few write calls as it takes, normally one, so that lines
// of concurrent threads (and of other processes sharing the descriptor) never interleave.
void write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EBADF, EPIPE, ...: the program goes on without its log.
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void log_line(std::string_view area, std::string_view message) {
  std::string line;
  line.reserve(16 + area.size() + message.size());
  line.append("[qor-desktop/").append(area).append("] ").append(message).push_back('\n');
  std::lock_guard lock(log_mutex());
  write_all(log_fd(), line);
}

void set_log_fd_for_testing(int fd) {
  std::lock_guard lock(log_mutex());
  log_fd() = fd < 0 ? STDERR_FILENO : fd;
}

}  // namespace ivra
