#include "updater/update_error.hpp"

namespace ivra {

std::string_view update_error_kind(const UpdateError& error) {
  switch (error.kind) {
    case UpdateErrorKind::EmptyEndpoints: return "empty_endpoints";
    case UpdateErrorKind::Io: return "io";
    case UpdateErrorKind::Semver: return "semver";
    case UpdateErrorKind::Json: return "json";
    case UpdateErrorKind::ReleaseNotFound: return "release_not_found";
    case UpdateErrorKind::UnsupportedArch: return "unsupported_arch";
    case UpdateErrorKind::UnsupportedOs: return "unsupported_os";
    case UpdateErrorKind::Url: return "url";
    case UpdateErrorKind::Http: return "http";
    case UpdateErrorKind::TargetNotFound: return "target_not_found";
    case UpdateErrorKind::Network: return "network";
    case UpdateErrorKind::Signature: return "signature";
    case UpdateErrorKind::Other: return "other";
  }
  // An out-of-range value (a cast from a bad integer) still gets a word the log can carry.
  return "other";
}

}  // namespace ivra
