/*
 * Round-trip tests for the wire format that carries an Updater to the helper and the fetch outcome
 * back: encoding then decoding must give back every field, and a cut or altered message must be
 * refused. full_updater and full_update fill every field with awkward values, such as commas,
 * colons, a NUL, non-UTF-8 bytes and an empty endpoint, so a framing or escaping slip shows up as
 * a mismatch. The damaged cases pin the framing: a versioned tag first, then each field as its
 * length, a colon, its bytes and a comma.
 */
#include "updater/check_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace ivra {
namespace {

Updater full_updater() {
  Updater updater;
  // The empty middle endpoint must survive as its own entry, neither dropped nor merged with its
  // neighbours.
  updater.config.endpoints = {"https://a.example/latest.json", "", "https://b.example/{{target}}/{{arch}}"};
  // The comma and colon are the framing's own characters, so this value checks that lengths, not
  // delimiters, bound each field.
  updater.config.pubkey = "RWQ pubkey, with a comma: and a colon";
  updater.config.require_signed_version = true;
  updater.config.allow_downgrades = true;
  updater.config.dangerous_insecure_transport_protocol = true;
  updater.config.dangerous_accept_invalid_certs = true;
  updater.config.dangerous_accept_invalid_hostnames = true;
  updater.current_version = *Semver::parse("1.2.3-rc.1+build.7");
  updater.bundle = BundleKind::Rpm;
  // The explicit length of 16 keeps the NUL and the "odd" after it: 5 + 2 + 5 + 1 + 3 bytes.
  // Without it the string would stop at the NUL.
  updater.executable_path = std::string("/opt/\xff\xfe app/\0odd", 16);  // not UTF-8, with a NUL
  updater.limits = HttpLimits{std::chrono::seconds(7), std::chrono::seconds(123), 4096, std::chrono::milliseconds(2500)};
  return updater;
}

AvailableUpdate full_update(bool with_optionals) {
  AvailableUpdate update;
  update.version = "2.0.0";
  update.current_version = "1.2.3";
  // With with_optionals false, date and notes stay unset, so both the present and the absent form
  // of each optional cross the wire.
  if (with_optionals) {
    update.date = "2026-01-01T00:00:00Z";
    update.notes = std::string("line one\nline two, 12:34,\x01", 24);
  }
  update.download_url = "https://download.example/app.AppImage";
  update.signature = "untrusted comment: x\nRW...";
  update.pubkey = "RWQ...";
  update.require_signed_version = true;
  update.allow_insecure_transport = with_optionals;
  // accept_invalid_certs takes the opposite value of the two flags around it, so a decoder that
  // swapped flags would not compare equal.
  update.accept_invalid_certs = !with_optionals;
  update.accept_invalid_hostnames = with_optionals;
  update.bundle = BundleKind::AppImage;
  update.executable_path = "/home/u/app.AppImage";
  update.limits = HttpLimits{std::chrono::seconds(1), std::chrono::seconds(2), 10, std::chrono::milliseconds(30)};
  return update;
}

// std::tie builds a tuple of references, so one EXPECT_EQ compares all seventeen fields and prints
// both tuples on a mismatch.
auto fields(const AvailableUpdate& u) {
  return std::tie(u.version, u.current_version, u.date, u.notes, u.download_url, u.signature, u.pubkey,
                  u.require_signed_version, u.allow_insecure_transport, u.accept_invalid_certs,
                  u.accept_invalid_hostnames, u.bundle, u.executable_path, u.limits.connect_timeout,
                  u.limits.stall_timeout, u.limits.min_rate, u.limits.rate_window);
}

TEST(CheckWire, UpdaterCrossesWhole) {
  const Updater sent = full_updater();
  const auto got = decode_updater(encode_updater(sent));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->config.endpoints, sent.config.endpoints);
  EXPECT_EQ(got->config.pubkey, sent.config.pubkey);
  EXPECT_EQ(std::tie(got->config.require_signed_version, got->config.allow_downgrades,
                     got->config.dangerous_insecure_transport_protocol, got->config.dangerous_accept_invalid_certs,
                     got->config.dangerous_accept_invalid_hostnames),
            std::make_tuple(true, true, true, true, true));
  EXPECT_EQ(got->current_version, sent.current_version);
  EXPECT_EQ(std::tie(got->target, got->arch, got->bundle, got->executable_path),
            std::tie(sent.target, sent.arch, sent.bundle, sent.executable_path));
  EXPECT_EQ(got->limits.connect_timeout, sent.limits.connect_timeout);
  EXPECT_EQ(got->limits.stall_timeout, sent.limits.stall_timeout);
  EXPECT_EQ(got->limits.min_rate, sent.limits.min_rate);
  EXPECT_EQ(got->limits.rate_window, sent.limits.rate_window);
}

