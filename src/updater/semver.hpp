#pragma once
// Semantic Versioning 2.0.0 (https://semver.org/).
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ivra {

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  static std::expected<Semver, std::string> parse(std::string_view text);  // error: a message
  std::string to_string() const;  // canonical text, no leading "v"
  friend bool operator==(const Semver&, const Semver&) = default;  // every part, build included
};

// Release texts often carry a "v" (or several) in front of the version; the grammar has none.
std::string_view strip_leading_v(std::string_view text);

// Precedence by SemVer 2.0.0 section 11: build metadata is ignored.
std::strong_ordering semver_precedence(const Semver& a, const Semver& b);

// Whether a release is offered to a running version: with allow_downgrades any difference at
// all; otherwise higher precedence, or equal precedence and higher build metadata (compared
// identifier by identifier like pre-release identifiers; a shorter list is lower).
bool is_update_offered(const Semver& release, const Semver& running, bool allow_downgrades);

}  // namespace ivra
