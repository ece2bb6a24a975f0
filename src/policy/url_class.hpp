#pragma once
// Classification of every address the page or a command wants to show, open or download.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/service.hpp"
#include "url/url.hpp"

namespace ivra {

struct UrlClass {
  enum Kind { InView, External, Blocked };
  Kind kind = Blocked;
  std::string_view reason;  // for Blocked: "userinfo", "about", "blob_origin", "data", "scheme"

  friend bool operator==(const UrlClass&, const UrlClass&) = default;
};

inline constexpr std::array<std::string_view, 2> OWN_HOSTS = {IVRA_SERVICE_DOMAIN, "www." IVRA_SERVICE_DOMAIN};
inline constexpr std::array<std::string_view, 3> CHALLENGE_HOSTS = {
    "challenges.cloudflare.com", "hcaptcha.com", "newassets.hcaptcha.com"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> CHALLENGE_HOST_PATHS = {{
    {"www.google.com", "/recaptcha/"},
    {"www.recaptcha.net", "/recaptcha/"},
}};

// Schemes that name a protocol and never a place. A link written without "//"
// ("payroll.corp.example:8080/q") parses with its host as the scheme, so log lines write a scheme
// as it is only when it is one of these, and any other as its tag.
inline constexpr std::array<std::string_view, 14> PLAIN_SCHEMES = {
    "http", "https", "ws",     "wss", "ftp", "file", "data",
    "blob", "about", "javascript", "mailto", "tel", "sms",  "ivra-qor"};

UrlClass classify_url(const Url& url);
bool is_own_origin(const Url& url);
bool has_userinfo(const Url& url);
// "-" without a host, else "#" and eight lowercase hex digits of FNV-1a over the serialized host.
std::string host_tag(const Url& url);
// The scheme as log lines carry it: as it is when it is one of PLAIN_SCHEMES, else "#" and eight
// lowercase hex digits of FNV-1a over the scheme's bytes, as host_tag writes a host.
std::string scheme_tag(std::string_view scheme);
inline std::string scheme_tag(const Url& url) { return scheme_tag(url.scheme()); }

}  // namespace ivra
