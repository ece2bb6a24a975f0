#include "updater/bundle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "child_process.hpp"
#include "test_support.hpp"

namespace ivra {
namespace {

// Set when this program runs as a patched copy of itself (see PatchedCopyReportsThePatchedCode).
constexpr const char* EXPECTED_TYPE_VARIABLE = "IVRA_TEST_EXPECTED_BUNDLE_TYPE";

// Built at run time so that this test program holds the marker text only where the code put it.
std::string marker_text(std::string_view code) { return std::string(BUNDLE_MARKER_PREFIX) + std::string(code); }

std::size_t count_occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

TEST(Bundle, CodesMapToKindTypeValueAndInstallerWord) {
  struct Row {
    std::string_view code;
    BundleKind kind;
    std::string_view type_value;
    std::optional<std::string_view> installer;
  };
  const Row rows[] = {
      {"DEB", BundleKind::Deb, "deb", "deb"},
      {"RPM", BundleKind::Rpm, "rpm", "rpm"},
      {"APP", BundleKind::AppImage, "appimage", "appimage"},
      {"MSI", BundleKind::Msi, "msi", "msi"},
      {"NSS", BundleKind::Nsis, "nsis", "nsis"},
      {"app", BundleKind::Unknown, "unknown", std::nullopt},
      {"XYZ", BundleKind::Unknown, "unknown", std::nullopt},
      {"APPX", BundleKind::Unknown, "unknown", std::nullopt},
      {"", BundleKind::Unknown, "unknown", std::nullopt},
  };
  for (const auto& row : rows) {
    const BundleKind kind = bundle_kind_from_code(row.code);
    EXPECT_EQ(kind, row.kind) << row.code;
    EXPECT_EQ(bundle_type_value(kind), row.type_value) << row.code;
    EXPECT_EQ(installer_word(kind), row.installer) << row.code;
  }
}

// Unpatched this reports the shipped form; a patched copy of this program re-runs this test
// with the type it was patched to.
TEST(Bundle, RunningBuildReportsItsMarkerCode) {
  const char* expected = std::getenv(EXPECTED_TYPE_VARIABLE);
  EXPECT_EQ(bundle_type_value(current_bundle_kind()), expected != nullptr ? expected : "appimage");
}

TEST(Bundle, ExecutableHoldsTheMarkerExactlyOnce) {
  const std::string image = test::read_file("/proc/self/exe");
  EXPECT_EQ(count_occurrences(image, marker_text("APP")), 1u);
}

// The packaging step patches the three code bytes in the file; the code must read them at run
// time rather than a value the compiler folded in.
TEST(Bundle, PatchedCopyReportsThePatchedCode) {
  std::string image = test::read_file("/proc/self/exe");
  const std::size_t at = image.find(marker_text("APP"));
  ASSERT_NE(at, std::string::npos);
  image.replace(at + BUNDLE_MARKER_PREFIX.size(), 3, "DEB");
  const std::string copy = test::make_temp_dir("bundle") + "/patched";
  test::write_file(copy, image, 0755);

  const auto result = test::run_program({copy, "--gtest_filter=Bundle.RunningBuildReportsItsMarkerCode"},
                                        {std::string(EXPECTED_TYPE_VARIABLE) + "=deb"});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace ivra
