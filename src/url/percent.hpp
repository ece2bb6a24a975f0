#pragma once
// Percent-encoding, percent-decoding and UTF-8 clean-up shared by the URL parser and the host parser
// (https://url.spec.whatwg.org/#percent-encoded-bytes).
#include <string>
#include <string_view>

namespace ivra::url_detail {

// The percent-encode sets of the URL Standard; each one contains the one before it where the
// standard builds them that way (C0 control < fragment, C0 control < query < special-query, query <
// path < userinfo < component).
enum class EncodeSet : unsigned char {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// UTF-8 percent-encodes one byte of already well-formed UTF-8: every byte of a non-ASCII code
// point is in every set, so encoding bytewise gives the same text as encoding code points.
inline void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  if (!in_encode_set(byte, set)) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  constexpr std::string_view hex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[byte >> 4]);
  out.push_back(hex[byte & 0xF]);
}

void append_percent_encoded(std::string& out, std::string_view utf8, EncodeSet set);

// Percent-decodes bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view input);

// Replaces every ill-formed UTF-8 sequence by U+FFFD the way the Encoding Standard's UTF-8 decoder
// does (one replacement per maximal subpart), so that hostile bytes cannot reach ICU or the output.
std::string to_well_formed_utf8(std::string_view bytes);

}  // namespace ivra::url_detail
