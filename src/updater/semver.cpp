// Semantic Versioning 2.0.0: the grammar of items 2, 9 and 10 and the precedence of item 11.
#include "updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace ivra {

namespace {

using ParseResult = std::expected<Semver, std::string>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool is_numeric(std::string_view identifier) {
  return !identifier.empty() && std::ranges::all_of(identifier, is_digit);
}

std::string backticked(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '`';
  out += text;
  out += '`';
  return out;
}

// Item 2: a non-negative integer without leading zeros; we keep it only when it fits 64 bits.
std::expected<std::uint64_t, std::string> parse_core_number(std::string_view text, std::string_view what) {
  if (text.empty()) return std::unexpected("empty " + std::string(what) + " version number");
  if (!is_numeric(text)) {
    return std::unexpected("invalid " + std::string(what) + " version number " + backticked(text));
  }
  if (text.size() > 1 && text.front() == '0') {
    return std::unexpected(std::string(what) + " version number " + backticked(text) + " has a leading zero");
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(std::string(what) + " version number " + backticked(text) + " does not fit in 64 bits");
  }
  return value;
}

// Items 9 and 10: dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric pre-release
// identifiers carry no leading zero (build metadata may, "001" is fine there).
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text,
                                                                      std::string_view what,
                                                                      bool forbid_leading_zero) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (id.empty()) return std::unexpected("empty " + std::string(what) + " identifier");
    if (!std::ranges::all_of(id, is_identifier_char)) {
      return std::unexpected("invalid character in " + std::string(what) + " identifier " + backticked(id));
    }
    if (forbid_leading_zero && is_numeric(id) && id.size() > 1 && id.front() == '0') {
      return std::unexpected("numeric " + std::string(what) + " identifier " + backticked(id) + " has a leading zero");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

ParseResult parse_core(std::string_view text, Semver version) {
  const std::size_t first = text.find('.');
  const std::size_t second = first == text.npos ? text.npos : text.find('.', first + 1);
  if (second == text.npos) {
    return std::unexpected("expected major.minor.patch, got " + backticked(text));
  }
  auto major = parse_core_number(text.substr(0, first), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_core_number(text.substr(first + 1, second - first - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_core_number(text.substr(second + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Numeric identifiers compare as numbers of any size: without leading zeros the longer digit
// string is the larger number, and equal lengths compare like text.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    const std::size_t nonzero = s.find_first_not_of('0');
    return nonzero == s.npos ? std::string_view{} : s.substr(nonzero);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Item 11.4: numeric identifiers as numbers, others in ASCII order, numeric below alphanumeric,
// and a shorter list below a longer one that it is a prefix of.
std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t shared = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const bool a_numeric = is_numeric(a[i]);
    const bool b_numeric = is_numeric(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (a_numeric && b_numeric) {
      order = compare_numeric(a[i], b[i]);
    } else if (a_numeric != b_numeric) {
      order = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = a[i].compare(b[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  return a.size() <=> b.size();
}

void append_identifiers(std::string& out, char lead, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += i == 0 ? lead : '.';
    out += ids[i];
  }
}

}  // namespace

ParseResult Semver::parse(std::string_view text) {
  Semver version;
  std::string_view rest = text;
  if (const std::size_t plus = rest.find('+'); plus != rest.npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), "build metadata", false);
    if (!build) return std::unexpected(build.error());
    version.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // The first hyphen starts the pre-release: hyphens inside it are identifier characters.
  if (const std::size_t hyphen = rest.find('-'); hyphen != rest.npos) {
    auto pre = parse_identifiers(rest.substr(hyphen + 1), "pre-release", true);
    if (!pre) return std::unexpected(pre.error());
    version.pre = std::move(*pre);
    rest = rest.substr(0, hyphen);
  }
  return parse_core(rest, std::move(version));
}

std::string Semver::to_string() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  append_identifiers(out, '-', pre);
  append_identifiers(out, '+', build);
  return out;
}

std::string_view strip_leading_v(std::string_view text) {
  const std::size_t start = text.find_first_not_of('v');
  return start == text.npos ? std::string_view{} : text.substr(start);
}

std::strong_ordering semver_precedence(const Semver& a, const Semver& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // Item 11.3: a pre-release ranks below the same version without one.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_identifier_lists(a.pre, b.pre);
}

bool is_update_offered(const Semver& release, const Semver& running, bool allow_downgrades) {
  if (allow_downgrades) return release != running;
  const std::strong_ordering order = semver_precedence(release, running);
  if (order != 0) return order > 0;
  // The standard ignores build metadata for precedence, but a rebuilt release of the same version
  // (1.0.0+2 over 1.0.0+1) must still reach the users of the older build.
  return compare_identifier_lists(release.build, running.build) > 0;
}

}  // namespace ivra
