#pragma once
// What an installation that was cut off (a kill, a crash, a power loss) left behind: the
// half-written new program beside the AppImage and the private directories in the temporary
// locations. Each is locked by its owner while that lives, so a lock nobody holds marks a leftover.
#include <cstddef>
#include <string>

namespace ivra {

struct LeftoversRemoved {
  std::size_t files = 0;        // hidden ".<program>.new-XXXXXX" files beside the program's file
  std::size_t directories = 0;  // private directories of this program
};

// Removes this user's leftovers of this program, and nothing else: no symbolic link, nothing of
// another user, no directory kept for the user, nothing younger than a minute, nothing a live
// process holds. `executable_path` is the program's path as the updater sees it (links resolved here).
LeftoversRemoved remove_leftovers(const std::string& executable_path);

}  // namespace ivra
