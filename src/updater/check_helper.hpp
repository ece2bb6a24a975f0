#pragma once
// The update check's HTTPS in a short-lived process of this same executable. The TLS library
// parses the system's trust store at the first connection (about 4 MB) and keeps it for the life
// of the process; the UI process, which runs for a whole working day, never loads it. The helper
// opens no display, claims no bus name and starts no window: it reads the updater of one check on
// standard input, runs `fetch_release` and writes the outcome to descriptor 3. Its standard error
// is the program's, so whatever the check logs lands in the same log.
#include <string>

#include "updater/check_wire.hpp"

namespace ivra {

// `fetch_release`, run in a helper started from `program` (by default this process's own
// executable, as it was started, even if an update has replaced the file since). A helper that
// cannot be started, dies, or answers nonsense or too much fails the check with Http, as the
// client failing in this process would. No limit of its own: the helper is held to the updater's
// connect and stall limits, and it is killed when this process ends.
FetchOutcome fetch_release_in_helper(const Updater& updater);
FetchOutcome fetch_release_in_helper(const Updater& updater, const std::string& program);

// Called first thing in the program: when this process is a helper started by
// `fetch_release_in_helper`, does the check and ends the process; otherwise returns at once. The
// mode needs both a variable in the environment naming the parent process and a fixed argument,
// so neither a command line (a deep link, a second launch) nor a stray variable selects it alone.
void run_update_check_helper_if_selected();

}  // namespace ivra
