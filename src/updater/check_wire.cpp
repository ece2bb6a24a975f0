// Netstrings (cr.yp.to/proto/netstrings.txt): "<decimal length>:<bytes>,". Each message is a
// fixed sequence of them after a tag naming the message and its version; an optional value is a
// flag followed by the value when present.
#include "updater/check_wire.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

namespace ivra {
namespace {

// A field added to one of these structures must be carried to the helper and back too: these
// sizes fail the build until the codec below has been looked at.
static_assert(sizeof(HttpLimits) == 32, "carry the new HttpLimits field in encode_limits/decode_limits");
static_assert(sizeof(UpdaterConfig) == 64, "carry the new UpdaterConfig field in encode_updater/decode_updater");
static_assert(sizeof(Updater) == 272, "carry the new Updater field in encode_updater/decode_updater");
static_assert(sizeof(AvailableUpdate) == 312, "carry the new AvailableUpdate field in the outcome's codec");

// Each message starts with one of these tags; a message with any other tag fails in expect, so a
// message from a helper of another version is refused as damaged.
constexpr std::string_view UPDATER_TAG = "ivra-updater-1";
constexpr std::string_view OUTCOME_TAG = "ivra-fetch-outcome-1";
// The second field of an outcome names which of the three shapes follows.
constexpr std::string_view OUTCOME_ERROR = "error";
constexpr std::string_view OUTCOME_NONE = "none";
constexpr std::string_view OUTCOME_UPDATE = "update";

// Appends fields in call order; the matching decode must read the same fields in the same order,
// since nothing in the output names them.
class Writer {
 public:
  // A field is its byte count in decimal, a colon, the bytes and a comma: "abc" becomes "3:abc,"
  // and an empty value "0:,".
  void text(std::string_view value) {
    out_ += std::to_string(value.size());
    out_ += ':';
    out_ += value;
    out_ += ',';
  }
  // Numbers travel as decimal text, so 42 is written "2:42,".
  void number(std::uint64_t value) { text(std::to_string(value)); }
  void flag(bool value) { text(value ? "1" : "0"); }
  // An absent value writes only "1:0,"; a present one writes "1:1," followed by the value.
  void optional_text(const std::optional<std::string>& value) {
    flag(value.has_value());
    if (value) text(*value);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads until the first fault and then only gives empty values; the caller asks `ok` at the end,
// so a message is taken whole or not at all.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // Worked case: for "3:abc,rest" the colon is at 1 and the length is 3; 3 is below 10-1-1 and
  // byte 5 is the comma, so "abc" is returned and the six bytes "3:abc," are dropped, leaving
  // "rest".
  std::string text() {
    if (!ok_) return {};
    const auto colon = in_.find(':');
    std::size_t length = 0;
    const char* end = in_.data() + (colon == std::string_view::npos ? 0 : colon);
    const auto parsed = std::from_chars(in_.data(), end, length);
    // The length check keeps index colon+1+length inside the input before it is read, so a length
    // that reaches past the end fails rather than reading beyond it; an empty length before the
    // colon and any non-digit also fail.
    if (colon == std::string_view::npos || colon == 0 || parsed.ec != std::errc() || parsed.ptr != end ||
        length >= in_.size() - colon - 1 || in_[colon + 1 + length] != ',') {
      return fail();
    }
    std::string value(in_.substr(colon + 1, length));
    in_.remove_prefix(colon + 2 + length);
    return value;
  }
  std::uint64_t number() {
    const std::string digits = text();
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Empty text, a non-digit, or a value too large for 64 bits fails.
    if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) fail();
    return value;
  }
  bool flag() {
    const std::string value = text();
    // Only "0" and "1" are accepted; anything else fails and reads as false.
    if (value != "0" && value != "1") fail();
    return value == "1";
  }
  std::optional<std::string> optional_text() {
    if (!flag()) return std::nullopt;
    return text();
  }
  // A value above the bound's numeric value fails, and on any fault the bound itself is returned;
  // with BundleKind::Unknown as the bound, values 0 to 5 are accepted.
  template <class Enum>
  Enum enumerator(Enum last) {
    const auto value = number();
    if (value > static_cast<std::uint64_t>(last)) fail();
    return ok_ ? static_cast<Enum>(value) : last;
  }
  void expect(std::string_view tag) {
    if (text() != tag) fail();
  }
  std::string fail() {
    ok_ = false;
    return {};
  }
  bool ok() const { return ok_; }
  // Besides there being no fault, the whole input must have been used, so trailing bytes after the
  // last field also make a message damaged.
  bool finished_cleanly() const { return ok_ && in_.empty(); }

 private:
  std::string_view in_;
  bool ok_ = true;
};

// Durations go as raw counts: the timeouts in seconds and the rate window in milliseconds, as
// decode_limits reads them back.
void encode_limits(Writer& out, const HttpLimits& limits) {
  out.number(static_cast<std::uint64_t>(limits.connect_timeout.count()));
  out.number(static_cast<std::uint64_t>(limits.stall_timeout.count()));
  out.number(limits.min_rate);
  out.number(static_cast<std::uint64_t>(limits.rate_window.count()));
}

HttpLimits decode_limits(Reader& in) {
  HttpLimits limits;
  limits.connect_timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(in.number()));
  limits.stall_timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(in.number()));
  limits.min_rate = in.number();
  limits.rate_window = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(in.number()));
  return limits;
}

