// One update check against loopback HTTPS endpoints.
#include <gtest/gtest.h>

#include "https_server.hpp"
#include "real_peers.hpp"
#include "base/service.hpp"
#include "updater/updater.hpp"

namespace ivra {
namespace {

using nlohmann::json;
using test::ScriptedServer;

// Builds an Updater with the given endpoints, a fixed public key string, signed versions required,
// an AppImage bundle, and current as its parsed version.
Updater updater_for(std::vector<std::string> endpoints, std::string_view current = "1.0.0") {
  Updater updater;
  updater.config.endpoints = std::move(endpoints);
  updater.config.pubkey = "cHVibGljIGtleQ==";
  updater.config.require_signed_version = true;
  updater.current_version = Semver::parse(current).value();
  updater.bundle = BundleKind::AppImage;
  updater.executable_path = "/home/user/Applications/Ivra.AppImage";
  return updater;
}

// For the rows about dead servers only: a short limit elsewhere fails good rows on a busy machine.
constexpr HttpLimits SHORT_LIMITS{std::chrono::seconds(2), std::chrono::seconds(1)};

// One entry of a manifest's platforms map: a package URL and a fixed signature text.
json package_at(const std::string& url) { return {{"url", url}, {"signature", "c2lnbmF0dXJl"}}; }

json manifest(const std::string& version, const json& platforms) {
  return {{"version", version}, {"platforms", platforms}};
}

// A scripted route that answers with the document as its body and a JSON Content-Type.
json serve_json(const json& document) { return {{"body", document.dump()}, {"headers", {{"Content-Type", "application/json"}}}}; }

// "no_update", "available" or the failure's kind word.
std::string outcome(const std::expected<std::variant<NoUpdate, AvailableUpdate>, UpdateError>& result) {
  // A failure reports its kind word from update_error_kind, so rows compare against strings such
  // as release_not_found or http.
  if (!result) return std::string(update_error_kind(result.error()));
  return std::holds_alternative<NoUpdate>(*result) ? "no_update" : "available";
}

// The server is shared by all rows, and from is the request count before a row, so only that row's
// requests are listed, in order.
std::vector<std::string> asked_paths(const ScriptedServer& server, std::size_t from) {
  std::vector<std::string> paths;
  const auto requests = server.requests();
  for (std::size_t i = from; i < requests.size(); ++i) paths.push_back(requests[i]["path"]);
  return paths;
}

class FetchTest : public ::testing::Test {
 protected:
  test::LoopbackHttpsEnv env_;
};

TEST_F(FetchTest, EndpointsAreAskedInOrderUntilOneDecides) {
  const auto server = ScriptedServer::https({
      {"/204", {{"status", 204}}},
      {"/500", {{"status", 500}, {"body", "{\"version\":\"9.0.0\"}"}}},
      {"/404", {{"status", 404}}},
      {"/html", {{"body", "<!doctype html><title>Maintenance</title>"}, {"headers", {{"Content-Type", "text/html"}}}}},
      {"/no-version", serve_json({{"notes", "n"}, {"url", "https://127.0.0.1/p"}, {"signature", "c2ln"}})},
      {"/newer", serve_json(manifest("2.0.0", {{"linux-x86_64", package_at("https://127.0.0.1/p")}}))},
      {"/stall-head", {{"stall_before_head", true}}},
      {"/stall-body", {{"body", "{\"version\": \"2.0.0\"}"}, {"stall_after", 5}}},
      // A valid manifest but for its size: the cap, not the content, ends the check.
      {"/huge", serve_json({{"version", "2.0.0"}, {"notes", std::string(1024 * 1024, 'x')}, {"url", "https://127.0.0.1/p"},
                            {"signature", "c2ln"}})},
  });
  // A port nothing listens on: the connection is refused and no request reaches any server.
  const auto closed = "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/latest.json";
  // Port 99999 is out of range, so the URL itself is rejected before anything is asked.
  const auto bad_url = std::string("https://127.0.0.1:99999/latest.json");
  // Entries starting with '/' are paths on the scripted server; others are used as whole URLs.
  const auto at = [&](const char* path) { return path[0] == '/' ? server.url(path) : std::string(path); };
  // An answer that decides (204 or a usable manifest) ends the check. A 500, a 404, a manifest
  // without a version, a refused connection and a stall before the head let the next endpoint try.
  // An HTML body, a stalled body, an oversize manifest and a bad URL end the check at once. When
  // nothing decides, an earlier json or http failure outranks a later release_not_found:
  // /no-version then /500 gives json.
  const struct {
    std::vector<std::string> endpoints;  // paths on the server, or a whole URL
    std::string expected;
    std::vector<std::string> asked;
  } cases[] = {
      {{"/204", "/newer"}, "no_update", {"/204"}},
      {{"/500"}, "release_not_found", {"/500"}},
      {{"/500", "/404"}, "release_not_found", {"/500", "/404"}},
      {{"/500", "/204"}, "no_update", {"/500", "/204"}},
      {{"/html", "/204"}, "http", {"/html"}},
      {{"/no-version"}, "json", {"/no-version"}},
      {{"/no-version", "/500"}, "json", {"/no-version", "/500"}},
      {{"/no-version", "/newer"}, "available", {"/no-version", "/newer"}},
      {{closed, "/204"}, "no_update", {"/204"}},
      {{closed}, "http", {}},
      {{closed, "/404"}, "http", {"/404"}},
      {{bad_url, "/204"}, "url", {}},
      {{"/stall-head", "/204"}, "no_update", {"/stall-head", "/204"}},
      {{"/stall-head"}, "http", {"/stall-head"}},
      {{"/stall-body", "/204"}, "http", {"/stall-body"}},
      {{"/huge", "/204"}, "http", {"/huge"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> endpoints;
    std::string label;
    for (const auto& e : c.endpoints) {
      endpoints.push_back(at(e.c_str()));
      label += e + " ";
    }
    SCOPED_TRACE(label);
    const std::size_t before = server.requests().size();

    auto updater = updater_for(endpoints);
    // Only rows naming a stalling route get the short limits.
    if (label.find("stall") != std::string::npos) updater.limits = SHORT_LIMITS;
    const auto result = fetch_release(updater);

    EXPECT_EQ(outcome(result), c.expected) << (result ? "" : result.error().message);
    EXPECT_EQ(asked_paths(server, before), c.asked);
  }
}

TEST_F(FetchTest, EndpointVariablesAndRequestHeadersReachTheServer) {
  // After substitution: target linux, arch x86_64, bundle type appimage, and the current version
  // with its '+' percent-encoded as %2B.
  const std::string expected_path = "/linux/x86_64/appimage/1.0.0-rc.1%2Bbuild.5/latest.json";
  const auto server = ScriptedServer::https({{expected_path, {{"status", 204}}}});
  // The second variable is written as a URL serializer leaves it.
  const auto endpoint = server.url("/{{target}}/%7B%7Barch%7D%7D/{{bundle_type}}/{{current_version}}/latest.json");

  // A prerelease with build metadata, so the version placed in the path needs encoding.
  const auto result = fetch_release(updater_for({endpoint}, "1.0.0-rc.1+build.5"));

  EXPECT_EQ(outcome(result), "no_update");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], expected_path);
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json");
  // The check names the package version in its User-Agent and asks for JSON.
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "ivra-qor-updater/" + std::string(PACKAGE_VERSION));
}

TEST_F(FetchTest, OnlyAnOfferedReleaseNeedsAPackageForThisSystem) {
  const std::string appimage = "https://127.0.0.1/app.AppImage";
  const std::string generic = "https://127.0.0.1/app.tar.gz";
  // elsewhere has no entry for this system. both has the AppImage-specific key and the generic
  // one. single has no platforms map, only a top-level url and signature.
  const json elsewhere = {{"darwin-aarch64", package_at(generic)}};
  const json both = {{"linux-x86_64-appimage", package_at(appimage)}, {"linux-x86_64", package_at(generic)}};
  const json single = {{"version", "1.1.0"}, {"platforms", nullptr}, {"url", generic}, {"signature", "c2ln"}};
  const auto server = ScriptedServer::https({
      {"/same-elsewhere", serve_json(manifest("1.0.0", elsewhere))},
      {"/older", serve_json(manifest("0.9.0", both))},
      {"/prerelease", serve_json(manifest("1.0.0-rc.1", both))},
      {"/newer-elsewhere", serve_json(manifest("v1.1.0", elsewhere))},
      {"/newer-both", serve_json(manifest("1.1.0", both))},
      {"/newer-build", serve_json(manifest("1.0.0+2", both))},
      {"/newer-single", serve_json(single)},
  });
  // The current version is 1.0.0+1 in every row. The same version is no update even without a
  // package for this system. Older and prerelease versions are no update unless downgrades are
  // allowed. A newer version with no matching platform is target_not_found. With both keys
  // present, the AppImage one wins. Build +2 over +1 counts as newer. Without platforms, the
  // top-level url is used.
  const struct {
    const char* path;
    bool allow_downgrades;
    std::string expected;
    std::string download_url;
  } cases[] = {
      {"/same-elsewhere", false, "no_update", ""},
      {"/older", false, "no_update", ""},
      {"/older", true, "available", appimage},
      {"/prerelease", false, "no_update", ""},
      {"/newer-elsewhere", false, "target_not_found", ""},
      {"/newer-both", false, "available", appimage},
      {"/newer-build", false, "available", appimage},
      {"/newer-single", false, "available", generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.allow_downgrades ? " with downgrades" : ""));
    auto updater = updater_for({server.url(c.path)}, "1.0.0+1");
    updater.config.allow_downgrades = c.allow_downgrades;

    const auto result = fetch_release(updater);

    ASSERT_EQ(outcome(result), c.expected) << (result ? "" : result.error().message);
    if (c.expected == "available") {
      // Only an offered release carries a URL to compare.
      EXPECT_EQ(std::get<AvailableUpdate>(*result).download_url, c.download_url);
    }
  }
}

