/*
 * Exposes the configuration text and icon bytes linked into the binary under extern symbols, and
 * parses that configuration on request.
 */
#include "app/config.hpp"

extern const unsigned char ivra_embedded_config[];
extern const std::size_t ivra_embedded_config_size;
extern const unsigned char ivra_embedded_icon[];
extern const std::size_t ivra_embedded_icon_size;

namespace ivra {

std::string_view embedded_config_text() {
  return {reinterpret_cast<const char*>(ivra_embedded_config), ivra_embedded_config_size};
}

// Parses again on every call; an invalid embedded text comes back as the error string.
std::expected<shell::AppConfig, std::string> load_embedded_config() {
  return shell::parse_app_config(embedded_config_text());
}

const unsigned char* embedded_icon_rgba() { return ivra_embedded_icon; }
std::size_t embedded_icon_size() { return ivra_embedded_icon_size; }

}  // namespace ivra
