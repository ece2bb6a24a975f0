/*
 * Tests the updater's minisign support against fixture files read from the test data directory.
 * Keys and signatures come either in the Base64 form used by the configuration and manifest or as
 * plain file text, and are checked with verify_minisign, verify_package and check_signed_version.
 * Results are compared by error kind through kind_or_ok, not by message. Most tests are tables of
 * rows, each pairing a fixture name or a hand-built text variant with the verdict expected for it.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "test_support.hpp"

namespace ivra {
namespace {

// DATA ends with a slash, so fixture names are appended to it directly.
const std::string DATA = IVRA_TEST_DATA "/minisign/";

// Copies the string's characters one byte each, with no encoding conversion.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::string fixture(const std::string& relative) { return test::read_file(DATA + relative); }
std::vector<std::uint8_t> payload(const std::string& name) { return bytes_of(fixture("payloads/" + name)); }
// The Base64 forms sit under b64/, named after the fixture with ".pub.b64" appended for keys and
// ".b64" for signatures.
std::string pubkey_b64(const std::string& key) { return fixture("b64/" + key + ".pub.b64"); }
std::string sig_b64(const std::string& sig) { return fixture("b64/" + sig + ".b64"); }
// Lets a test send any file text, such as a variant built below, through the Base64 decoders.
std::string encode(const std::string& text) { return encode_base64(bytes_of(text)); }

// Splits on '\n' only, so a CR before it stays in the line, and a final line ending adds no empty
// last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file made of LF-terminated lines.
std::string file(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Turns a result into "ok" or the name update_error_kind gives its error, so tables can state
// verdicts as short strings.
std::string kind_or_ok(const std::expected<void, UpdateError>& result) {
  return result ? "ok" : std::string(update_error_kind(result.error()));
}

// Every row of expected.tsv, in both the Base64 form (configuration, manifest) and the plain file
// form (release tool): our verifier must agree with minisign's own -V.
TEST(Minisign, VerificationAgreesWithMinisignOnEveryFixture) {
  // Each row holds the signature, payload, key and expected verdict, separated by tabs; blank
  // lines and lines starting with '#' are skipped.
  std::istringstream rows(fixture("expected.tsv"));
  int checked = 0;
  for (std::string line; std::getline(rows, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    std::istringstream fields(line);
    std::string sig, data, key, expected;
    std::getline(fields, sig, '\t');
    std::getline(fields, data, '\t');
    std::getline(fields, key, '\t');
    std::getline(fields, expected, '\t');
    SCOPED_TRACE(sig + " / " + data + " / " + key);

    const auto decoded_key = decode_minisign_public_key(pubkey_b64(key));
    const auto decoded_sig = decode_minisign_signature(sig_b64(sig));
    ASSERT_TRUE(decoded_key) << decoded_key.error().message;
    ASSERT_TRUE(decoded_sig) << decoded_sig.error().message;
    const auto result = verify_minisign(*decoded_key, *decoded_sig, payload(data));
    // Any expected verdict other than "ok" must show up as the "signature" error kind.
    EXPECT_EQ(kind_or_ok(result), expected == "ok" ? "ok" : "signature");

    const auto plain_key = parse_minisign_public_key(fixture("keys/" + key + ".pub"));
    const auto plain_sig = parse_minisign_signature(fixture("sigs/" + sig));
    ASSERT_TRUE(plain_key && plain_sig);
    // The plain files must reach the same verdict as their Base64 forms did.
    EXPECT_EQ(kind_or_ok(verify_minisign(*plain_key, *plain_sig, payload(data))), kind_or_ok(result));
    ++checked;
  }
  // Counting rows makes the test fail if the fixture was read short or empty, where the loop alone
  // would pass having checked nothing.
  EXPECT_EQ(checked, 22);
}

// A prehashed and a legacy signature of the same payload must both decode, and each record carries
// the flag telling which form it is.
TEST(Minisign, SignatureRecordsAreReadByAlgorithm) {
  const auto prehashed = decode_minisign_signature(sig_b64("app.AppImage.minisig"));
  const auto legacy = decode_minisign_signature(sig_b64("app.AppImage.legacy.minisig"));
  ASSERT_TRUE(prehashed && legacy);
  EXPECT_TRUE(prehashed->prehashed);
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_EQ(prehashed->trusted_comment, "timestamp:1700000000\tfile:app.AppImage\tversion:1.2.0");
  const auto key = decode_minisign_public_key(pubkey_b64("fixture"));
  ASSERT_TRUE(key);
  // minisign prints the id most significant byte first: 1FE6BA456A2CE79B.
  EXPECT_EQ(key->key_id, (std::array<std::uint8_t, 8>{0x9B, 0xE7, 0x2C, 0x6A, 0x45, 0xBA, 0xE6, 0x1F}));
  // The signature names the key that made it by the same eight bytes, so the two ids compare equal
  // as stored.
  EXPECT_EQ(prehashed->key_id, key->key_id);
}

TEST(Minisign, PackageVerificationChecksSignatureThenSignedVersion) {
  struct Row {
    const char* sig;
    const char* data;
    const char* version;
    bool require_signed_version;
    const char* expected;
  };
  // The "v" prefix is accepted on either side, and build metadata counts: "1.2.0-beta.1" does not
  // match a comment naming "1.2.0-beta.1+build.5". A comment with no version passes only when none
  // is required. A comment naming another version fails even when none is required.
  const Row rows[] = {
      {"app.AppImage.minisig", "app.AppImage", "1.2.0", true, "ok"},
      {"app.AppImage.minisig", "app.AppImage", "v1.2.0", true, "ok"},
      {"app.AppImage.vprefix.minisig", "app.AppImage", "1.2.0", true, "ok"},
      {"app.AppImage.legacy.minisig", "app.AppImage", "1.2.0", true, "ok"},
      {"app.AppImage.crlf.minisig", "app.AppImage", "1.2.0", true, "ok"},
      {"app.AppImage.noversion.minisig", "app.AppImage", "1.2.0", true, "other"},
      {"app.AppImage.noversion.minisig", "app.AppImage", "1.2.0", false, "ok"},
      {"app.AppImage.v121.minisig", "app.AppImage", "1.2.0", true, "other"},
      {"app.AppImage.v121.minisig", "app.AppImage", "1.2.0", false, "other"},
      {"app.AppImage.prerelease.minisig", "app.AppImage", "1.2.0-beta.1+build.5", true, "ok"},
      {"app.AppImage.prerelease.minisig", "app.AppImage", "1.2.0-beta.1", true, "other"},
      // A signature that fails is reported as such even when its comment names another version.
      {"app.AppImage.badcomment.minisig", "app.AppImage", "9.9.9", true, "signature"},
      {"app.AppImage.wrongkey.minisig", "app.AppImage", "1.2.0", true, "signature"},
      {"app.AppImage.minisig", "app.AppImage.tampered", "1.2.0", true, "signature"},
      {"empty.bin.minisig", "empty.bin", "1.2.0", true, "ok"},
  };
  // Every row is verified against the one fixture key.
  const std::string key = pubkey_b64("fixture");
  for (const auto& row : rows) {
    EXPECT_EQ(kind_or_ok(verify_package(key, sig_b64(row.sig), payload(row.data), row.version,
                                        row.require_signed_version)),
              row.expected)
        << row.sig << " for " << row.version;
  }
}

TEST(Minisign, SignedVersionIsTheFirstVersionField) {
  struct Row {
    const char* comment;
    const char* version;
    const char* expected;
  };
  // Only the first "version:" field of the tab-separated comment counts. The name is
  // case-sensitive and must start a field, so "xversion:" and a space-separated field do not
  // match. A space after the colon makes the value differ.
  const Row rows[] = {
      {"version:1.2.0", "1.2.0", "ok"},
      {"timestamp:1\tfile:a\tversion:1.2.0", "1.2.0", "ok"},
      {"version:1.2.0\tversion:9.9.9", "1.2.0", "ok"},
      {"version:9.9.9\tversion:1.2.0", "1.2.0", "other"},
      {"version:vv1.2.0", "v1.2.0", "ok"},
      {"version:1.2.0+b1", "1.2.0+b2", "other"},
      {"timestamp:1\tfile:a\thashed", "1.2.0", "other"},
      {"", "1.2.0", "other"},
      {"xversion:1.2.0", "1.2.0", "other"},
      {"Version:1.2.0", "1.2.0", "other"},
      {"timestamp:1 version:1.2.0", "1.2.0", "other"},
      // Texts that are no semantic version must match exactly, "v" included.
      {"version:nightly", "nightly", "ok"},
      {"version:vnightly", "nightly", "other"},
      {"version: 1.2.0", "1.2.0", "other"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(kind_or_ok(check_signed_version(row.comment, row.version, true)), row.expected)
        << "'" << row.comment << "' for " << row.version;
  }
}

// Variations of a good signature file: the format is strict where a byte matters and lenient
// where minisign is (line endings, the untrusted comment).
TEST(Minisign, SignatureFileFormat) {
  // The file's four lines are the untrusted comment, the signature record, the trusted comment and
  // the global signature, and the rows below swap or alter one of them at a time.
  const std::string good = fixture("sigs/app.AppImage.minisig");
  const std::vector<std::string> lines = lines_of(good);
  ASSERT_EQ(lines.size(), 4u);
  // The record's second byte is set to 'b', giving "Eb", an algorithm the parser does not know.
  auto record = decode_base64(lines[1]);
  ASSERT_TRUE(record);
  (*record)[1] = 'b';  // "Eb"

  struct Row {
    const char* what;
    std::string text;
    bool accepted;
  };
  // "prefix without its space" drops the 17 characters of "trusted comment: " and puts back 16,
  // leaving the colon directly against the text. "short signature record" keeps only the first 96
  // Base64 characters, which decode to 72 bytes.
  const Row rows[] = {
      {"as made", good, true},
      {"any untrusted comment", file({"anything at all", lines[1], lines[2], lines[3]}), true},
      {"invalid UTF-8", file({"untrusted comment: \xff", lines[1], lines[2], lines[3]}), false},
      {"three lines", file({lines[0], lines[1], lines[2]}), false},
      {"a fifth line", file({lines[0], lines[1], lines[2], lines[3], "extra"}), false},
      {"no trusted comment prefix", file({lines[0], lines[1], "comment: x", lines[3]}), false},
      {"prefix without its space", file({lines[0], lines[1], "trusted comment:" + lines[2].substr(17), lines[3]}),
       false},
      {"unknown algorithm", file({lines[0], encode_base64(*record), lines[2], lines[3]}), false},
      {"short signature record", file({lines[0], lines[1].substr(0, 96), lines[2], lines[3]}), false},
      {"signature record with white space", file({lines[0], lines[1] + " ", lines[2], lines[3]}), false},
      {"global signature not Base64", file({lines[0], lines[1], lines[2], "not base64!"}), false},
      {"empty", "", false},
  };
  // Each variant is checked both as plain text and through its Base64 encoding, and a rejection on
  // the Base64 path must be reported with the Signature kind.
  for (const auto& row : rows) {
    EXPECT_EQ(parse_minisign_signature(row.text).has_value(), row.accepted) << row.what;
    const auto decoded = decode_minisign_signature(encode(row.text));
    EXPECT_EQ(decoded.has_value(), row.accepted) << row.what;
    if (!decoded) {
      EXPECT_EQ(decoded.error().kind, UpdateErrorKind::Signature) << row.what;
    }
  }
}

TEST(Minisign, PublicKeyFileFormat) {
  // The key file has two lines: a comment and the Base64 key record.
  const std::string good = fixture("keys/fixture.pub");
  const std::vector<std::string> lines = lines_of(good);
  ASSERT_EQ(lines.size(), 2u);
  const std::string& comment = lines[0];
  const std::string& key_line = lines[1];
  auto record = decode_base64(key_line);
  ASSERT_TRUE(record);
  (*record)[1] = 'D';  // "ED" is a signature algorithm, never a key's

  struct Row {
    const char* what;
    std::string text;
    bool accepted;
  };
  // CRLF endings and a missing final line ending are accepted, while a key line with no comment
  // line before it is refused. A signature record is valid Base64 but is refused as a key.
  const Row rows[] = {
      {"as made", good, true},
      {"CRLF, no final line ending", comment + "\r\n" + key_line, true},
      {"key line only", file({key_line}), false},
      {"wrong algorithm", file({comment, encode_base64(*record)}), false},
      {"signature-sized record", file({comment, lines_of(fixture("sigs/app.AppImage.minisig"))[1]}), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(decode_minisign_public_key(encode(row.text)).has_value(), row.accepted) << row.what;
  }
}

TEST(Minisign, Base64IsStandardAndStrict) {
  // The fixture's Base64 came from coreutils' base64, so our encoder must give the same text.
  EXPECT_EQ(encode(fixture("keys/fixture.pub")), pubkey_b64("fixture"));
  EXPECT_EQ(encode(""), "");
  const auto decoded = decode_base64("aGk=");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes_of("hi"));
  // The inputs are refused for, in turn: missing padding, a trailing newline, a leading space,
  // nonzero leftover bits ("l" leaves bits 01 where "k" leaves 00), doubled padding, a character
  // outside the standard alphabet, and padding in the middle.
  for (const char* bad : {"aGk", "aGk=\n", " aGk=", "aGl=", "aGk==", "aG-k", "aGk=aGk="}) {
    const auto result = decode_base64(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().kind, UpdateErrorKind::Signature);
  }
  // The configured Base64 key must carry no trailing newline.
  EXPECT_FALSE(decode_minisign_public_key(pubkey_b64("fixture") + "\n"));
}

}  // namespace
}  // namespace ivra
