// The URL parser on arbitrary input, alone and against a base of some kind. The serializer and the
// parser must agree: a URL's serialization parses back to the very same record and serializes to
// the same text. The shell judges addresses on our record while the engine loads the serialization,
// so any difference between the two is a way past the navigation policy.
#include <array>

#include "fuzz_support.hpp"
#include "url/url.hpp"

namespace {

using ivra::Url;
using ivra::fuzz::require;

void check_round_trip(const std::expected<Url, ivra::UrlError>& parsed) {
  if (!parsed) return;
  const Url& url = *parsed;
  const std::string href = url.href();
  // Every getter must cope with whatever the parser produced.
  const std::string pieces = url.protocol() + url.username() + url.password() + url.host() + url.hostname() +
                             url.port() + url.pathname() + url.search() + url.hash() + url.origin();
  (void)pieces;

  const auto again = Url::parse(href);
  require(again.has_value(), "a serialization parses", href);
  require(*again == url, "the serialization parses back to the same URL", href + " -> " + again->href());
  require(again->href() == href, "serializing is stable", href + " -> " + again->href());
}

const std::array<Url, 6>& bases() {
  static const std::array<Url, 6> all = [] {
    const char* texts[] = {"https://ivra.example/business/app/?q#f", "file:///C:/dir/file", "ivra-qor://app/a/b",
                           "sc:opaque-path",                         "http://[::1]:8080/",  "web+x:/.//p"};
    std::array<Url, 6> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = *Url::parse(texts[i]);
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = ivra::fuzz::as_text(data, size);
  check_round_trip(Url::parse(input));
  // One base per input keeps the runs fast; inputs of every length meet every base.
  check_round_trip(Url::parse(input, bases()[size % bases().size()]));
  return 0;
}
