// The updater's HTTPS client against real loopback servers with a throw-away CA.
#include "updater/http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>
#include <stdexcept>

#include "https_server.hpp"
#include "real_peers.hpp"
#include "base/service.hpp"

namespace ivra {
namespace {

using nlohmann::json;
using test::ScopedEnv;
using test::ScriptedServer;

// Each test holds a LoopbackHttpsEnv for its whole duration.
class HttpTest : public ::testing::Test {
 protected:
  test::LoopbackHttpsEnv env_;
};

// Records what one http_get call left behind: its return, every head given to the head callback,
// and the body bytes accepted.
struct Outcome {
  std::expected<HttpResponseHead, UpdateError> result;
  std::vector<HttpResponseHead> heads;  // every head the callback was given
  std::string body;
};

// A request for url that asks for application/json with the given limits, leaving every other
// field at its default.
HttpRequest request_for(const std::string& url, HttpLimits limits = {}) {
  return HttpRequest{.url = url, .accept = "application/json", .limits = limits};
}

// Reads the body of 2xx answers only, as both callers of the client do.
Outcome get(const HttpRequest& request) {
  // A placeholder error, replaced by http_get's return.
  Outcome out{std::unexpected(UpdateError{}), {}, {}};
  out.result = http_get(
      request,
      [&](const HttpResponseHead& head) {
        out.heads.push_back(head);
        // Returning false declines the body: http_get still returns the head but delivers no body
        // bytes.
        return head.status >= 200 && head.status < 300;
      },
      [&](std::string_view piece) {
        out.body.append(piece);
        // Returning true keeps the transfer going, and pieces are appended in arrival order.
        return true;
      });
  return out;
}

bool is_http_error(const Outcome& outcome) {
  // Only an error of kind Http counts; success or any other kind gives false.
  return !outcome.result && outcome.result.error().kind == UpdateErrorKind::Http;
}

TEST(ContentLengthTest, OnlyPlainDecimalValuesThatFitAreTrusted) {
  const std::optional<std::uint64_t> none;
  // One leading '+' is accepted and leading zeros are ignored. The largest value is 2^64-1, and
  // one more gives no value. Empty text, a sign alone, two signs, a minus, spaces, lists, hex and
  // exponents also give no value.
  const struct {
    std::string_view value;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", none},
      {"", none},
      {"+", none},
      {"++1", none},
      {"-1", none},
      {"4 2", none},
      {"42,42", none},
      {"0x10", none},
      {"1e3", none},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.expected) << "value: " << c.value;
}

TEST_F(HttpTest, SendsTheUpdaterHeadersAndReadsTheWholeBody) {
  const auto server = ScriptedServer::https({{"/latest.json", {{"body", "{\"version\":\"1.0.0\"}"}}}});

  const auto out = get(request_for(server.url("/latest.json")));

  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(out.result->status, 200);
  EXPECT_EQ(out.result->reason, "OK");
  // 19 is the byte length of the body string below.
  EXPECT_EQ(out.result->content_length, 19u);
  EXPECT_EQ(out.body, "{\"version\":\"1.0.0\"}");
  // A plain 200 with no redirect calls the head callback exactly once.
  ASSERT_EQ(out.heads.size(), 1u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The User-Agent carries the package version.
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "ivra-qor-updater/" + std::string(PACKAGE_VERSION));
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json");
}

// A length that is not a plain decimal number leaves the body without framing (RFC 9112
// section 6.3): the response is unusable, and no head reaches the caller.
TEST_F(HttpTest, AnnouncedLengthFramesTheBodyAndAMalformedOneFails) {
  // A well-formed length, with or without '+', is reported as the total. No header gives no total,
  // but the body still arrives. A word, a negative, a list or an overflowing number fail before
  // any head. /cut-short announces 10 but sends the 5 bytes of hello, so its head and body arrive
  // and the call still fails.
  const struct {
    std::string_view path;
    json content_length;  // "auto": the body's own length; null: no header
    std::optional<std::uint64_t> total;
    bool ok;
  } cases[] = {
      {"/auto", "auto", 5, true},
      {"/plus", "+5", 5, true},
      {"/none", nullptr, std::nullopt, true},
      {"/word", "five", std::nullopt, false},
      {"/negative", "-5", std::nullopt, false},
      {"/list", "5, 5", std::nullopt, false},
      {"/overflow", "99999999999999999999", std::nullopt, false},
      {"/cut-short", "10", 10, false},
  };
  json routes = json::object();
  // Every route serves hello; only the Content-Length differs.
  for (const auto& c : cases) routes[std::string(c.path)] = {{"body", "hello"}, {"content_length", c.content_length}};
  const auto server = ScriptedServer::https(routes);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto out = get(request_for(server.url(c.path)));
    // Malformed rows fail with no total, and no head reaches the callback for them. /cut-short
    // fails but has a total, so its head and body are still checked.
    const bool malformed = !c.ok && !c.total;
    ASSERT_EQ(out.heads.size(), malformed ? 0u : 1u);
    if (!malformed) {
      EXPECT_EQ(out.heads[0].content_length, c.total);
      EXPECT_EQ(out.body, "hello");
    }
    if (c.ok) {
      EXPECT_TRUE(out.result) << out.result.error().message;
    } else {
      EXPECT_TRUE(is_http_error(out));
    }
  }
}

// A folder for nginx: a manifest and a package, each with a pre-compressed copy beside it as
// release hosts publish them, and a manifest that nginx compresses as it sends it.
struct CompressedSite {
  // Initialized with each object, so every CompressedSite gets its own folder.
  std::string root = test::make_temp_dir("site");
  std::string manifest;
  std::string package;

