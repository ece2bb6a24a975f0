// The Semantic Versioning parser and its orderings on arbitrary pairs of texts (split at a NUL byte).
// The grammar has exactly one spelling per version, so whatever parses must print back as the same
// text; precedence must be a consistent order; an update is never offered in both directions.
#include <compare>
#include <optional>

#include "fuzz_support.hpp"
#include "updater/semver.hpp"

namespace {

using ivra::Semver;
using ivra::fuzz::require;

std::optional<Semver> parse_canonical(std::string_view text) {
  auto version = Semver::parse(text);
  if (!version) return std::nullopt;
  require(version->to_string() == text, "a version prints back as its text", std::string(text));
  return std::move(*version);
}

std::strong_ordering reversed(std::strong_ordering order) { return 0 <=> order; }

void check_pair(const Semver& a, const Semver& b) {
  const std::string texts = a.to_string() + " / " + b.to_string();
  const auto forward = ivra::semver_precedence(a, b);
  require(forward == reversed(ivra::semver_precedence(b, a)), "precedence is antisymmetric", texts);
  const bool same_but_build = a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre;
  require((forward == 0) == same_but_build, "equal precedence means equal version but for build metadata", texts);

  const bool up = ivra::is_update_offered(a, b, false);
  const bool down = ivra::is_update_offered(b, a, false);
  require(!(up && down), "an update is never offered both ways", texts);
  if (forward != 0) require(up == (forward > 0), "a higher precedence is offered", texts);
  require(ivra::is_update_offered(a, b, true) == (a != b), "with downgrades any other version is offered", texts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, second] = ivra::fuzz::split_at_nul(ivra::fuzz::as_text(data, size));
  const auto a = parse_canonical(first);
  const auto b = parse_canonical(second);
  if (a) check_pair(*a, *a);
  if (a && b) check_pair(*a, *b);
  (void)parse_canonical(ivra::strip_leading_v(first));
  return 0;
}
