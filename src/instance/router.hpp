#pragma once
// The deep-link router's decision for one link: where inside the service it leads, or why it was refused.
// The program's glue applies the decision (logging, loading the main window); this part stays pure.
#include <expected>
#include <string_view>

#include "url/url.hpp"

namespace ivra {

// Fixed here rather than read from the configuration: the router must refuse anything the
// configuration might later add, because only this scheme's links are mapped below the home address.
inline constexpr std::string_view DEEP_LINK_SCHEME = "ivra-qor";
inline constexpr std::string_view DEEP_LINK_HOST = "app";

// Rejection reason words, as they appear in "rejected reason=..." log lines.
namespace deep_link_reason {
inline constexpr std::string_view SCHEME = "scheme";
inline constexpr std::string_view HOST = "host";
inline constexpr std::string_view AUTHORITY = "authority";
inline constexpr std::string_view PATH = "path";
inline constexpr std::string_view BASE = "base";
inline constexpr std::string_view ESCAPE = "escape";
}  // namespace deep_link_reason

// Maps ivra-qor://app/<rest>?<query>#<fragment> to <rest> resolved below `home` (the main window's
// address, ending in a slash), with the link's query and fragment. Returns the address to load, or
// one of the reason words above.
std::expected<Url, std::string_view> resolve_deep_link(const Url& link, const Url& home);

}  // namespace ivra
