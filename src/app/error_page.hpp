#pragma once
// The program's own page for a failed load, in Korean like the rest of the interface.
#include <string>

#include "shell/window.hpp"

namespace ivra {

// Plain HTML with no native powers; its retry button carries the failed address and loads it anew.
std::string error_page_html(const std::string& failing_uri, shell::LoadFailure why);

}  // namespace ivra
