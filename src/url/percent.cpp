/*
 * Builds at compile time a 128-entry table that holds one bit per percent-encode set for each
 * ASCII byte, so set membership is a single lookup; bytes from 0x80 up are in every set.
 * Percent-decoding turns each "%" plus two hex digits into one byte. The UTF-8 clean-up copies
 * well-formed sequences whole and emits U+FFFD for each broken one.
 */
#include "url/percent.hpp"

#include <array>
#include <cstdint>

namespace ivra::url_detail {
namespace {

// The enumerator's position is its bit, so all seven sets fit in one uint8_t entry.
constexpr unsigned bit(EncodeSet set) { return 1u << static_cast<unsigned>(set); }

constexpr void add(std::array<std::uint8_t, 128>& table, std::string_view chars, unsigned bits) {
  for (const char c : chars) table[static_cast<unsigned char>(c)] |= static_cast<std::uint8_t>(bits);
}

// One bit per set for every ASCII byte; bytes above 0x7F are in every set.
constexpr std::array<std::uint8_t, 128> make_encode_table() {
  std::array<std::uint8_t, 128> table{};
  const unsigned all = bit(EncodeSet::C0Control) | bit(EncodeSet::Fragment) | bit(EncodeSet::Query) |
                       bit(EncodeSet::SpecialQuery) | bit(EncodeSet::Path) | bit(EncodeSet::Userinfo) |
                       bit(EncodeSet::Component);
  // C0 controls 0x00–0x1F and DEL (below) are in all seven sets.
  for (unsigned b = 0; b < 0x20; ++b) table[b] = static_cast<std::uint8_t>(all);
  table[0x7F] = static_cast<std::uint8_t>(all);

  const unsigned query_and_up = bit(EncodeSet::Query) | bit(EncodeSet::SpecialQuery) | bit(EncodeSet::Path) |
                                bit(EncodeSet::Userinfo) | bit(EncodeSet::Component);
  const unsigned path_and_up = bit(EncodeSet::Path) | bit(EncodeSet::Userinfo) | bit(EncodeSet::Component);
  const unsigned userinfo_and_up = bit(EncodeSet::Userinfo) | bit(EncodeSet::Component);

  // Each call sets a set's bit together with the bits of every larger set; e.g. '`' gets Fragment
  // here and Path, Userinfo and Component below, but never Query.
  add(table, " \"<>`", bit(EncodeSet::Fragment));
  add(table, " \"#<>", query_and_up);
  // The apostrophe goes to special-query alone, because path builds on query, not on
  // special-query.
  add(table, "'", bit(EncodeSet::SpecialQuery));
  add(table, "?^`{}", path_and_up);
  add(table, "/:;=@[\\]^|", userinfo_and_up);
  add(table, "$%&+,", bit(EncodeSet::Component));
  return table;
}

constexpr std::array<std::uint8_t, 128> ENCODE_TABLE = make_encode_table();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
  if (byte >= 0x80) return true;
  return (ENCODE_TABLE[byte] & bit(set)) != 0;
}

void append_percent_encoded(std::string& out, std::string_view utf8, EncodeSet set) {
  for (const char c : utf8) append_percent_encoded(out, static_cast<unsigned char>(c), set);
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both hex digits must exist, so a "%4" at the end is copied unchanged; "%41" yields 'A' and
    // skips two bytes.
    if (input[i] == '%' && i + 2 < input.size()) {
      const int high = hex_value(input[i + 1]);
      const int low = hex_value(input[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(input[i]);
  }
  return out;
}

// The Encoding Standard's UTF-8 decoder (https://encoding.spec.whatwg.org/#utf-8-decoder), copying
// well-formed sequences through unchanged instead of building code points.
std::string to_well_formed_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      // A run of ASCII bytes is copied with one append.
      std::size_t end = i + 1;
      while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80) ++end;
      out.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      // Only the first continuation byte has a narrowed range: E0 and F0 rule out overlong forms,
      // ED rules out surrogates, and F4 caps code points at U+10FFFF.
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      // Bytes 80–C1 and F5–FF start no sequence, so each gives one U+FFFD.
      out += REPLACEMENT_CHARACTER;
      ++i;
      continue;
    }
    std::size_t seen = 0;
    while (seen < needed && i + 1 + seen < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + 1 + seen]);
      if (next < lower || next > upper) break;
      // Every continuation byte after the first may be anything in 80–BF.
      lower = 0x80;
      upper = 0xBF;
      ++seen;
    }
    if (seen == needed) {
      out.append(bytes.substr(i, needed + 1));
    } else {
      // The byte that broke the sequence is looked at again as the start of the next one.
      out += REPLACEMENT_CHARACTER;
    }
    // On failure this skips only the lead and the valid continuations; e.g. E2 82 41 gives one
    // U+FFFD and advances two bytes, so 'A' is read next.
    i += 1 + seen;
  }
  return out;
}

}  // namespace ivra::url_detail