TEST(CheckWire, EveryOutcomeCrossesWhole) {
  for (const bool with_optionals : {true, false}) {
    const auto got = decode_fetch_outcome(encode_fetch_outcome(full_update(with_optionals)));
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->has_value());
    // The outer expected is the decode result and the inner one is the fetch outcome; &**got
    // reaches the variant inside both.
    const auto* update = std::get_if<AvailableUpdate>(&**got);
    ASSERT_NE(update, nullptr);
    const AvailableUpdate expected = full_update(with_optionals);
    EXPECT_EQ(fields(*update), fields(expected));
  }

  const auto none = decode_fetch_outcome(encode_fetch_outcome(NoUpdate{}));
  ASSERT_TRUE(none && none->has_value());
  EXPECT_TRUE(std::holds_alternative<NoUpdate>(**none));

  for (const auto kind : {UpdateErrorKind::EmptyEndpoints, UpdateErrorKind::Http, UpdateErrorKind::Other}) {
    // The message holds a comma and a colon, so error text must also be bounded by its length.
    const auto error = decode_fetch_outcome(encode_fetch_outcome(std::unexpected(UpdateError{kind, "why, and: how"})));
    ASSERT_TRUE(error);
    ASSERT_FALSE(error->has_value());
    EXPECT_EQ(error->error().kind, kind);
    EXPECT_EQ(error->error().message, "why, and: how");
  }
}

// An answer cut short (a helper killed while writing) or tampered with is refused whole.
TEST(CheckWire, DamagedMessagesAreRefused) {
  const std::string answer = encode_fetch_outcome(full_update(true));
  // Every proper prefix, from empty to one byte short, must fail. A decoder that reads past the
  // end, or accepts a field without its terminator, fails at that cut.
  for (std::size_t cut = 0; cut < answer.size(); ++cut) {
    EXPECT_FALSE(decode_fetch_outcome(answer.substr(0, cut))) << "cut at " << cut;
  }
  const std::string request = encode_updater(full_updater());
  for (std::size_t cut = 0; cut < request.size(); ++cut) {
    EXPECT_FALSE(decode_updater(request.substr(0, cut))) << "cut at " << cut;
  }

  // 20 is the byte count of "ivra-fetch-outcome-1". The damaged cases each break one part of what
  // follows this tag.
  const std::string tag = "20:ivra-fetch-outcome-1,";
  const std::string damaged[] = {
      answer + "0:,",                                      // trailing field
      "20:ivra-fetch-outcome-2,4:none,",                   // another version
      tag + "5:maybe,",                                    // unknown outcome
      tag + "5:error,2:13,1:x,",                           // error kind past the last
      tag + "5:error,2:-1,1:x,",                           // not a number
      tag + "4:none;",                                     // wrong terminator
      tag + "99999999999999999999999:none,",               // length beyond any size
      tag + "18446744073709551615:none,",                  // length that would wrap
      tag + ":none,",                                      // no length
  };
  for (const auto& message : damaged) EXPECT_FALSE(decode_fetch_outcome(message)) << message;

  Updater odd = full_updater();
  // encode_updater writes this value, but decode_updater must refuse the request as a whole.
  odd.bundle = static_cast<BundleKind>(17);
  EXPECT_FALSE(decode_updater(encode_updater(odd)));
}

}  // namespace
}  // namespace ivra
