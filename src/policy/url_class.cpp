/*
 * Sorts an address into shown in view, handed to another program, or blocked, by dispatching on
 * its scheme to per-scheme helpers, and writes the hashed host and scheme tags that log lines
 * carry in place of the text. Https is shown in view only for the own hosts or a listed challenge
 * page.
 */
#include "policy/url_class.hpp"

#include <algorithm>
#include <cstdio>

#include "base/fnv.hpp"

namespace ivra {
namespace {

constexpr UrlClass IN_VIEW{UrlClass::InView, {}};
constexpr UrlClass EXTERNAL{UrlClass::External, {}};

constexpr UrlClass blocked(std::string_view reason) { return {UrlClass::Blocked, reason}; }

// Challenge pages are shown only from their exact hosts on the default port: a subdomain or another
// port may be anybody's.
bool is_challenge_page(const Url& url) {
  // Any explicit port, or no host at all, rules the page out before a host is compared.
  if (url.port_number() || !url.has_host()) return false;
  const std::string& host = url.serialized_host();
  if (std::find(CHALLENGE_HOSTS.begin(), CHALLENGE_HOSTS.end(), host) != CHALLENGE_HOSTS.end()) return true;
  const std::string path = url.path();
  return std::any_of(CHALLENGE_HOST_PATHS.begin(), CHALLENGE_HOST_PATHS.end(), [&](const auto& entry) {
    return host == entry.first && path.starts_with(entry.second);
  });
}

UrlClass classify_https(const Url& url) {
  // Checked before the origin, so an own host that carries credentials is still blocked.
  if (has_userinfo(url)) return blocked("userinfo");
  if (is_own_origin(url) || is_challenge_page(url)) return IN_VIEW;
  return EXTERNAL;
}

UrlClass classify_about(const Url& url) {
  const std::string path = url.path();
  return path == "blank" || path == "srcdoc" ? IN_VIEW : blocked("about");
}

// A blob address belongs to the origin of the address in its path; only own pages' blobs are shown.
UrlClass classify_blob(const Url& url) {
  // A path that does not parse as an address is blocked like a foreign origin.
  const std::expected<Url, UrlError> inner = Url::parse(url.path());
  return inner && is_own_origin(*inner) ? IN_VIEW : blocked("blob_origin");
}

}  // namespace

UrlClass classify_url(const Url& url) {
  const std::string& scheme = url.scheme();
  // Plain http never stays in view, even for an own host, because is_own_origin accepts only
  // https.
  if (scheme == "http") return has_userinfo(url) ? blocked("userinfo") : EXTERNAL;
  if (scheme == "https") return classify_https(url);
  if (scheme == "mailto") return EXTERNAL;
  if (scheme == "about") return classify_about(url);
  if (scheme == "blob") return classify_blob(url);
  if (scheme == "data") return blocked("data");
  return blocked("scheme");
}

bool is_own_origin(const Url& url) {
  if (url.scheme() != "https" || url.port_number() || !url.has_host()) return false;
  const std::string& host = url.serialized_host();
  return std::find(OWN_HOSTS.begin(), OWN_HOSTS.end(), host) != OWN_HOSTS.end();
}

bool has_userinfo(const Url& url) { return !url.raw_username().empty() || !url.raw_password().empty(); }

namespace {

std::string fnv_tag(std::string_view bytes) {
  // '#', eight hex digits and the terminating NUL fill exactly ten bytes, and a 32-bit value never
  // needs more than eight digits.
  char tag[10];
  std::snprintf(tag, sizeof tag, "#%08x", static_cast<unsigned>(fnv1a32(bytes)));
  return tag;
}

}  // namespace

std::string host_tag(const Url& url) { return url.has_host() ? fnv_tag(url.serialized_host()) : "-"; }

std::string scheme_tag(std::string_view scheme) {
  // "payroll.corp.example" parsed as a scheme is not listed, so it is written as its tag.
  const bool plain = std::find(PLAIN_SCHEMES.begin(), PLAIN_SCHEMES.end(), scheme) != PLAIN_SCHEMES.end();
  return plain ? std::string(scheme) : fnv_tag(scheme);
}

}  // namespace ivra
