// The release manifest reader on arbitrary response bodies. Whatever it accepts, the release process
// must be able to publish again: the written form reads back and writes out unchanged. Package
// selection must answer for every system without failing in any other way.
#include "fuzz_support.hpp"
#include "updater/manifest.hpp"

namespace {

using ivra::fuzz::require;

void check_selection(const ivra::RemoteRelease& release) {
  for (const auto bundle : {ivra::BundleKind::AppImage, ivra::BundleKind::Deb, ivra::BundleKind::Rpm}) {
    const auto package = ivra::select_package(release, "linux", "x86_64", bundle);
    require(package.has_value() || package.error().kind == ivra::UpdateErrorKind::TargetNotFound,
            "a missing package is reported as such");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto release = ivra::read_release_manifest(ivra::fuzz::as_text(data, size));
  if (!release) return 0;
  check_selection(*release);
  const std::string written = ivra::write_release_manifest(*release);
  const auto again = ivra::read_release_manifest(written);
  require(again.has_value(), "a written manifest reads back", written);
  require(ivra::write_release_manifest(*again) == written, "writing is stable", written);
  return 0;
}
