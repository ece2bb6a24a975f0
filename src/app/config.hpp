#pragma once
// The configuration and window icon compiled into the program.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "shell/app_config.hpp"

namespace ivra {

std::string_view embedded_config_text();
std::expected<shell::AppConfig, std::string> load_embedded_config();

// The 32 × 32 RGBA window icon (4,096 bytes).
inline constexpr int ICON_SIZE = 32;
const unsigned char* embedded_icon_rgba();
std::size_t embedded_icon_size();

}  // namespace ivra
