#pragma once
// Packages as the download hands them to the installation: verified bytes in a 0600 file of a
// 0700 private directory, opened read-only, and signatures made with the fixture key.
#include <fcntl.h>

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "child_process.hpp"
#include "test_support.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"

namespace ivra::test {

inline VerifiedPackage verified_package_of(std::span<const std::uint8_t> bytes, const std::filesystem::path& location,
                                           std::string_view dir_prefix) {
  auto dir = create_private_dir(location, dir_prefix);
  if (!dir) throw std::runtime_error("cannot create a private directory in " + location.string());
  const std::string file = (dir->path() / "package").string();
  write_file(file, std::string(bytes.begin(), bytes.end()), 0600);
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("cannot open " + file);
  return VerifiedPackage{std::move(*dir), std::move(fd), bytes.size()};
}

// The Base64 of a minisign signature of `bytes` for `version` made with the fixture key, and the
// fixture's public key as the configuration carries it.
inline std::string fixture_signature(std::span<const std::uint8_t> bytes, const std::string& version) {
  const std::string dir = make_temp_dir("signature");
  write_file(dir + "/package", std::string(bytes.begin(), bytes.end()));
  const auto signed_run =
      run_program({"/usr/bin/minisign", "-S", "-s", std::string(IVRA_TEST_DATA) + "/minisign/keys/fixture.key", "-m",
                   dir + "/package", "-x", dir + "/package.minisig", "-t", "version:" + version});
  if (signed_run.exit_code != 0) throw std::runtime_error("minisign failed: " + signed_run.err);
  const std::string signature = read_file(dir + "/package.minisig");
  return encode_base64({reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()});
}

inline std::string fixture_public_key() {
  return read_file(std::string(IVRA_TEST_DATA) + "/minisign/b64/fixture.pub.b64");
}

}  // namespace ivra::test