// Field order here is the wire format and must match decode_update line for line; bundle goes as
// its numeric value.
void encode_update(Writer& out, const AvailableUpdate& update) {
  out.text(update.version);
  out.text(update.current_version);
  out.optional_text(update.date);
  out.optional_text(update.notes);
  out.text(update.download_url);
  out.text(update.signature);
  out.text(update.pubkey);
  out.flag(update.require_signed_version);
  out.flag(update.allow_insecure_transport);
  out.flag(update.accept_invalid_certs);
  out.flag(update.accept_invalid_hostnames);
  out.number(static_cast<std::uint64_t>(update.bundle));
  out.text(update.executable_path);
  encode_limits(out, update.limits);
}

AvailableUpdate decode_update(Reader& in) {
  AvailableUpdate update;
  update.version = in.text();
  update.current_version = in.text();
  update.date = in.optional_text();
  update.notes = in.optional_text();
  update.download_url = in.text();
  update.signature = in.text();
  update.pubkey = in.text();
  update.require_signed_version = in.flag();
  update.allow_insecure_transport = in.flag();
  update.accept_invalid_certs = in.flag();
  update.accept_invalid_hostnames = in.flag();
  // A bundle number above Unknown's fails the whole message.
  update.bundle = in.enumerator(BundleKind::Unknown);
  update.executable_path = in.text();
  update.limits = decode_limits(in);
  return update;
}

}  // namespace

std::string encode_updater(const Updater& updater) {
  Writer out;
  out.text(UPDATER_TAG);
  const UpdaterConfig& config = updater.config;
  out.number(config.endpoints.size());
  for (const auto& endpoint : config.endpoints) out.text(endpoint);
  out.text(config.pubkey);
  out.flag(config.require_signed_version);
  out.flag(config.allow_downgrades);
  out.flag(config.dangerous_insecure_transport_protocol);
  out.flag(config.dangerous_accept_invalid_certs);
  out.flag(config.dangerous_accept_invalid_hostnames);
  out.text(updater.current_version.to_string());
  out.text(updater.target);
  out.text(updater.arch);
  out.number(static_cast<std::uint64_t>(updater.bundle));
  out.text(updater.executable_path);
  encode_limits(out, updater.limits);
  return out.take();
}

std::expected<Updater, std::string> decode_updater(std::string_view message) {
  Reader in(message);
  in.expect(UPDATER_TAG);
  Updater updater;
  UpdaterConfig& config = updater.config;
  const auto endpoints = in.number();
  // Every endpoint takes at least three bytes ("0:,"), which bounds the count by the message.
  if (endpoints > message.size() / 3) in.fail();
  // The loop stops at the first fault, so a bad endpoint does not run on through the rest of the
  // count.
  for (std::uint64_t i = 0; i < endpoints && in.ok(); ++i) config.endpoints.push_back(in.text());
  config.pubkey = in.text();
  config.require_signed_version = in.flag();
  config.allow_downgrades = in.flag();
  config.dangerous_insecure_transport_protocol = in.flag();
  config.dangerous_accept_invalid_certs = in.flag();
  config.dangerous_accept_invalid_hostnames = in.flag();
  const std::string version = in.text();
  updater.target = in.text();
  updater.arch = in.text();
  updater.bundle = in.enumerator(BundleKind::Unknown);
  updater.executable_path = in.text();
  updater.limits = decode_limits(in);
  if (!in.finished_cleanly()) return std::unexpected("the updater's description is damaged");
  // The version is parsed only once the framing is known to be whole, so damage is reported as
  // damage and not as a bad version.
  auto parsed = Semver::parse(version);
  if (!parsed) return std::unexpected("the updater's version is not a semantic version: " + parsed.error());
  updater.current_version = std::move(*parsed);
  return updater;
}

// An outcome is the tag, then "error" with the kind's number and the message, "update" with the
// update's fields, or "none" alone.
std::string encode_fetch_outcome(const FetchOutcome& outcome) {
  Writer out;
  out.text(OUTCOME_TAG);
  if (!outcome) {
    out.text(OUTCOME_ERROR);
    out.number(static_cast<std::uint64_t>(outcome.error().kind));
    out.text(outcome.error().message);
  } else if (const auto* update = std::get_if<AvailableUpdate>(&*outcome)) {
    out.text(OUTCOME_UPDATE);
    encode_update(out, *update);
  } else {
    out.text(OUTCOME_NONE);
  }
  return out.take();
}

std::expected<FetchOutcome, std::string> decode_fetch_outcome(std::string_view message) {
  Reader in(message);
  in.expect(OUTCOME_TAG);
  const std::string what = in.text();
  // Stays NoUpdate for "none"; an unknown word fails below.
  FetchOutcome outcome = NoUpdate{};
  if (what == OUTCOME_ERROR) {
    UpdateError error;
    // A kind number above Other's fails.
    error.kind = in.enumerator(UpdateErrorKind::Other);
    error.message = in.text();
    outcome = std::unexpected(std::move(error));
  } else if (what == OUTCOME_UPDATE) {
    outcome = decode_update(in);
  } else if (what != OUTCOME_NONE) {
    in.fail();
  }
  if (!in.finished_cleanly()) return std::unexpected("the update check's answer is damaged");
  return outcome;
}

}  // namespace ivra
