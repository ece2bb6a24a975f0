/*
 * Tests for reading release manifests and for picking the package to install from them. Each test
 * feeds JSON text to read_release_manifest and checks the fields of the RemoteRelease it returns,
 * or the kind and message of the error. A release carries either a map of per-platform entries or
 * one top-level url and signature. select_package then chooses an entry for an operating system,
 * architecture and bundle kind. write_release_manifest is checked by reading its output back.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace ivra {
namespace {

// A valid platform entry whose URL names the package, so a test can tell entries apart.
std::string entry(std::string_view name) {
  // Every entry gets the same signature text, so only the URL path, which ends with the given
  // name, tells two entries apart.
  return R"({"url":"https://download.qor.ivra.example/)" + std::string(name) + R"(","signature":"c2ln"})";
}

// Collapses a result to "ok" or the error kind's name, so a test can compare one string and print
// it when the check fails.
std::string kind_of(const std::expected<RemoteRelease, UpdateError>& result) {
  return result ? "ok" : std::string(update_error_kind(result.error()));
}

// The check is non-fatal and the error message is only streamed when it fails, so error() is never
// read on success. A default RemoteRelease is returned so the calling test can go on.
RemoteRelease read_ok(const std::string& body) {
  auto release = read_release_manifest(body);
  EXPECT_TRUE(release) << body << "\n-> " << release.error().message;
  return release.value_or(RemoteRelease{});
}

// Any number of lowercase leading v's are stripped ("vv1.2.0" reads as 1.2.0), and "name" is read
// the same way as "version". An uppercase V is rejected in RuleBreakingDocumentsAreJsonErrors.
TEST(Manifest, VersionIsReadFromVersionOrNameWithoutLeadingVs) {
  for (const char* body : {
           R"({"version":"1.2.0","url":"https://a.example/p","signature":"s"})",
           R"({"version":"v1.2.0","url":"https://a.example/p","signature":"s"})",
           R"({"version":"vv1.2.0","url":"https://a.example/p","signature":"s"})",
           R"({"name":"v1.2.0","url":"https://a.example/p","signature":"s"})",
       }) {
    EXPECT_EQ(read_ok(body).version.to_string(), "1.2.0") << body;
  }
}

TEST(Manifest, AcceptedDocuments) {
  // One valid platforms member, pasted into most of the documents below.
  const std::string platforms = R"("platforms":{"linux-x86_64":)" + entry("a.tar.gz") + "}";

  const RemoteRelease full = read_ok(R"({"version":"1.2.0","notes":"Release","pub_date":"2024-05-01T18:30:00+09:00",)" +
                                     platforms + "}");
  EXPECT_EQ(full.notes, "Release");
  ASSERT_TRUE(full.pub_date);
  // The +09:00 offset is stored as 9 * 60 = 540 minutes.
  EXPECT_EQ(full.pub_date->offset_minutes, 540);
  ASSERT_TRUE(full.platforms);
  EXPECT_EQ(full.platforms->at("linux-x86_64").url.href(), "https://download.qor.ivra.example/a.tar.gz");
  EXPECT_EQ(full.platforms->at("linux-x86_64").signature, "c2ln");
  // When platforms is an object, the single-package slot stays empty.
  EXPECT_FALSE(full.single);

  // Optional fields may be null; unknown keys are skipped however often and however deep.
  const RemoteRelease sparse = read_ok(R"({"version":"1.2.0","notes":null,"pub_date":null,"channel":"beta",)"
                                       R"("channel":1,"extra":{"a":1,"a":[2]},)" +
                                       platforms + "}");
  // An explicit null reads the same as a missing key.
  EXPECT_FALSE(sparse.notes);
  EXPECT_FALSE(sparse.pub_date);

  // Top-level url/signature next to platforms are checked but unused.
  const RemoteRelease both = read_ok(R"({"version":"1.2.0","url":"https://a.example/single","signature":"t",)" +
                                     platforms + "}");
  EXPECT_FALSE(both.single);
  EXPECT_TRUE(both.platforms);
  // ... and only their types count: an unused address need not parse.
  EXPECT_TRUE(read_ok(R"({"version":"1.2.0","url":"not a url","signature":"t",)" + platforms + "}").platforms);

  // "platforms": null is the single-package form.
  const RemoteRelease single =
      read_ok(R"({"version":"1.2.0","platforms":null,"url":"https://a.example/single","signature":"t"})");
  // With platforms null, the top-level url and signature fill the single slot instead.
  EXPECT_FALSE(single.platforms);
  ASSERT_TRUE(single.single);
  EXPECT_EQ(single.single->url.href(), "https://a.example/single");
  EXPECT_EQ(single.single->signature, "t");

  // A manifest without this system's key is still a valid manifest: the lookup comes later.
  EXPECT_TRUE(read_release_manifest(R"({"version":"1.2.0","platforms":{"windows-x86_64":)" + entry("a.msi") + "}}"));
  // Unknown keys inside an entry are skipped too.
  EXPECT_TRUE(read_release_manifest(
      R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://a.example/p","signature":"s","size":1,"size":2}}})"));
}

// 100000 '[' followed by 100000 ']' as the value of an unknown key. The read must return without
// exhausting the stack, and must still reach the "platforms" key after it.
TEST(Manifest, DeeplyNestedUnknownValueIsSkippedWithoutRecursion) {
  const std::size_t depth = 100000;
  const std::string body =
      R"({"version":"1.2.0","extra":)" + std::string(depth, '[') + std::string(depth, ']') + "," + R"("platforms":{})" + "}";
  EXPECT_TRUE(read_release_manifest(body));
}

// These bodies are not exactly one well-formed JSON value: empty or blank text, HTML, an unclosed
// object, a second value after the first, a trailing comma, and a byte that never occurs in UTF-8.
// They are reported with the http kind rather than json.
TEST(Manifest, BodiesThatAreNotOneJsonValueAreHttpErrors) {
  for (const std::string body : {"", "   ", "<html><body>Bad gateway</body></html>", R"({"version":"1.2.0")",
                                 R"({"version":"1.2.0"} {})", R"({"version":"1.2.0",})",
                                 "{\"version\":\"1.2.0\xff\"}"}) {
    EXPECT_EQ(kind_of(read_release_manifest(body)), "http") << body;
  }
}

// These bodies are well-formed JSON but break the manifest's rules, so each must fail with the
// json kind.
TEST(Manifest, RuleBreakingDocumentsAreJsonErrors) {
  const std::string ok_entry = entry("p");
  struct Row {
    std::string body;
    std::string message;  // the whole message, or a part of it that shows the rule
  };
  // Messages are matched as substrings, so a short fragment such as "`version`" is enough to show
  // which field was blamed.
  const Row rows[] = {
      {"[]", "expected an object"},
      {R"("1.2.0")", "expected an object"},
      {"{}", "missing field `version`"},
      {R"({"version":"1.2","platforms":{}})", Semver::parse("1.2").error()},
      {R"({"version":"V1.2.0","platforms":{}})", Semver::parse("V1.2.0").error()},
      {R"({"version":1,"platforms":{}})", "`version`"},
      {R"({"version":null,"platforms":{}})", "`version`"},
      // Every known field once only; "name" is "version" under another key.
      {R"({"version":"1.2.0","version":"1.2.0","platforms":{}})", "duplicate field `version`"},
      {R"({"version":"1.2.0","name":"1.2.0","platforms":{}})", "duplicate field `version`"},
      {R"({"version":"1.2.0","notes":"a","notes":"b","platforms":{}})", "duplicate field `notes`"},
      {R"({"version":"1.2.0","pub_date":null,"pub_date":null,"platforms":{}})", "duplicate field `pub_date`"},
      {R"({"version":"1.2.0","platforms":{},"platforms":{}})", "duplicate field `platforms`"},
      {R"({"version":"1.2.0","url":"https://a.example/","url":"https://b.example/","signature":"s"})",
       "duplicate field `url`"},
      {R"({"version":"1.2.0","url":"https://a.example/","signature":"s","signature":"t"})",
       "duplicate field `signature`"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":)" + ok_entry + R"(,"linux-x86_64":)" + ok_entry + "}}",
       "duplicate platform `linux-x86_64`"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://a.example/","url":"https://b.example/","signature":"s"}}})",
       "duplicate field `url`"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://a.example/","signature":"s","signature":"t"}}})",
       "duplicate field `signature`"},
      // Types.
      {R"({"version":"1.2.0","notes":5,"platforms":{}})", "`notes`"},
      {R"({"version":"1.2.0","pub_date":5,"platforms":{}})", "`pub_date`"},
      {R"({"version":"1.2.0","platforms":[]})", "`platforms`"},
      {R"({"version":"1.2.0","platforms":"linux-x86_64"})", "`platforms`"},
      {R"({"version":"1.2.0","url":5,"platforms":{}})", "`url`"},
      {R"({"version":"1.2.0","signature":[],"platforms":{}})", "`signature`"},
      {R"({"version":"1.2.0","url":"/relative","signature":"s"})", "invalid value for `url`"},
      // pub_date must be a whole RFC 3339 date-time.
      {R"({"version":"1.2.0","pub_date":"2024-05-01","platforms":{}})",
       "invalid value for `pub_date`: " + parse_rfc3339("2024-05-01").error()},
      // Platform entries, including one for another system.
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":"https://a.example/"}})", "platform `linux-x86_64`"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})", "missing field `url`"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://a.example/"}}})", "missing field `signature`"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":null,"signature":"s"}}})", "`url`"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://a.example/","signature":5}}})",
       "`signature`"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"a.AppImage","signature":"s"}}})",
       "invalid value for `url`"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":)" + ok_entry +
           R"(,"windows-x86_64":{"url":"https://a.example/"}}})",
       "missing field `signature`"},
      // The single-package form needs both halves.
      {R"({"version":"1.2.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.2.0","url":null,"signature":"s","platforms":null})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"1.2.0","url":"https://a.example/"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"1.2.0","url":"https://a.example/","signature":null})",
       "the `signature` field was not set on the updater response"},
  };
  // Each row must be rejected with the json kind, and its message must contain the expected
  // fragment.
  for (const auto& row : rows) {
    const auto result = read_release_manifest(row.body);
    // Fatal here, because the lines after it read result.error(), which needs a failed result.
    ASSERT_FALSE(result) << "accepted " << row.body;
    EXPECT_EQ(result.error().kind, UpdateErrorKind::Json) << row.body;
    EXPECT_NE(result.error().message.find(row.message), std::string::npos)
        << row.body << "\n-> " << result.error().message << "\nwanted: " << row.message;
  }
}

// A key naming the bundle kind ("linux-x86_64-deb") wins over the plain "os-arch" key, and the
// plain key is used when no such key exists. There is no fallback to another bundle's key, and the
// single-package form is used for any bundle kind.
TEST(Manifest, PackageIsChosenByInstallerKeyThenGenericKey) {
  // Builds a platforms object from the given keys, using each key as its entry's URL path, so the
  // chosen URL names the chosen key.
  const auto with_keys = [](std::initializer_list<const char*> keys) {
    std::string platforms;
    // A comma is put before every key except the first.
    for (const char* key : keys) platforms += (platforms.empty() ? "\"" : ",\"") + std::string(key) + "\":" + entry(key);
    return read_ok(R"({"version":"1.2.0","platforms":{)" + platforms + "}}");
  };
  const RemoteRelease generic_only = with_keys({"linux-x86_64"});
  const RemoteRelease both = with_keys({"linux-x86_64-appimage", "linux-x86_64"});
  const RemoteRelease appimage_only = with_keys({"linux-x86_64-appimage", "windows-x86_64"});
  const RemoteRelease deb_and_generic = with_keys({"linux-x86_64-deb", "linux-x86_64", "linux-x86_64-rpm"});
  const RemoteRelease single = read_ok(R"({"version":"1.2.0","url":"https://a.example/single","signature":"s"})");

  struct Row {
    const RemoteRelease* release;
    BundleKind bundle;
    const char* chosen;  // the last path segment of the chosen URL, or "" for none
  };
  // For example, "both" with Deb has no "-deb" key and falls back to "linux-x86_64".
  // "appimage_only" with Deb has neither a "-deb" key nor the plain key, so it yields
  // TargetNotFound.
  const Row rows[] = {
      {&generic_only, BundleKind::AppImage, "linux-x86_64"},
      {&generic_only, BundleKind::Deb, "linux-x86_64"},
      {&generic_only, BundleKind::Rpm, "linux-x86_64"},
      {&generic_only, BundleKind::Unknown, "linux-x86_64"},
      {&both, BundleKind::AppImage, "linux-x86_64-appimage"},
      {&both, BundleKind::Deb, "linux-x86_64"},
      {&both, BundleKind::Rpm, "linux-x86_64"},
      {&both, BundleKind::Unknown, "linux-x86_64"},
      {&appimage_only, BundleKind::AppImage, "linux-x86_64-appimage"},
      {&appimage_only, BundleKind::Deb, ""},
      {&appimage_only, BundleKind::Unknown, ""},
      {&deb_and_generic, BundleKind::Deb, "linux-x86_64-deb"},
      {&deb_and_generic, BundleKind::Rpm, "linux-x86_64-rpm"},
      {&deb_and_generic, BundleKind::AppImage, "linux-x86_64"},
      {&single, BundleKind::Deb, "single"},
      {&single, BundleKind::Unknown, "single"},
  };
  for (const auto& row : rows) {
    const auto package = select_package(*row.release, "linux", "x86_64", row.bundle);
    const std::string trace = std::string(bundle_type_value(row.bundle)) + " wants " + row.chosen;
    // An empty expected name marks a row where no package may be found.
    if (*row.chosen == '\0') {
      ASSERT_FALSE(package) << trace;
      EXPECT_EQ(package.error().kind, UpdateErrorKind::TargetNotFound) << trace;
    } else {
      ASSERT_TRUE(package) << trace;
      // The pathname of ".../linux-x86_64" is "/linux-x86_64", and substr(1) drops the slash
      // before the comparison.
      EXPECT_EQ(package->url.pathname().substr(1), row.chosen) << trace;
    }
  }
}

// Reads a manifest fixture from the test data directory. Its signature must match a separately
// stored base64 signature file byte for byte.
TEST(Manifest, ReleaseFixtureReadsAsPublished) {
  const RemoteRelease release = read_ok(test::read_file(IVRA_TEST_DATA "/minisign/manifests/latest-1.2.0.json"));
  EXPECT_EQ(release.version.to_string(), "1.2.0");
  ASSERT_TRUE(release.pub_date);
  // The fixture's offset-bearing timestamp must convert to this exact Unix second count.
  EXPECT_EQ(to_unix_seconds(*release.pub_date), 1700000000);
  const auto package = select_package(release, "linux", "x86_64", BundleKind::AppImage);
  ASSERT_TRUE(package);
  EXPECT_EQ(package->url.href(), "https://127.0.0.1:8443/app.AppImage");
  EXPECT_EQ(package->signature, test::read_file(IVRA_TEST_DATA "/minisign/b64/app.AppImage.minisig.b64"));
}

TEST(Manifest, WrittenManifestReadsBackTheSame) {
  RemoteRelease per_platform =
      read_ok(R"({"version":"1.2.0-rc.1+build.7","notes":"n","pub_date":"2023-11-14T22:13:20Z","platforms":{"linux-x86_64":)" +
              entry("a.tar.gz") + R"(,"linux-x86_64-appimage":)" + entry("a.AppImage") + "}}");
  RemoteRelease single = read_ok(R"({"version":"2.0.0","url":"https://a.example/p","signature":"s"})");
  // Both shapes are written and read back: a per-platform map and the single-package form.
  for (const RemoteRelease* release : {&per_platform, &single}) {
    const std::string text = write_release_manifest(*release);
    const auto again = read_release_manifest(text);
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(again->version, release->version);
    EXPECT_EQ(again->notes, release->notes);
    EXPECT_EQ(again->pub_date, release->pub_date);
    // Only whether the map is present is compared here. Its size and each key's url and signature
    // are compared below.
    EXPECT_EQ(again->platforms.has_value(), release->platforms.has_value());
    if (release->platforms) {
      EXPECT_EQ(again->platforms->size(), release->platforms->size());
      for (const auto& [key, package] : *release->platforms) {
        EXPECT_EQ(again->platforms->at(key).url, package.url) << key;
        EXPECT_EQ(again->platforms->at(key).signature, package.signature) << key;
      }
    }
    EXPECT_EQ(again->single.has_value(), release->single.has_value());
    if (release->single) {
      EXPECT_EQ(again->single->url, release->single->url);
    }
  }
}

}  // namespace
}  // namespace ivra