  CompressedSite() {
    // Forty lines, each a small JSON object with its own version number.
    for (int i = 0; i < 40; ++i) manifest += "{\"version\":\"1.2." + std::to_string(i) + "\",\"notes\":\"again\"}\n";
    // Appends the decimal digits of i times 2654435761u, wrapping modulo 2^32, until the package
    // holds at least 300 KiB.
    for (std::uint32_t i = 0; package.size() < 300 * 1024; ++i) package += std::to_string(i * 2654435761u);
    test::write_file(root + "/latest.json", manifest);
    // live.json gets no .gz copy, so nginx has only the plain file to compress as it sends.
    test::write_file(root + "/live.json", manifest);
    test::write_file(root + "/app.AppImage", package);
    // gzip -k -9 keeps the originals and writes latest.json.gz and app.AppImage.gz beside them. A
    // non-zero exit throws out of the constructor.
    const int status = test::wait_for_exit(
        test::spawn_program({"gzip", "-k", "-9", root + "/latest.json", root + "/app.AppImage"}));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("gzip failed");
  }
};

// libsoup decodes gzip itself: an encoded Content-Length says nothing about the body the caller
// reads, and chunked transfer coding overrides any Content-Length (RFC 9112 section 6.3).
TEST_F(HttpTest, CompressedAndChunkedAnswersAreReadWholeWithoutAnEncodedLength) {
  const CompressedSite site;
  const auto nginx = test::RealPeer::nginx(site.root, test::RealPeer::Http2::On);
  const std::string gzipped = test::read_file(site.root + "/app.AppImage.gz");
  const std::string chunked_body = "chunked body";
  const auto scripted = ScriptedServer::https({
      {"/chunked", {{"body", chunked_body}, {"chunked", true}}},
      {"/chunked-odd-length", {{"body", chunked_body}, {"chunked", true}, {"content_length", "five"}}},
      // How servers that map .gz to a content coding publish a compressed archive.
      {"/app.tar.gz", {{"body_file", site.root + "/app.AppImage.gz"}, {"headers", {{"Content-Encoding", "gzip"}}}}},
  });
  // With coding Any the client offers gzip, and the body arrives decoded with no length, even
  // through the /moved redirect. With Identity it offers identity, and the length is the package's
  // own. latest.json has a .gz copy and live.json is compressed on the fly; both read back as the
  // manifest.
  const struct {
    std::string path;
    std::string served;  // the path of the answer, after any redirect
    ContentCoding coding;
    const std::string& expected;
    std::optional<std::uint64_t> length;
    std::string_view sent_coding;  // the Accept-Encoding nginx saw
  } cases[] = {
      {"/latest.json", "/latest.json", ContentCoding::Any, site.manifest, std::nullopt, "gzip"},
      {"/live.json", "/live.json", ContentCoding::Any, site.manifest, std::nullopt, "gzip"},
      {"/moved/latest.json", "/latest.json", ContentCoding::Any, site.manifest, std::nullopt, "gzip"},
      {"/app.AppImage", "/app.AppImage", ContentCoding::Identity, site.package, site.package.size(), "identity"},
      {"/app.AppImage", "/app.AppImage", ContentCoding::Any, site.package, std::nullopt, "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // nginx's request count before this row; wait_for_request looks for the served path from there
    // on.
    const std::size_t before = nginx.requests().size();
    auto request = request_for(nginx.https_url(c.path));
    request.coding = c.coding;
    const auto out = get(request);
    ASSERT_TRUE(out.result) << out.result.error().message;
    EXPECT_EQ(out.body, c.expected);
    EXPECT_EQ(out.result->content_length, c.length);
    // For /moved/latest.json the request seen is the redirected /latest.json.
    const auto seen = nginx.wait_for_request(before, c.served);
    // The server offers HTTP/2; the client takes HTTP/1.1, where a large body stays bounded.
    EXPECT_EQ(seen.protocol, "HTTP/1.1");
    // Uses find rather than equality because the header may list more codings than the one
    // checked.
    EXPECT_NE(seen.accept_encoding.find(c.sent_coding), std::string::npos) << seen.accept_encoding;
  }

  // Chunked bodies report no length, even with a malformed Content-Length beside them. A .gz sent
  // with Content-Encoding gzip comes back raw with its length under Identity, and decoded to the
  // package, without a length, under Any.
  const struct {
    const char* path;
    ContentCoding coding;
    const std::string& expected;
    std::optional<std::uint64_t> length;
  } scripted_cases[] = {
      {"/chunked", ContentCoding::Any, chunked_body, std::nullopt},
      {"/chunked-odd-length", ContentCoding::Any, chunked_body, std::nullopt},
      {"/app.tar.gz", ContentCoding::Identity, gzipped, gzipped.size()},
      {"/app.tar.gz", ContentCoding::Any, site.package, std::nullopt},
  };
  for (const auto& c : scripted_cases) {
    SCOPED_TRACE(c.path);
    auto request = request_for(scripted.url(c.path));
    request.coding = c.coding;
    const auto out = get(request);
    ASSERT_TRUE(out.result) << out.result.error().message;
    EXPECT_EQ(out.body, c.expected);
    EXPECT_EQ(out.result->content_length, c.length);
  }
}

TEST_F(HttpTest, DecliningTheHeadSkipsTheBody) {
  const auto server = ScriptedServer::https(
      {{"/gone", {{"status", 404}, {"body", "<html>not here</html>"}}},
       {"/quiet", {{"status", 500}, {"reason", ""}, {"body", "oops"}}}});

  // The head is declined: the call still succeeds with the 404 head, and the page's body is never
  // read.
  const auto gone = get(request_for(server.url("/gone")));
  ASSERT_TRUE(gone.result) << gone.result.error().message;
  EXPECT_EQ(gone.result->status, 404);
  EXPECT_EQ(gone.result->reason, "Not Found");
  EXPECT_EQ(gone.body, "");

  // An empty reason phrase is allowed on the wire; the standard one stands in for it.
  const auto quiet = get(request_for(server.url("/quiet")));
  ASSERT_TRUE(quiet.result) << quiet.result.error().message;
  EXPECT_EQ(quiet.result->reason, "Internal Server Error");
}

TEST_F(HttpTest, FollowsRedirectsOnlyWithinHttps) {
  const auto plain = ScriptedServer::plain({{"/final", {{"body", "plain"}}}});
  const auto server = ScriptedServer::https({
      {"/hop", {{"status", 302}, {"headers", {{"Location", "/final"}}}, {"body", "moved"}}},
      {"/final", {{"body", "final"}}},
      {"/to-http", {{"status", 302}, {"headers", {{"Location", plain.url("/final")}}}}},
      {"/loop", {{"status", 307}, {"headers", {{"Location", "/loop"}}}}},
  });

  // The 302 is followed to /final on the same server, and the body delivered is the final one, not
  // "moved".
  const auto hop = get(request_for(server.url("/hop")));
  ASSERT_TRUE(hop.result) << hop.result.error().message;
  EXPECT_EQ(hop.result->status, 200);
  EXPECT_EQ(hop.body, "final");
  EXPECT_EQ(hop.heads.size(), 1u) << "the redirect's own head is not the response";

  // A redirect from https to http fails as Http, and the plain server is never contacted.
  EXPECT_TRUE(is_http_error(get(request_for(server.url("/to-http")))));
  EXPECT_TRUE(plain.requests().empty());

  const std::size_t before_loop = server.requests().size();
  EXPECT_TRUE(is_http_error(get(request_for(server.url("/loop")))));
  EXPECT_EQ(server.requests().size() - before_loop, 11u) << "the first request and ten redirects";
}

TEST_F(HttpTest, PlainHttpOnlyWhenAllowedAndNoOtherScheme) {
  const auto plain = ScriptedServer::plain({{"/m", {{"body", "plain"}}}});
  // request_for leaves allow_insecure_transport unset, so the first attempt fails before anything
  // is sent.
  auto request = request_for(plain.url("/m"));

  EXPECT_TRUE(is_http_error(get(request)));
  EXPECT_TRUE(plain.requests().empty());

  request.allow_insecure_transport = true;
  const auto out = get(request);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(out.body, "plain");

  // Schemes other than http and https, and text that is no URL, fail as Http.
  const std::vector<std::string> refused{"file:///etc/hostname",
                                         "ftp://127.0.0.1:" + std::to_string(plain.port()) + "/m", "not a url"};
  for (const auto& url : refused) {
    EXPECT_TRUE(is_http_error(get(request_for(url)))) << url;
  }
}

TEST_F(HttpTest, CertificateAndHostNameAreVerifiedUnlessSwitchedOff) {
  const json routes = {{"/m", {{"body", "ok"}}}};
  const auto good = ScriptedServer::https(routes);
  // The same routes, created with "wrong-host"; the rows below expect its host name check to fail.
  const auto wrong_host = ScriptedServer::https(routes, "wrong-host");
  const auto& certs = test::test_certificates();
  // Each row chooses the trusted CA file and which checks are switched off. Another CA fails
  // unless certificates go unchecked; the wrong host fails unless host names go unchecked.
  const struct {
    const char* name;
    const ScriptedServer& server;
    std::string trusted;
    bool accept_invalid_certs;
    bool accept_invalid_hostnames;
    bool ok;
  } cases[] = {
      {"trusted", good, certs.ca(), false, false, true},
      {"another CA", good, certs.other_ca(), false, false, false},
      {"another CA, certificates not checked", good, certs.other_ca(), true, false, true},
      {"wrong host", wrong_host, certs.ca(), false, false, false},
      {"wrong host, host names not checked", wrong_host, certs.ca(), false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SSL_CERT_FILE picks the trusted CA for this row's request.
    ScopedEnv trust("SSL_CERT_FILE", c.trusted);
    auto request = request_for(c.server.url("/m"));
    request.accept_invalid_certs = c.accept_invalid_certs;
    request.accept_invalid_hostnames = c.accept_invalid_hostnames;
    const auto out = get(request);
    if (c.ok) {
      EXPECT_TRUE(out.result) << out.result.error().message;
    } else {
      EXPECT_TRUE(is_http_error(out));
      // A failed verification yields no head.
      EXPECT_TRUE(out.heads.empty());
    }
  }
}

TEST_F(HttpTest, ConnectAndStallLimitsAndTheRateFloorEndADeadTransfer) {
  const HttpLimits short_limits{std::chrono::seconds(1), std::chrono::seconds(1)};
  // Accepts connections, but, as the message below states, never completes the TLS handshake.
  const auto tarpit = ScriptedServer::tarpit();
  const auto server = ScriptedServer::https({
      {"/silent", {{"stall_before_head", true}}},
      {"/midway", {{"body", "abcdefgh"}, {"stall_after", 3}}},
      {"/trickle", {{"body", std::string(200, 't')}, {"trickle", 0.2}}},
  });

  EXPECT_TRUE(is_http_error(get(request_for(tarpit.url("/"), short_limits)))) << "TLS handshake never completes";
  // /silent never sends a head, so the 1 s limits end the call.
  EXPECT_TRUE(is_http_error(get(request_for(server.url("/silent"), short_limits))));

  // Connecting may take long on a loaded machine: only the stall after the first bytes is measured.
  const HttpLimits stall_only{std::chrono::seconds(30), std::chrono::seconds(2)};
  // Connect limit 30 s, stall limit 2 s; the server goes quiet after three bytes.
  const auto midway = get(request_for(server.url("/midway"), stall_only));
  EXPECT_TRUE(is_http_error(midway));
  ASSERT_EQ(midway.heads.size(), 1u);
  // The head announced all 8 bytes, and only abc arrived before the stall limit ended the
  // transfer.
  EXPECT_EQ(midway.heads[0].content_length, 8u);
  EXPECT_EQ(midway.body, "abc");

  // A byte now and then keeps the stall limit from firing; the rate floor does not restart.
  const HttpLimits rate_floor{.connect_timeout = std::chrono::seconds(30),
                              .stall_timeout = std::chrono::seconds(30),
                              .min_rate = 100,
                              .rate_window = std::chrono::milliseconds(1500)};
  // /trickle sends its 200 bytes often enough that the 30 s stall limit never fires. The floor of
  // 100 bytes/s over a 1.5 s window ends the transfer first, names that floor in the message, and
  // leaves the body short of 200.
  const auto trickle = get(request_for(server.url("/trickle"), rate_floor));
  ASSERT_TRUE(is_http_error(trickle));
  EXPECT_NE(trickle.result.error().message.find("slower than 100 bytes/s"), std::string::npos)
      << trickle.result.error().message;
  EXPECT_LT(trickle.body.size(), 200u);
}

TEST_F(HttpTest, ProxiesComeFromTheEnvironment) {
  const json routes = {{"/m", {{"body", "ok"}}}};
  const auto secure = ScriptedServer::https(routes);
  const auto plain = ScriptedServer::plain(routes);
  const auto proxy = ScriptedServer::proxy();
  const std::string via = proxy.url("");
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    bool https;
    bool proxied;
  } cases[] = {
      {{{"https_proxy", via}}, true, true},
      {{{"HTTPS_PROXY", via}}, true, true},
      {{{"all_proxy", via}}, true, true},
      {{{"ALL_PROXY", via}}, true, true},
      {{{"https_proxy", via}, {"no_proxy", "127.0.0.1"}}, true, false},
      {{{"HTTPS_PROXY", via}, {"NO_PROXY", "127.0.0.1"}}, true, false},
      {{{"http_proxy", via}}, true, false},
      {{{"HTTP_PROXY", via}}, true, false},
      {{{"http_proxy", via}}, false, true},
      {{{"HTTP_PROXY", via}}, false, true},
      {{{"HTTP_PROXY", via}, {"NO_PROXY", "127.0.0.1"}}, false, false},
  };
  for (const auto& c : cases) {
    std::string label;
    // Each ScopedEnv lives until this vector is destroyed at the end of the iteration.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      label += name + "=" + value + " ";
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    const ScriptedServer& server = c.https ? secure : plain;
    SCOPED_TRACE(label + server.url("/m"));
    // Proxy requests so far, so only this row's are counted.
    const std::size_t seen_before = proxy.requests().size();

    auto request = request_for(server.url("/m"));
    request.allow_insecure_transport = !c.https;
    const auto out = get(request);

    ASSERT_TRUE(out.result) << out.result.error().message;
    EXPECT_EQ(out.body, "ok");
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size() - seen_before, c.proxied ? 1u : 0u);
    if (c.proxied) {
      const std::string authority = "127.0.0.1:" + std::to_string(server.port());
      const auto& request = seen.back();
      // An https request tunnels with CONNECT to host:port, while plain http reaches the proxy as
      // a GET whose target is the absolute URL.
      EXPECT_EQ(request["method"], c.https ? "CONNECT" : "GET");
      EXPECT_EQ(request["target"], c.https ? authority : server.url("/m"));
    }
  }
}

constexpr std::string_view PROXY_USER = "updater";
constexpr std::string_view PROXY_PASSWORD = "S3cret:p@ss";
// The password in URL form, with ':' as %3A and '@' as %40, so the user-info splits at the right
// place.
constexpr std::string_view PROXY_PASSWORD_IN_URL = "S3cret%3Ap%40ss";

// squid with Basic authentication: the credentials of the proxy's address answer its challenge;
// a refusal of any kind is a transport failure that names the proxy's status and never the
// credentials.
TEST_F(HttpTest, AnAuthenticatingProxyGetsTheCredentialsOfItsAddress) {
  // The port squid is told to refuse; requests to it come back 403.
  const std::uint16_t denied_port = test::unused_port();
  const auto squid = test::RealPeer::squid(std::string(PROXY_USER), std::string(PROXY_PASSWORD), denied_port);
  const CompressedSite site;
  const auto nginx = test::RealPeer::nginx(site.root);
  const std::string with_credentials =
      "http://" + std::string(PROXY_USER) + ":" + std::string(PROXY_PASSWORD_IN_URL) + "@" + squid.authority();
  // Nothing listens here, so squid cannot connect and answers with a 5xx status, matched below by
  // the prefix 50.
  const std::string unreachable = "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/latest.json";
  // The credentials in any of the three variables carry the request, redirect included. A wrong or
  // missing password draws 407, the refused port 403, and the unreachable target a 5xx.
  const struct {
    std::string variable;
    std::string proxy;
    std::string url;
    std::string_view failure;  // empty: the request succeeds
  } cases[] = {
      {"https_proxy", with_credentials, nginx.https_url("/latest.json"), ""},
      {"HTTPS_PROXY", with_credentials, nginx.https_url("/moved/latest.json"), ""},
      {"all_proxy", with_credentials, nginx.https_url("/latest.json"), ""},
      {"https_proxy", "http://" + std::string(PROXY_USER) + ":wrong@" + squid.authority(),
       nginx.https_url("/latest.json"), "the proxy answered 407"},
      {"https_proxy", "http://" + squid.authority(), nginx.https_url("/latest.json"), "the proxy answered 407"},
      {"https_proxy", with_credentials, "https://127.0.0.1:" + std::to_string(denied_port) + "/latest.json",
       "the proxy answered 403"},
      {"https_proxy", with_credentials, unreachable, "the proxy answered 50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.proxy + " " + c.url);
    ScopedEnv proxy(c.variable, c.proxy);
    const auto out = get(request_for(c.url));
    if (c.failure.empty()) {
      ASSERT_TRUE(out.result) << out.result.error().message;
      EXPECT_EQ(out.body, site.manifest);
      continue;
    }
    ASSERT_TRUE(is_http_error(out));
    EXPECT_TRUE(out.heads.empty()) << "a proxy's status is not the server's answer";
    const std::string& message = out.result.error().message;
    EXPECT_NE(message.find(c.failure), std::string::npos) << message;
    // The password must not appear in the message, whichever refusal it reports.
    EXPECT_EQ(message.find("S3cret"), std::string::npos) << message;
  }
}

// GNOME's proxy settings in GIO's keyfile settings backend: manual mode with the given groups.
void use_desktop_proxy_settings(test::LoopbackHttpsEnv& env, const std::string& groups) {
  // A fresh config folder for this call; the keyfile is written under glib-2.0/settings inside it.
  const std::string config = test::make_temp_dir("desktop-config");
  std::filesystem::create_directories(config + "/glib-2.0/settings");
  // Loopback is on the default list of hosts that bypass the proxy.
  test::write_file(config + "/glib-2.0/settings/keyfile",
                   "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n" + groups);
  // These three variables select the keyfile backend, a GNOME desktop, and the folder written
  // above.
  env.set("GSETTINGS_BACKEND", "keyfile");
  env.set("XDG_CURRENT_DESKTOP", "GNOME");
  env.set("XDG_CONFIG_HOME", config);
}

// The desktop way: GNOME's proxy settings, no proxy variable. 0 when the request went through the
// proxy; the reason on stderr otherwise.
int request_through_desktop_proxy() {
  // Uses its own env and servers because it runs inside the death-test child process.
  test::LoopbackHttpsEnv env;
  const auto server = ScriptedServer::https({{"/m", {{"body", "ok"}}}});
  const auto proxy = ScriptedServer::proxy();
  // Only the https group is set, pointing at the scripted proxy's loopback port.
  use_desktop_proxy_settings(env, "[system/proxy/https]\nhost='127.0.0.1'\nport=" + std::to_string(proxy.port()) + "\n");

  const auto out = get(request_for(server.url("/m")));
  if (!out.result) {
    std::cerr << "request failed: " << out.result.error().message;
    return 1;
  }
  const auto seen = proxy.requests();
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  // Success needs the body and exactly one CONNECT to the server's host and port; a request that
  // bypassed the proxy returns 2.
  if (out.body != "ok" || seen.size() != 1 || seen[0]["method"] != "CONNECT" || seen[0]["target"] != authority) {
    std::cerr << "not through the proxy: body " << out.body << ", proxy saw " << seen.size() << " requests";
    return 2;
  }
  return 0;
}

// In a process of its own: GIO chooses its proxy resolver and settings backend once per process.
TEST(DesktopProxyTest, ProxyFromTheDesktopSettingsCarriesTheRequest) {
  // The threadsafe style re-runs the test binary for the child, so GIO makes its per-process
  // choices afresh there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _exit: the child's status is the request's outcome alone. LeakSanitizer's exit-time scan of a
  // process that GIO's resolver and TLS threads are still running in crashed its own tracer here.
  EXPECT_EXIT(::_exit(request_through_desktop_proxy()), ::testing::ExitedWithCode(0), "");
}

// The desktop's settings keep the proxy's credentials apart from its address; GIO joins them.
int request_through_authenticating_desktop_proxy() {
  test::LoopbackHttpsEnv env;
  const auto squid = test::RealPeer::squid(std::string(PROXY_USER), std::string(PROXY_PASSWORD), test::unused_port());
  const CompressedSite site;
  const auto nginx = test::RealPeer::nginx(site.root);
  const std::string port = std::to_string(squid.port());
  // Credentials sit only in the http group, and the https group has host and port alone, yet the
  // request still authenticates.
  use_desktop_proxy_settings(env, "[system/proxy/http]\nhost='127.0.0.1'\nport=" + port +
                                      "\nuse-authentication=true\nauthentication-user='" + std::string(PROXY_USER) +
                                      "'\nauthentication-password='" + std::string(PROXY_PASSWORD) +
                                      "'\n\n[system/proxy/https]\nhost='127.0.0.1'\nport=" + port + "\n");
  const auto out = get(request_for(nginx.https_url("/latest.json")));
  if (!out.result) {
    std::cerr << "request failed: " << out.result.error().message;
    return 1;
  }
  // Returns 2 when the body is not the site's manifest.
  return out.body == site.manifest ? 0 : 2;
}

TEST(DesktopProxyTest, AuthenticatingProxyFromTheDesktopSettingsCarriesTheRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(request_through_authenticating_desktop_proxy()), ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpTest, ACallbackExceptionReachesTheCallerNotTheLibrary) {
  const auto server = ScriptedServer::https({{"/m", {{"body", "ok"}}}});

  // The body callback throws, and the runtime_error comes out of http_get to this caller.
  EXPECT_THROW(http_get(
                   request_for(server.url("/m")), [](const HttpResponseHead&) { return true; },
                   [](std::string_view) -> bool { throw std::runtime_error("disk full"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace ivra
