#pragma once
#include <string>
#include <string_view>

namespace ivra {

// Every failure of the updater is reported in the log by one kind word, never by its text.
enum class UpdateErrorKind {
  EmptyEndpoints,
  Io,
  Semver,
  Json,
  ReleaseNotFound,
  UnsupportedArch,
  UnsupportedOs,
  Url,
  Http,
  TargetNotFound,
  Network,
  Signature,
  Other,
};

struct UpdateError {
  UpdateErrorKind kind = UpdateErrorKind::Other;
  std::string message;
  bool cancelled_by_user = false;  // the user said no: the release stays on offer
};

// "empty_endpoints", "io", "semver", "json", "release_not_found", "unsupported_arch",
// "unsupported_os", "url", "http", "target_not_found", "network", "signature", "other".
std::string_view update_error_kind(const UpdateError& error);

}  // namespace ivra
