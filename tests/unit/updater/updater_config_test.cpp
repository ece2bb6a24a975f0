// The updater section of the configuration, the executable path and the updater of one check.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "https_server.hpp"
#include "updater/updater.hpp"

namespace ivra {
namespace {

using nlohmann::json;

// A placeholder HTTPS endpoint that only has to pass the scheme check.
const std::string ENDPOINT = "https://download.qor.ivra.example/desktop/latest.json";

// The camel spelling also carries unknown keys ("channel") and a windows object. The kebab
// spelling has windows as a plain string. Both are accepted, so those keys are not validated.
TEST(UpdaterConfigTest, EverySettingIsReadInEitherSpelling) {
  const json camel = {
      {"endpoints", {ENDPOINT}},
      {"pubkey", "key"},
      {"requireSignedVersion", true},
      {"allowDowngrades", true},
      {"dangerousInsecureTransportProtocol", true},
      {"dangerousAcceptInvalidCerts", true},
      {"dangerousAcceptInvalidHostnames", true},
      {"windows", {{"installMode", "passive"}}},
      {"channel", 7},
  };
  const json kebab = {
      {"endpoints", {ENDPOINT}},
      {"pubkey", "key"},
      {"require-signed-version", true},
      {"allow-downgrades", true},
      {"dangerous-insecure-transport-protocol", true},
      {"dangerous-accept-invalid-certs", true},
      {"dangerous-accept-invalid-hostnames", true},
      {"windows", "not an object, and still ignored"},
  };
  for (const auto& section : {camel, kebab}) {
    SCOPED_TRACE(section.dump());
    const auto config = parse_updater_config(section);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->endpoints, std::vector<std::string>{ENDPOINT});
    EXPECT_EQ(config->pubkey, "key");
    EXPECT_TRUE(config->require_signed_version);
    EXPECT_TRUE(config->allow_downgrades);
    EXPECT_TRUE(config->dangerous_insecure_transport_protocol);
    EXPECT_TRUE(config->dangerous_accept_invalid_certs);
    EXPECT_TRUE(config->dangerous_accept_invalid_hostnames);
  }

  // Only pubkey is required. Endpoints default to empty and every flag defaults to false.
  const auto minimal = parse_updater_config({{"pubkey", "key"}});
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->endpoints.empty());
  EXPECT_FALSE(minimal->require_signed_version || minimal->allow_downgrades ||
               minimal->dangerous_insecure_transport_protocol || minimal->dangerous_accept_invalid_certs ||
               minimal->dangerous_accept_invalid_hostnames);
}

TEST(UpdaterConfigTest, EndpointsAreKeptAsWrittenWhenTheirSchemeIsAllowed) {
  // Placeholders such as {{target}} are stored verbatim. Parsing does no substitution.
  const std::vector<std::string> templated{"https://127.0.0.1:8443/{{target}}/{{arch}}/{{current_version}}"};
  const auto config = parse_updater_config({{"pubkey", "key"}, {"endpoints", templated}});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->endpoints, templated);

  // A plain http endpoint is accepted only together with dangerous-insecure-transport-protocol.
  // Without it, the refusal table below expects "must use https".
  const std::vector<std::string> plain{"http://127.0.0.1:8080/latest.json"};
  const auto insecure = parse_updater_config(
      {{"pubkey", "key"}, {"endpoints", plain}, {"dangerous-insecure-transport-protocol", true}});
  ASSERT_TRUE(insecure) << insecure.error();
  EXPECT_EQ(insecure->endpoints, plain);
}

