/*
 * Allows own-origin or DOWNLOAD_DOMAIN_SUFFIX https addresses without userinfo or a port,
 * own-origin blobs, and data addresses; every other address is refused.
 */
#include "policy/navigation.hpp"

#include "base/service.hpp"
#include "policy/url_class.hpp"

namespace ivra {

bool download_allowed(const Url& url) {
  const std::string& scheme = url.scheme();
  if (scheme == "https") {
    if (has_userinfo(url) || url.port_number()) return false;
    if (is_own_origin(url)) return true;
    return url.has_host() && url.serialized_host().ends_with(DOWNLOAD_DOMAIN_SUFFIX);
  }
  if (scheme == "blob") {
    // A blob address's path holds the address of its creator, which is parsed and checked for own
    // origin.
    const auto inner = Url::parse(url.path());
    return inner && is_own_origin(*inner);
  }
  return scheme == "data";
}

}  // namespace ivra
