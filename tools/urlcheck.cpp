// urlcheck: shows how the shell reads addresses, for comparing its URL parser and classification
// with a browser's or a script's.
//
// Reads one JSON object per line on standard input, {"input": "<address>", "base": "<address>" | null}
// ("base" may be left out), and writes one JSON object per line with the URL API's components, the
// shell's classification and the host tag. An address that does not parse is an answer
// ("failure": true, every component null); a line that is not such an object ends the program
// with a message on standard error and exit status 2.
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "policy/url_class.hpp"
#include "url/url.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr int EXIT_BAD_INPUT = 2;

struct Request {
  std::string input;
  std::optional<std::string> base;
};

std::optional<Request> read_request(const std::string& line) {
  const Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  const auto input = value.find("input");
  if (input == value.end() || !input->is_string()) return std::nullopt;
  Request request{input->get<std::string>(), std::nullopt};
  if (const auto base = value.find("base"); base != value.end() && !base->is_null()) {
    if (!base->is_string()) return std::nullopt;
    request.base = base->get<std::string>();
  }
  return request;
}

std::string describe(const ivra::UrlClass& result) {
  switch (result.kind) {
    case ivra::UrlClass::InView: return "InView";
    case ivra::UrlClass::External: return "External";
    case ivra::UrlClass::Blocked: return "Blocked:" + std::string(result.reason);
  }
  return "Blocked:scheme";
}

// The URL constructor's rule: a base that does not parse makes the whole address fail.
std::expected<ivra::Url, ivra::UrlError> parse(const Request& request) {
  if (!request.base) return ivra::Url::parse(request.input);
  const auto base = ivra::Url::parse(*request.base);
  if (!base) return base;
  return ivra::Url::parse(request.input, *base);
}

Json answer(const Request& request) {
  Json out;
  out["input"] = request.input;
  out["base"] = request.base ? Json(*request.base) : Json(nullptr);
  const auto url = parse(request);
  out["failure"] = !url.has_value();
  const auto put = [&](const char* key, auto getter) { out[key] = url ? Json(getter(*url)) : Json(nullptr); };
  put("href", [](const ivra::Url& u) { return u.href(); });
  put("protocol", [](const ivra::Url& u) { return u.protocol(); });
  put("username", [](const ivra::Url& u) { return u.username(); });
  put("password", [](const ivra::Url& u) { return u.password(); });
  put("host", [](const ivra::Url& u) { return u.host(); });
  put("hostname", [](const ivra::Url& u) { return u.hostname(); });
  put("port", [](const ivra::Url& u) { return u.port(); });
  put("pathname", [](const ivra::Url& u) { return u.pathname(); });
  put("search", [](const ivra::Url& u) { return u.search(); });
  put("hash", [](const ivra::Url& u) { return u.hash(); });
  put("origin", [](const ivra::Url& u) { return u.origin(); });
  put("class", [](const ivra::Url& u) { return describe(ivra::classify_url(u)); });
  put("host_tag", [](const ivra::Url& u) { return ivra::host_tag(u); });
  return out;
}

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

int main() {
  std::string line;
  for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
    if (is_blank(line)) continue;
    const std::optional<Request> request = read_request(line);
    if (!request) {
      std::cerr << "urlcheck: line " << number
                << ": expected a JSON object {\"input\": string, \"base\": string or null}\n";
      return EXIT_BAD_INPUT;
    }
    // Each answer is flushed so that a script can feed one line and read its answer back.
    std::cout << answer(*request).dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
  }
  return 0;
}
