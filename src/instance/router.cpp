#include "instance/router.hpp"

#include <string>
#include <utility>

#include "policy/url_class.hpp"

namespace ivra {
namespace {

bool has_app_host(const Url& link) {
  // A custom scheme's host is opaque, so the parser keeps its case: "APP" is not our host.
  return link.has_host() && link.serialized_host() == DEEP_LINK_HOST;
}

bool has_plain_authority(const Url& link) {
  return !has_userinfo(link) && !link.port_number().has_value();
}

// The link's path without its leading slashes. Keeping even one would make the rest an
// absolute path (or, with two, a network-path reference to another host) when resolved.
std::string relative_rest(const Url& link) {
  const std::string path = link.path();
  const auto first = path.find_first_not_of('/');
  return first == std::string::npos ? std::string() : path.substr(first);
}

// The resolved address must still be a page of the service below the home path; a rest that
// holds a whole address of its own ("mailto:x", "https://elsewhere/") or climbs out of the
// home path ends up failing here.
bool stays_below_home(const Url& address, const Url& home) {
  return classify_url(address).kind == UrlClass::InView && is_own_origin(address) &&
         address.path().starts_with(home.path());
}

}  // namespace

std::expected<Url, std::string_view> resolve_deep_link(const Url& link, const Url& home) {
  using namespace deep_link_reason;
  if (link.scheme() != DEEP_LINK_SCHEME) return std::unexpected(SCHEME);
  if (!has_app_host(link)) return std::unexpected(HOST);
  if (!has_plain_authority(link)) return std::unexpected(AUTHORITY);

  const std::string rest = relative_rest(link);
  // A backslash is an ordinary character in this scheme's path but a separator in the https
  // address it would be resolved against, so it could reshape the target.
  if (rest.find('\\') != std::string::npos) return std::unexpected(PATH);

  auto target = Url::parse(rest, home);
  if (!target) return std::unexpected(PATH);

  target->set_query(link.query());
  target->set_fragment(link.fragment());
  // The link's query was percent-encoded for a non-special URL, which leaves "'" bare, while an
  // https address encodes it. The engine loads the serialization, so the address judged and
  // returned is the one parsed back from it.
  auto loaded = Url::parse(target->href());
  if (!loaded) return std::unexpected(PATH);
  if (!stays_below_home(*loaded, home)) return std::unexpected(ESCAPE);
  return std::move(*loaded);
}

}  // namespace ivra