TEST_F(FetchTest, AvailableUpdateCarriesEverythingTheInstallationNeeds) {
  // A manifest whose version has a leading v and whose one platform entry is AppImage-specific.
  const json document = {
      {"version", "v1.2.0"},
      {"notes", "Fixes"},
      {"pub_date", "2024-05-01T18:30:00+09:00"},
      {"platforms", {{"linux-x86_64-appimage", {{"url", "https://127.0.0.1/app.AppImage"}, {"signature", "c2ln"}}}}},
  };
  const auto server = ScriptedServer::https({{"/latest.json", serve_json(document)}});
  auto updater = updater_for({server.url("/latest.json")}, "0.1.0");
  // The two dangerous config flags appear on the update as allow_insecure_transport and
  // accept_invalid_hostnames. accept_invalid_certs is not set and stays false.
  updater.config.dangerous_accept_invalid_hostnames = true;
  updater.config.dangerous_insecure_transport_protocol = true;

  const auto result = fetch_release(updater);

  ASSERT_EQ(outcome(result), "available") << (result ? "" : result.error().message);
  const auto& update = std::get<AvailableUpdate>(*result);
  // The manifest's leading v is gone from the reported version.
  EXPECT_EQ(update.version, "1.2.0");
  EXPECT_EQ(update.current_version, "0.1.0");
  EXPECT_EQ(update.date, "2024-05-01T18:30:00+09:00");
  EXPECT_EQ(update.notes, "Fixes");
  EXPECT_EQ(update.download_url, "https://127.0.0.1/app.AppImage");
  EXPECT_EQ(update.signature, "c2ln");
  // Key, signed-version rule, bundle, executable path and limits come from the updater, not from
  // the manifest.
  EXPECT_EQ(update.pubkey, updater.config.pubkey);
  EXPECT_TRUE(update.require_signed_version);
  EXPECT_TRUE(update.allow_insecure_transport);
  EXPECT_FALSE(update.accept_invalid_certs);
  EXPECT_TRUE(update.accept_invalid_hostnames);
  EXPECT_EQ(update.bundle, BundleKind::AppImage);
  EXPECT_EQ(update.executable_path, updater.executable_path);
  EXPECT_EQ(update.limits.stall_timeout, updater.limits.stall_timeout);
}

