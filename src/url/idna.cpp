#include "url/idna.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

namespace ivra::url_detail {
namespace {

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using IdnaHandle = std::unique_ptr<UIDNA, IdnaCloser>;

// The URL Standard's flags: CheckBidi and CheckJoiners on, Transitional_Processing off;
// UseSTD3ASCIIRules, CheckHyphens and VerifyDnsLength off (the latter two have no ICU option, see
// WAIVED_ERRORS).
constexpr std::uint32_t UTS46_OPTIONS = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;

// ICU always checks hyphen placement and DNS lengths; with CheckHyphens and VerifyDnsLength false
// these reports are not errors.
constexpr std::uint32_t WAIVED_ERRORS = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                        UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                        UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// ICU documents the instance as usable from several threads at once.
const UIDNA* uts46() {
  static const IdnaHandle instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    IdnaHandle handle(uidna_openUTS46(UTS46_OPTIONS, &status));
    if (U_FAILURE(status)) handle.reset();
    return handle;
  }();
  return instance.get();
}

struct IcuAnswer {
  std::string ascii;
  std::uint32_t errors = 0;
};

// One ICU call; nothing when ICU itself fails.
//
// NOTE: ICU refuses to Punycode-encode a label of more than about a thousand code points
// (U_INPUT_TOO_LONG_ERROR) where UTS #46 sets no limit, so such a host fails here (the web view
// here links the same ICU). Likewise ICU 72 applies the Bidi rule to an all-digit label next to a
// right-to-left one ("1.<Arabic>") and fails the name.
std::optional<IcuAnswer> icu_name_to_ascii(std::string_view utf8) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || utf8.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  IcuAnswer answer;
  answer.ascii.resize(std::max<std::size_t>(64, utf8.size() * 2));
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, utf8.data(), static_cast<int32_t>(utf8.size()), answer.ascii.data(),
                               static_cast<int32_t>(answer.ascii.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      answer.ascii.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status) || length < 0) return std::nullopt;
    answer.ascii.resize(static_cast<std::size_t>(length));
    answer.errors = info.errors;
    return answer;
  }
  return std::nullopt;
}

bool is_ascii(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The four code points UTS #46 maps to U+002E FULL STOP, which are therefore always label
// separators; no other code point's mapping contains one in the ICU data this was built against,
// and one that did would only make a piece hold more labels.
std::size_t separator_length_at(std::string_view text, std::size_t i) {
  if (text[i] == '.') return 1;
  const std::string_view rest = text.substr(i);
  for (const std::string_view separator : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
    if (rest.starts_with(separator)) return separator.size();
  }
  return 0;
}

std::size_t trailing_separator_length(std::string_view domain) {
  for (const std::size_t length : {std::size_t{1}, std::size_t{3}}) {
    if (domain.size() >= length && separator_length_at(domain, domain.size() - length) == length) return length;
  }
  return 0;
}

// Cuts at the first separator after each run of at least `piece_bytes` bytes.
std::vector<std::string_view> split_into_pieces(std::string_view domain, std::size_t piece_bytes) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < domain.size()) {
    const std::size_t separator = separator_length_at(domain, i);
    if (separator != 0 && i - start >= piece_bytes) {
      pieces.push_back(domain.substr(start, i - start));
      start = i + separator;
    }
    i += separator != 0 ? separator : 1;
  }
  pieces.push_back(domain.substr(start));
  return pieces;
}

std::optional<std::string> whole_to_ascii(std::string_view domain) {
  const std::optional<IcuAnswer> answer = icu_name_to_ascii(domain);
  if (!answer || (answer->errors & ~WAIVED_ERRORS) != 0) return std::nullopt;
  return answer->ascii;
}

// ICU applies the Bidi rule to the whole name: it fails when some label is right-to-left and some
// label breaks the rule. A piece alone cannot tell either, so each piece is converted twice with
// one probe label appended: a valid right-to-left label (U+064A) turns ICU's Bidi check on, so a
// Bidi error then means the piece holds a label that breaks the rule; a label that breaks the rule
// without being right-to-left ("-") gives a Bidi error only when the piece holds a right-to-left label.
constexpr std::string_view RTL_PROBE = ".\xD9\x8A";
constexpr std::string_view RTL_PROBE_ASCII = ".xn--mhb";
constexpr std::string_view LTR_PROBE = ".-";

std::optional<std::string> piecewise_to_ascii(std::string_view domain, std::size_t piece_bytes) {
  const std::size_t trailing = trailing_separator_length(domain);
  domain.remove_suffix(trailing);
  std::string out;
  bool has_rtl_label = false;
  bool has_bidi_breaking_label = false;
  bool first = true;
  for (const std::string_view piece : split_into_pieces(domain, piece_bytes)) {
    if (!first) out.push_back('.');
    first = false;
    if (piece.empty()) continue;

    std::string probed(piece);
    probed += RTL_PROBE;
    const std::optional<IcuAnswer> answer = icu_name_to_ascii(probed);
    if (!answer || !answer->ascii.ends_with(RTL_PROBE_ASCII)) return std::nullopt;
    if ((answer->errors & ~(WAIVED_ERRORS | UIDNA_ERROR_BIDI)) != 0) return std::nullopt;
    has_bidi_breaking_label |= (answer->errors & UIDNA_ERROR_BIDI) != 0;
    out.append(answer->ascii, 0, answer->ascii.size() - RTL_PROBE_ASCII.size());

    if (!has_rtl_label) {
      probed.resize(piece.size());
      probed += LTR_PROBE;
      const std::optional<IcuAnswer> direction = icu_name_to_ascii(probed);
      if (!direction) return std::nullopt;
      has_rtl_label = (direction->errors & UIDNA_ERROR_BIDI) != 0;
    }
    if (has_rtl_label && has_bidi_breaking_label) return std::nullopt;
  }
  if (trailing != 0) out.push_back('.');
  return out;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain, std::size_t piece_bytes) {
  // The URL Standard's domain to ASCII (with beStrict false) only lowercases an all-ASCII domain:
  // UTS #46 does not run on it, so its labels are not validated, "xn--" ones included ("xn--a",
  // "xn--1ug" for a lone joiner). The host parser's forbidden code points still apply afterwards.
  std::optional<std::string> ascii;
  if (is_ascii(domain)) {
    ascii = ascii_lowercase(domain);
  } else if (domain.size() <= piece_bytes) {
    ascii = whole_to_ascii(domain);
  } else {
    ascii = piecewise_to_ascii(domain, piece_bytes);
  }
  if (!ascii || ascii->empty()) return std::nullopt;
  return ascii;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  return domain_to_ascii(domain, IDNA_PIECE_BYTES);
}

}  // namespace ivra::url_detail
