#pragma once
// The main window's download decision; app/navigation_hooks applies it to the web view's requests.
#include "url/url.hpp"

namespace ivra {

bool download_allowed(const Url& url);

}  // namespace ivra
