#pragma once
#include <cstdint>
#include <string_view>

namespace ivra {

// 32-bit FNV-1a: log lines tell hosts apart by it without naming them, and the throttle
// compares addresses by it without keeping them.
constexpr std::uint32_t fnv1a32(std::string_view bytes) noexcept {
  std::uint32_t hash = 2166136261u;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace ivra