TEST_F(FetchTest, TheCheckUsesTheClientsTrustAndProxies) {
  const auto server = ScriptedServer::https({{"/latest.json", {{"status", 204}}}});
  const auto updater = updater_for({server.url("/latest.json")});
  {
    // Trusting only another CA makes the server's certificate fail, which is an http failure, not
    // a missing release.
    test::ScopedEnv other("SSL_CERT_FILE", test::test_certificates().other_ca());
    EXPECT_EQ(outcome(fetch_release(updater)), "http");
  }

  const auto proxy = ScriptedServer::proxy();
  // With https_proxy set, the check tunnels through the proxy using a CONNECT to the server's host
  // and port.
  test::ScopedEnv via("https_proxy", proxy.url(""));
  EXPECT_EQ(outcome(fetch_release(updater)), "no_update");
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "CONNECT");
  EXPECT_EQ(seen[0]["target"], "127.0.0.1:" + std::to_string(server.port()));
}

// A user behind a proxy that refuses sees a transport failure, not "no release"; a later endpoint
// that answers still decides.
TEST_F(FetchTest, AProxyThatRefusesIsAnHttpFailureNotAMissingRelease) {
  // A port that squid is set up to refuse tunnels to.
  const std::uint16_t denied_port = test::unused_port();
  const auto squid = test::RealPeer::squid("updater", "pw", denied_port);
  const std::string site = test::make_temp_dir("site");
  test::write_file(site + "/latest.json",
                   manifest("2.0.0", {{"linux-x86_64", package_at("https://127.0.0.1/p")}}).dump());
  const auto nginx = test::RealPeer::nginx(site);
  const std::string denied = "https://127.0.0.1:" + std::to_string(denied_port) + "/latest.json";
  const std::string gone = "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/latest.json";
  // Credentials travel in the proxy URL's user-info; anonymous has none and is challenged.
  const std::string authenticated = "http://updater:pw@" + squid.authority();
  const std::string anonymous = "http://" + squid.authority();
  // No credentials, a refused port and a dead target each fail as http, never as
  // release_not_found. A refused endpoint followed by a good one still yields available. A 404
  // through a working proxy is release_not_found.
  const struct {
    std::string proxy;
    std::vector<std::string> endpoints;
    std::string expected;
  } cases[] = {
      {anonymous, {nginx.https_url("/latest.json")}, "http"},
      {authenticated, {denied}, "http"},
      {authenticated, {gone}, "http"},
      {authenticated, {denied, nginx.https_url("/latest.json")}, "available"},
      {authenticated, {nginx.https_url("/missing.json")}, "release_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + " " + c.endpoints.front());
    test::ScopedEnv via("https_proxy", c.proxy);
    const auto result = fetch_release(updater_for(c.endpoints));
    EXPECT_EQ(outcome(result), c.expected) << (result ? "" : result.error().message);
  }
}

}  // namespace
}  // namespace ivra
