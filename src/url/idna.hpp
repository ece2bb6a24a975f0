#pragma once
// Domain to ASCII (https://url.spec.whatwg.org/#concept-domain-to-ascii) with beStrict false, over
// ICU's UTS #46 implementation.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ivra::url_detail {

// Domains longer than this many bytes are converted in pieces of whole labels. ICU rewrites its
// output in place label by label, which costs time quadratic in the number of labels; pieces keep
// a hostile host of a megabyte linear.
inline constexpr std::size_t IDNA_PIECE_BYTES = 1024;

// `domain` is well-formed UTF-8. Returns the ASCII domain, or nothing when UTS #46 reports an error
// that the URL Standard's flags do not waive, or when the result is empty.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// The same with a chosen piece size, so tests can compare the piecewise conversion with one whole
// ICU call (SIZE_MAX) on small inputs.
std::optional<std::string> domain_to_ascii(std::string_view domain, std::size_t piece_bytes);

}  // namespace ivra::url_detail