// Each case is matched by a substring of the error. The last two cases show that an error names
// the camel spelling even when the kebab key was written, and that one setting written in both
// spellings is refused.
TEST(UpdaterConfigTest, UnusableSectionsAreRefusedWithTheReason) {
  const struct {
    const char* section;
    const char* message_part;
  } cases[] = {
      {R"([])", "must be an object"},
      {R"({})", "`pubkey` is missing"},
      {R"({"pubkey": null})", "`pubkey` must be a string"},
      {R"({"pubkey": 5})", "`pubkey` must be a string"},
      {R"({"pubkey": "k", "endpoints": "https://ivra.example/"})", "`endpoints` must be an array of URL strings"},
      {R"({"pubkey": "k", "endpoints": [5]})", "`endpoints` must be an array of URL strings"},
      {R"({"pubkey": "k", "endpoints": ["http://ivra.example/latest.json"]})", "must use https"},
      {R"({"pubkey": "k", "endpoints": ["/desktop/latest.json"]})", "is not a URL"},
      {R"({"pubkey": "k", "requireSignedVersion": "yes"})", "`requireSignedVersion` must be true or false"},
      {R"({"pubkey": "k", "allow-downgrades": 1})", "`allowDowngrades` must be true or false"},
      {R"({"pubkey": "k", "allowDowngrades": true, "allow-downgrades": true})", "given twice"},
  };
  // json::parse is used here, not a braced literal, so a non-object section like [] can be
  // expressed.
  for (const auto& c : cases) {
    const auto config = parse_updater_config(json::parse(c.section));
    ASSERT_FALSE(config) << c.section;
    EXPECT_NE(config.error().find(c.message_part), std::string::npos) << c.section << " gave: " << config.error();
  }
}

// Reads /proc/self/exe, so this test runs only on Linux. An empty APPIMAGE counts as unset, and
// both fall back to the running executable.
TEST(ExecutablePathTest, AppImageVariableAtCaptureTimeWinsOverTheRunningExecutable) {
  const std::string running = std::filesystem::read_symlink("/proc/self/exe").string();
  const struct {
    std::optional<std::string> appimage;
    std::string expected;
  } cases[] = {
      {"/home/user/Applications/Ivra.AppImage", "/home/user/Applications/Ivra.AppImage"},
      {"", running},
      {std::nullopt, running},
  };
  for (const auto& c : cases) {
    test::ScopedEnv appimage("APPIMAGE", c.appimage);
    // The path is fixed when capture_executable_path runs, so the environment must be arranged
    // before the call.
    capture_executable_path();
    EXPECT_EQ(updater_executable_path(), c.expected);
  }

  test::ScopedEnv appimage("APPIMAGE", "/tmp/first.AppImage");
  capture_executable_path();
  // Changing APPIMAGE after capture must not change the answer: the captured value is kept.
  test::ScopedEnv later("APPIMAGE", "/tmp/second.AppImage");
  EXPECT_EQ(updater_executable_path(), "/tmp/first.AppImage");
}

TEST(BuildUpdaterTest, UpdaterCarriesTheConfigurationAndThisProgramsFacts) {
  test::ScopedEnv appimage("APPIMAGE", "/opt/Ivra/Ivra.AppImage");
  capture_executable_path();
  // Fields not named keep their defaults, so allow_downgrades and the dangerous flags are false
  // here.
  const UpdaterConfig config{.endpoints = {ENDPOINT}, .pubkey = "key", .require_signed_version = true};

  // The version string carries build metadata, which must survive into current_version unchanged.
  const auto updater = build_updater(config, "0.1.0+build.7");

  ASSERT_TRUE(updater) << updater.error().message;
  EXPECT_EQ(updater->config.endpoints, config.endpoints);
  EXPECT_EQ(updater->config.pubkey, "key");
  EXPECT_TRUE(updater->config.require_signed_version);
  EXPECT_EQ(updater->current_version.to_string(), "0.1.0+build.7");
  // target and arch describe the host running the tests, so these expectations hold only on x86_64
  // Linux.
  EXPECT_EQ(updater->target, "linux");
  EXPECT_EQ(updater->arch, "x86_64");
  EXPECT_EQ(updater->bundle, BundleKind::AppImage);  // this test program is an unpatched build
  EXPECT_EQ(updater->executable_path, "/opt/Ivra/Ivra.AppImage");
  // The timeouts are not set in UpdaterConfig. build_updater supplies 30 s to connect and 60 s of
  // stall.
  EXPECT_EQ(updater->limits.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(updater->limits.stall_timeout, std::chrono::seconds(60));
}

TEST(BuildUpdaterTest, FailsWithTheKindOfWhatIsMissing) {
  const UpdaterConfig with_endpoint{.endpoints = {ENDPOINT}, .pubkey = "key"};
  const UpdaterConfig without_endpoint{.endpoints = {}, .pubkey = "key"};
  const struct {
    UpdaterConfig config;
    std::string version;
    UpdateErrorKind kind;
  } cases[] = {
      {without_endpoint, "0.1.0", UpdateErrorKind::EmptyEndpoints},
      {with_endpoint, "0.1", UpdateErrorKind::Semver},
  };
  for (const auto& c : cases) {
    const auto updater = build_updater(c.config, c.version);
    ASSERT_FALSE(updater) << c.version;
    EXPECT_EQ(updater.error().kind, c.kind) << c.version;
  }
}

}  // namespace
}  // namespace ivra
