#pragma once
// The release manifest served by the update endpoint.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "updater/bundle.hpp"
#include "updater/rfc3339.hpp"
#include "updater/semver.hpp"
#include "updater/update_error.hpp"
#include "url/url.hpp"

namespace ivra {

struct ReleasePackage {
  Url url;
  std::string signature;  // Base64 of a whole minisign signature file
};

struct RemoteRelease {
  Semver version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  std::optional<std::map<std::string, ReleasePackage>> platforms;  // per-platform form
  std::optional<ReleasePackage> single;                            // single-package form
};

// Reads a response body. A body that is not JSON is an Http error; JSON that breaks the manifest
// rules (a repeated known key, a bad entry, a missing url/signature, ...) is a Json error, with
// Semver for an invalid version text as its message's source.
std::expected<RemoteRelease, UpdateError> read_release_manifest(std::string_view body);

// The package for this system: "<target>-<arch>-<installer>" (when the bundle kind has an
// installer word), then "<target>-<arch>"; or the single package. TargetNotFound otherwise.
std::expected<ReleasePackage, UpdateError> select_package(const RemoteRelease& release, std::string_view target,
                                                          std::string_view arch, BundleKind bundle);

// The manifest text of a release, as the release process publishes it: the per-platform form when
// `platforms` is set, else the single-package form. pub_date is written as its original text.
std::string write_release_manifest(const RemoteRelease& release);

}  // namespace ivra
