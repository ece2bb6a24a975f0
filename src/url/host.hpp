#pragma once
// The host parser and serializer (https://url.spec.whatwg.org/#host-parsing).
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace ivra::url_detail {

// Special schemes get domains and IPv4 addresses; other schemes get opaque hosts.
enum class HostSyntax { Special, Opaque };

struct ParsedHost {
  Url::HostKind kind = Url::HostKind::None;
  std::string serialized;  // the host serializer's output
};

// https://url.spec.whatwg.org/#concept-host-parser
std::expected<ParsedHost, UrlError> parse_host(std::string_view input, HostSyntax syntax);

}  // namespace ivra::url_detail
