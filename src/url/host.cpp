/*
 * Turns the host part of a URL into its kind and canonical text, following the URL Standard's host
 * parser. Bracketed input goes through the IPv6 parser and serializer. Input for an opaque syntax
 * is only checked for forbidden code points and then percent-encoded. Any other input is
 * percent-decoded, converted by domain_to_ascii and checked. It then becomes an IPv4 address if
 * its last label looks numeric, or a domain otherwise. Every helper is a pure function of its
 * input, so nothing is shared between calls.
 */
#include "url/host.hpp"

#include <algorithm>
#include <optional>

#include "url/idna.hpp"
#include "url/percent.hpp"

namespace ivra::url_detail {
namespace {

using Ipv6Address = std::array<std::uint16_t, 8>;

// Wraps the standard's validation-error name; the std::unexpected converts into whichever expected
// the caller returns.
std::unexpected<UrlError> failure(std::string_view validation_error) {
  return std::unexpected(UrlError{std::string(validation_error)});
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A digit is valid only below the radix: '9' in radix 8 and 'a' in radix 10 both give -1.
int digit_value(char c, unsigned radix) {
  const int value = hex_digit_value(c);
  return value >= 0 && static_cast<unsigned>(value) < radix ? value : -1;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  // Domains also refuse every C0 control, '%' and DEL, on top of the host set.
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Every number at or above 2^32 fails the IPv4 parser wherever it stands, so a saturated value
// answers as the exact one would and a megabyte of digits cannot overflow.
constexpr std::uint64_t IPV4_NUMBER_CAP = std::uint64_t{1} << 33;

// https://url.spec.whatwg.org/#ipv4-number-parser
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // "0x" or "0X" selects hex and a leading '0' selects octal: "0x1F" gives 31, "017" gives 15,
  // "09" fails, and "0x" alone gives 0. A single "0" stays decimal.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : input) {
    const int digit = digit_value(c, radix);
    if (digit < 0) return std::nullopt;
    // The cap bounds `value`, so value * 16 + 15 stays far below 2^64 however many digits follow.
    value = std::min(value * radix + static_cast<unsigned>(digit), IPV4_NUMBER_CAP);
  }
  return value;
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
  if (input.empty()) return false;
  // Only one trailing dot is ignored, as in "1.2.3.4."; "a.." leaves an empty last label and gives
  // false.
  if (input.ends_with('.')) input.remove_suffix(1);
  const std::size_t dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // An all-digit label counts even when it is too large; a label like "0x10" counts only if the
  // number parser accepts it, so "example.com" gives false.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view input) {
  // At most five parts are kept: a fifth is only allowed when it is empty.
  std::array<std::string_view, 5> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    // The split always stores at least one part, so count - 1 below is never out of range; a sixth
    // part fails right here.
    if (count == parts.size()) return failure("IPv4-too-many-parts");
    parts[count++] = input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A trailing empty part is dropped only when other parts exist: "1.2.3.4." gives four parts,
  // while "" stays one empty part and fails as non-numeric.
  if (parts[count - 1].empty() && count > 1) --count;
  if (count > 4) return failure("IPv4-too-many-parts");

  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::uint64_t> number = parse_ipv4_number(parts[i]);
    if (!number) return failure("IPv4-non-numeric-part");
    numbers[i] = *number;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return failure("IPv4-out-of-range-part");
  }
  // The last number fills every byte left over: under 2^32 for one part, 2^24 for two and 2^8 for
  // four. "1.65536" passes and becomes 1 << 24 plus 65536, that is 1.1.0.0.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return failure("IPv4-out-of-range-part");

