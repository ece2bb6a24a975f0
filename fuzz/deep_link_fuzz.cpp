// The deep-link router on arbitrary links. Whatever it accepts must be a page of the service below
// the home path, with no user name, password or port, and an address the engine will read exactly
// as we judged it (its serialization parses back to the same URL).
#include "fuzz_support.hpp"
#include "instance/router.hpp"
#include "base/service.hpp"

namespace {

using ivra::Url;
using ivra::fuzz::require;

// The main window's address in the shipped configuration.
constexpr std::string_view HOME_PATH = "/business/app/";
const Url HOME = *Url::parse("https://" + std::string(ivra::SERVICE_DOMAIN) + std::string(HOME_PATH));

void check_link(const Url& link) {
  const auto target = ivra::resolve_deep_link(link, HOME);
  if (!target) return;
  const std::string href = target->href();
  require(target->origin() == "https://" + std::string(ivra::SERVICE_DOMAIN), "the target is the service's origin",
          href);
  require(target->pathname().starts_with(HOME_PATH), "the target lies below the home path", href);
  require(target->raw_username().empty() && target->raw_password().empty() && !target->port_number(),
          "the target has a plain authority", href);

  const auto again = Url::parse(href);
  require(again && *again == *target, "the engine reads the target as judged", href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = ivra::fuzz::as_text(data, size);
  // Most random texts are not links of our scheme at all; the second form reaches the path rules.
  if (const auto link = Url::parse(input)) check_link(*link);
  if (const auto link = Url::parse("ivra-qor://app/" + std::string(input))) check_link(*link);
  return 0;
}
