/* The program of the release that the whole-process update test installs. It records how it was
 * started in the file named by UPDATE_PROBE_FILE, as NUL-terminated fields: the path of its own
 * executable, "sigpipe=default" or "sigpipe=ignored", then its arguments. The file appears whole
 * (written aside, then renamed), so the test may read it as soon as it exists. */
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int put_field(FILE* out, const char* text) { return fwrite(text, 1, strlen(text) + 1, out) == strlen(text) + 1; }

int main(int argc, char** argv) {
  const char* probe = getenv("UPDATE_PROBE_FILE");
  if (probe == NULL) return 2;

  char exe[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length < 0) return 3;
  exe[length] = '\0';

  struct sigaction pipe_action;
  if (sigaction(SIGPIPE, NULL, &pipe_action) != 0) return 3;
  const char* sigpipe = pipe_action.sa_handler == SIG_DFL ? "sigpipe=default" : "sigpipe=ignored";

  char aside[PATH_MAX];
  if (snprintf(aside, sizeof aside, "%s.partial", probe) >= (int)sizeof aside) return 4;
  FILE* out = fopen(aside, "wb");
  if (out == NULL) return 4;
  int ok = put_field(out, exe) && put_field(out, sigpipe);
  for (int i = 1; i < argc && ok; ++i) ok = put_field(out, argv[i]);
  if (fclose(out) != 0 || !ok) return 5;
  return rename(aside, probe) == 0 ? 0 : 6;
}
