/*
 * Maps errno values to stable kind names and builds Io errors from them; error_word reduces an
 * Error to a short token for log lines.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace ivra {

// Searches the table in order, first match wins. Several errno values share one name, such as
// EPERM and EACCES, or EMFILE and ENFILE. Any value not listed, including 0, gives
// "Uncategorized".
std::string_view io_kind_name(int errnum) {
  // One table for every operating-system error the shell reports, so that the opener and the
  // deep-link registration name the same errno the same way.
  static constexpr std::pair<int, std::string_view> table[] = {
      {ENOENT, "NotFound"},
      {EPERM, "PermissionDenied"},
      {EACCES, "PermissionDenied"},
      {ECONNREFUSED, "ConnectionRefused"},
      {ECONNRESET, "ConnectionReset"},
      {EHOSTUNREACH, "HostUnreachable"},
      {ENETUNREACH, "NetworkUnreachable"},
      {ECONNABORTED, "ConnectionAborted"},
      {ENOTCONN, "NotConnected"},
      {EADDRINUSE, "AddrInUse"},
      {EADDRNOTAVAIL, "AddrNotAvailable"},
      {ENETDOWN, "NetworkDown"},
      {EPIPE, "BrokenPipe"},
      {EEXIST, "AlreadyExists"},
      {EAGAIN, "WouldBlock"},
      {ENOTDIR, "NotADirectory"},
      {EISDIR, "IsADirectory"},
      {ENOTEMPTY, "DirectoryNotEmpty"},
      {EROFS, "ReadOnlyFilesystem"},
      {ELOOP, "FilesystemLoop"},
      {ESTALE, "StaleNetworkFileHandle"},
      {EINVAL, "InvalidInput"},
      {ETIMEDOUT, "TimedOut"},
      {ENOSPC, "StorageFull"},
      {ESPIPE, "NotSeekable"},
      {EDQUOT, "QuotaExceeded"},
      {EFBIG, "FileTooLarge"},
      {EBUSY, "ResourceBusy"},
      {ETXTBSY, "ExecutableFileBusy"},
      {EDEADLK, "Deadlock"},
      {EXDEV, "CrossesDevices"},
      {EMLINK, "TooManyLinks"},
      {ENAMETOOLONG, "InvalidFilename"},
      {E2BIG, "ArgumentListTooLong"},
      {EINTR, "Interrupted"},
      {ENOSYS, "Unsupported"},
      {ENOMEM, "OutOfMemory"},
      {EINPROGRESS, "InProgress"},
      {EMFILE, "TooManyOpenFiles"},
      {ENFILE, "TooManyOpenFiles"},
      {EIO, "InputOutputError"},
  };
  for (const auto& [value, name] : table) {
    if (value == errnum) return name;
  }
  return "Uncategorized";
}

// The text is "context: " followed by the strerror text, or only the strerror text when the
// context is empty. For example, ENOENT with "open" gives kind "NotFound" and a text starting with
// "open: ".
Error Error::from_errno(int errnum, std::string_view context) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(errnum);
  return io(std::string(io_kind_name(errnum)), std::move(text));
}

// Io errors carry their kind, as in "io:NotFound"; Other and any value outside the listed cases
// give "other".
std::string error_word(const Error& error) {
  switch (error.cls) {
    case ErrorClass::Io: return "io:" + error.io_kind;
    case ErrorClass::Shell: return "shell";
    case ErrorClass::Unsupported: return "unsupported";
    case ErrorClass::Other: break;
  }
  return "other";
}

}  // namespace ivra
