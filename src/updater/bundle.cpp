#include "updater/bundle.hpp"

#include <array>

namespace ivra {

namespace {

constexpr std::size_t MARKER_SIZE = 28;  // 27 marker bytes and the terminating NUL
constexpr std::size_t CODE_OFFSET = BUNDLE_MARKER_PREFIX.size();
constexpr std::size_t CODE_LENGTH = 3;
static_assert(CODE_OFFSET + CODE_LENGTH + 1 == MARKER_SIZE);

struct BundleRow {
  std::string_view code;
  BundleKind kind;
  std::string_view type_value;  // also the installer word of platform keys
};

constexpr std::array<BundleRow, 5> BUNDLE_TABLE{{
    {"DEB", BundleKind::Deb, "deb"},
    {"RPM", BundleKind::Rpm, "rpm"},
    {"APP", BundleKind::AppImage, "appimage"},
    {"MSI", BundleKind::Msi, "msi"},
    {"NSS", BundleKind::Nsis, "nsis"},
}};

const BundleRow* find_row(BundleKind kind) {
  for (const auto& row : BUNDLE_TABLE) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

}  // namespace

BundleKind current_bundle_kind() {
  // The packaging step finds this exact text in the ELF file and overwrites its last three bytes
  // in the copy it packs, so it must be the only copy of the text in the file. A namespace-scope
  // constant would get a second copy in the debug information (its value as a DWARF constant);
  // a function-local static does not.
  [[gnu::used]] static const char BUNDLE_MARKER[MARKER_SIZE] = "IVRA_QOR_BUNDLE_KIND_V1:APP";
  const char* marker = BUNDLE_MARKER;
  // The code is patched after linking, so the compiler must not use what it knows about the
  // constant: the empty asm hides where the pointer points and forces real loads from the file's
  // read-only data.
  asm volatile("" : "+r"(marker) : : "memory");
  std::array<char, CODE_LENGTH> code{};
  for (std::size_t i = 0; i < CODE_LENGTH; ++i) code[i] = marker[CODE_OFFSET + i];
  return bundle_kind_from_code(std::string_view(code.data(), code.size()));
}

BundleKind bundle_kind_from_code(std::string_view code) {
  for (const auto& row : BUNDLE_TABLE) {
    if (row.code == code) return row.kind;
  }
  return BundleKind::Unknown;
}

std::string_view bundle_type_value(BundleKind kind) {
  const BundleRow* row = find_row(kind);
  return row != nullptr ? row->type_value : "unknown";
}

std::optional<std::string_view> installer_word(BundleKind kind) {
  const BundleRow* row = find_row(kind);
  if (row == nullptr) return std::nullopt;
  return row->type_value;
}

}  // namespace ivra
