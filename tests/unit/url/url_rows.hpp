#pragma once
// Reading one row of a URL table ({"input", "base"}, as the WHATWG conformance data and the engine
// table write them) with the parser.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "url/url.hpp"

namespace ivra::test {

inline std::expected<Url, UrlError> parse_row(const nlohmann::json& row) {
  const std::string input = row["input"].get<std::string>();
  if (row["base"].is_null()) return Url::parse(input);
  const auto base = Url::parse(row["base"].get<std::string>());
  if (!base) return std::unexpected(UrlError{"base fails: " + base.error().message});
  return Url::parse(input, *base);
}

}  // namespace ivra::test