  std::uint64_t ipv4 = numbers[count - 1];
  // Each earlier part takes one byte, counted from the top.
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// Reads the dotted IPv4 tail of an IPv6 address into pieces 6 and 7 (the standard's step for ".").
std::expected<void, UrlError> parse_ipv4_in_ipv6(std::string_view input, std::size_t& pointer, Ipv6Address& address,
                                                 std::size_t& piece_index) {
  // The tail needs two free pieces, so it must begin at piece 6 or earlier.
  if (piece_index > 6) return failure("IPv4-in-IPv6-too-many-pieces");
  int numbers_seen = 0;
  while (pointer < input.size()) {
    int ipv4_piece = -1;
    if (numbers_seen > 0) {
      if (input[pointer] != '.' || numbers_seen >= 4) return failure("IPv4-in-IPv6-invalid-code-point");
      ++pointer;
    }
    if (pointer >= input.size() || !is_ascii_digit(input[pointer])) {
      return failure("IPv4-in-IPv6-invalid-code-point");
    }
    while (pointer < input.size() && is_ascii_digit(input[pointer])) {
      const int number = input[pointer] - '0';
      if (ipv4_piece == -1) {
        ipv4_piece = number;
      } else if (ipv4_piece == 0) {
        return failure("IPv4-in-IPv6-invalid-code-point");
      } else {
        ipv4_piece = ipv4_piece * 10 + number;
      }
      if (ipv4_piece > 255) return failure("IPv4-in-IPv6-out-of-range-part");
      ++pointer;
    }
    // Two numbers fill one 16-bit piece: "192.168" gives 192 * 0x100 + 168 = 0xC0A8.
    address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
  }
  // Exactly four numbers: "1.2.3" fails here and a fifth fails earlier at the dot check.
  if (numbers_seen != 4) return failure("IPv4-in-IPv6-too-few-parts");
  return {};
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
std::expected<Ipv6Address, UrlError> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  // Past the end `at` gives '\0', so the look-ahead one place past the pointer cannot read out of
  // range.
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto at_end = [&] { return pointer >= input.size(); };

  // A leading ':' must be the first half of "::"; compress records where the zeros will go, piece
  // 1 of the list being built.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return failure("IPv6-invalid-compression");
    pointer += 2;
    compress = ++piece_index;
  }
  while (!at_end()) {
    if (piece_index == 8) return failure("IPv6-too-many-pieces");
    // A ':' at the start of a piece follows the colon that ended the previous piece, so it
    // completes a "::".
    if (input[pointer] == ':') {
      if (compress) return failure("IPv6-multiple-compression");
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !at_end() && hex_digit_value(input[pointer]) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit_value(input[pointer]));
      ++pointer;
      ++length;
    }
    // A '.' means this group is the start of a dotted IPv4 tail: the pointer rewinds over its hex
    // digits so they are read again as decimal.
    if (!at_end() && input[pointer] == '.') {
      if (length == 0) return failure("IPv4-in-IPv6-invalid-code-point");
      pointer -= length;
      if (auto tail = parse_ipv4_in_ipv6(input, pointer, address, piece_index); !tail) {
        return std::unexpected(tail.error());
      }
      break;
    }
    if (!at_end() && input[pointer] == ':') {
      ++pointer;
      // A single colon may not end the address: "1:" fails, while "1::" reaches the compression
      // step.
      if (at_end()) return failure("IPv6-invalid-code-point");
    } else if (!at_end()) {
      return failure("IPv6-invalid-code-point");
    }
    // Up to four hex digits fill one piece; a fifth digit stops the group and then fails as an
    // invalid code point.
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // The pieces written after "::" move to the end of the address. For "1::2" compress is 1 and
    // piece_index is 2, so piece 1 and piece 7 swap, giving 1,0,0,0,0,0,0,2.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return failure("IPv6-too-few-pieces");
  }
  return address;
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer: the first longest run of two or more zero
// pieces becomes "::".
std::string serialize_ipv6(const Ipv6Address& address) {
  std::optional<std::size_t> compress;
  // Starting at 1 means only a run of two or more zeros is compressed, and the strict > keeps the
  // first of equal runs.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < address.size();) {
    std::size_t run = 0;
    while (i + run < address.size() && address[i + run] == 0) ++run;
    if (run > best_length) {
      best_length = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  constexpr std::string_view hex = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (compress && i >= *compress && i < *compress + best_length) {
      // A run at the start writes "::", and elsewhere writes ":" because the previous piece
      // already ended in ':'. This gives "[1::2]" and "[1::]".
      if (i == *compress) out += i == 0 ? "::" : ":";
      continue;
    }
    std::string piece;
    // Lowercase hex with no leading zeros; a zero piece still prints "0".
    for (unsigned value = address[i]; value != 0 || piece.empty(); value >>= 4) {
      piece.insert(piece.begin(), hex[value & 0xF]);
    }
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
std::expected<ParsedHost, UrlError> parse_opaque_host(std::string_view input) {
  // '%' is not forbidden here, so an opaque host may hold escapes already; the code points that
  // remain are then percent-encoded.
  if (std::any_of(input.begin(), input.end(),
                  [](char c) { return is_forbidden_host_code_point(static_cast<unsigned char>(c)); })) {
    return failure("host-invalid-code-point");
  }
  ParsedHost host{input.empty() ? Url::HostKind::Empty : Url::HostKind::Opaque, {}};
  append_percent_encoded(host.serialized, input, EncodeSet::C0Control);
  return host;
}

}  // namespace

std::expected<ParsedHost, UrlError> parse_host(std::string_view input, HostSyntax syntax) {
  if (input.starts_with('[')) {
    // The brackets are stripped before parsing; "[" alone fails because it does not end in ']'.
    if (!input.ends_with(']') || input.size() < 2) return failure("IPv6-unclosed");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return ParsedHost{Url::HostKind::Ipv6, serialize_ipv6(*address)};
  }
  // Opaque syntax skips decoding and IDNA, so the host keeps its case and its escapes.
  if (syntax == HostSyntax::Opaque) return parse_opaque_host(input);

  // Percent-decoding happens first, so an escaped character reaches the IDNA step as the character
  // itself, and the forbidden check below sees it decoded.
  const std::string domain = to_well_formed_utf8(percent_decode(input));
  std::optional<std::string> ascii_domain = domain_to_ascii(domain);
  // domain_to_ascii also returns nothing for an empty result, so an empty host under a special
  // scheme fails here.
  if (!ascii_domain) return failure("domain-to-ASCII");
  if (std::any_of(ascii_domain->begin(), ascii_domain->end(),
                  [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); })) {
    return failure("domain-invalid-code-point");
  }
  if (ends_in_a_number(*ascii_domain)) {
    auto ipv4 = parse_ipv4(*ascii_domain);
    if (!ipv4) return std::unexpected(ipv4.error());
    return ParsedHost{Url::HostKind::Ipv4, serialize_ipv4(*ipv4)};
  }
  return ParsedHost{Url::HostKind::Domain, std::move(*ascii_domain)};
}

}  // namespace ivra::url_detail
