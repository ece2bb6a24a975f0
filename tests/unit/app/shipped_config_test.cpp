// The configuration compiled into the program users get, read back from its executable file: the
// settings a careless edit of the template or the build would quietly break.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "updater/minisign.hpp"

namespace ivra {
namespace {

using nlohmann::json;

// The embedded document is stored as its bytes followed by a NUL.
json shipped_document() {
  // Reads the whole built executable as bytes so the configuration is checked as shipped, not as
  // written in the template.
  const std::string image = test::read_file(std::string(IVRA_BINARY_DIR) + "/app/ivra-qor-desktop");
  // The embedded JSON begins with this text, so finding it locates the document inside the binary.
  const std::string_view start = "{\n  \"productName\"";
  const auto at = image.find(start);
  if (at == std::string::npos) throw std::runtime_error("no configuration in the executable");
  // Searching again from one past the first match makes sure no second copy could be the one the
  // program actually reads.
  EXPECT_EQ(image.find(start, at + 1), std::string::npos) << "more than one configuration in the executable";
  // Parses from the start up to the terminating NUL; if no NUL followed, npos minus at would still
  // be huge, so substr would take the rest of the image.
  return json::parse(image.substr(at, image.find('\0', at) - at));
}

TEST(ShippedConfig, UpdatesAreSignedByTheProjectsKeyAndComeFromTheServicesHost) {
  const json updater = shipped_document().at("plugins").at("updater");
  EXPECT_EQ(updater.at("requireSignedVersion"), true);
  EXPECT_EQ(updater.at("endpoints"), json::parse(R"(["https://download.qor.ivra.example/desktop/latest.json"])"));
  // The configured public key is base64 text; decoding it yields the raw bytes that should equal
  // the project's key file.
  const auto key = decode_base64(updater.at("pubkey").get<std::string>());
  ASSERT_TRUE(key) << key.error().message;
  // Comparing against config/release.pub in the source tree makes a swapped or stale key in the
  // template fail here.
  EXPECT_EQ(std::string(key->begin(), key->end()), test::read_file(std::string(IVRA_SOURCE_DIR) + "/config/release.pub"));
  // Nothing that would weaken the check may be switched on.
  for (const char* loosening : {"allowDowngrades", "allow-downgrades", "dangerousInsecureTransportProtocol",
                                "dangerous-insecure-transport-protocol", "dangerousAcceptInvalidCerts",
                                "dangerous-accept-invalid-certs", "dangerousAcceptInvalidHostnames",
                                "dangerous-accept-invalid-hostnames"}) {
    // value with a false default treats a missing key as off, so each spelling must be either
    // absent or false.
    EXPECT_FALSE(updater.value(loosening, false)) << loosening;
  }
}

TEST(ShippedConfig, IdentityDeepLinkSchemeAndTheOneMainWindow) {
  const json document = shipped_document();
  EXPECT_EQ(document.at("productName"), "Ivra Business");
  EXPECT_EQ(document.at("version"), "0.1.0");
  EXPECT_EQ(document.at("identifier"), "example.ivra.qor");
  EXPECT_EQ(document.at("plugins").at("deep-link").at("desktop").at("schemes"), json::parse(R"(["ivra-qor"])"));
  // The whole window array is compared, so an added window, a dropped field or any changed value
  // fails, including create staying false.
  EXPECT_EQ(document.at("app").at("windows"), json::parse(R"([{
    "label": "main", "create": false, "url": "https://ivra.example/business/app/", "title": "Ivra Business",
    "width": 1280, "height": 820, "minWidth": 960, "minHeight": 640, "center": true,
    "resizable": true, "maximizable": true, "minimizable": true, "closable": true, "decorations": true,
    "visible": true, "focus": true, "focusable": true, "fullscreen": false, "maximized": false,
    "transparent": false, "alwaysOnTop": false, "alwaysOnBottom": false, "visibleOnAllWorkspaces": false,
    "contentProtected": false, "skipTaskbar": false, "shadow": true, "dragDropEnabled": false,
    "zoomHotkeysEnabled": false, "browserExtensionsEnabled": false, "incognito": false,
    "javascriptEnabled": true, "allowLinkPreview": true}])"));
}

}  // namespace
}  // namespace ivra
