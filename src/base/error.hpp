#pragma once
// Errors of the platform facilities (opener, deep links, window shell) as values.
#include <string>
#include <string_view>

namespace ivra {

enum class ErrorClass {
  Shell,        // the window shell itself refused or failed
  Io,           // an operating-system error, with its kind name ("NotFound", ...)
  Unsupported,  // the platform cannot do this at all
  Other,
};

struct Error {
  ErrorClass cls = ErrorClass::Other;
  std::string io_kind;  // set when cls == Io
  std::string text;     // display text

  static Error shell(std::string text) { return {ErrorClass::Shell, {}, std::move(text)}; }
  static Error other(std::string text) { return {ErrorClass::Other, {}, std::move(text)}; }
  static Error unsupported(std::string text) { return {ErrorClass::Unsupported, {}, std::move(text)}; }
  // An operating-system error from an errno value; its kind name comes from io_kind_name.
  static Error from_errno(int errnum, std::string_view context = {});
  static Error io(std::string kind, std::string text) { return {ErrorClass::Io, std::move(kind), std::move(text)}; }
};

// The error-kind name of an errno value: "NotFound", "PermissionDenied", ..., "Uncategorized"
// for values that have no name of their own.
std::string_view io_kind_name(int errnum);

// The short word log lines carry for an error: "io:<Kind>", "shell", "unsupported" or "other".
std::string error_word(const Error& error);

}  // namespace ivra
