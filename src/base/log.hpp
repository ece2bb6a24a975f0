#pragma once
// The diagnostic log: one line per event on standard error, "[qor-desktop/<area>] <message>\n".
#include <string_view>

namespace ivra {

// Writes one whole line. Never fails towards the caller: a closed or broken standard error drops it.
void log_line(std::string_view area, std::string_view message);

// Tests point the log at another descriptor (a pipe or a file); -1 restores standard error.
void set_log_fd_for_testing(int fd);

}  // namespace ivra
