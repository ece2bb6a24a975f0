// URL parser throughput: addresses per second on a realistic mix, and bytes per second on hostile
// inputs of 1 KB, 100 KB and 1 MB, where a flat bytes/s figure across sizes shows linear time.
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "policy/url_class.hpp"
#include "url/url.hpp"

namespace {

using ivra::Url;

// One corpus entry: the text to parse and, if its test row names one, the already parsed base it
// is resolved against.
struct Address {
  std::string input;
  std::optional<Url> base;
};

// Addresses the shell sees all day: its own pages, deep-link targets, captcha frames, mail links.
const char* const APP_URLS[] = {
    "https://ivra.example/business/app/",
    "https://ivra.example/business/app/inbox/42?tab=files#top",
    "https://www.ivra.example/business/app/settings/profile",
    "https://ivra.example/business/app/documents/2024/%EB%B3%B4%EA%B3%A0%EC%84%9C.pdf",
    "ivra-qor://app/inbox/42?tab=files#top",
    "https://challenges.cloudflare.com/cdn-cgi/challenge-platform/h/b/turnstile/if/ov2/av0/rcv0/0/abcde/normal",
    "https://newassets.hcaptcha.com/captcha/v1/b1c5a3b/static/hcaptcha.html#frame=checkbox&id=0a1b2c3d",
    "https://www.google.com/recaptcha/api2/anchor?ar=1&k=6LeIxAcTAAAAAJcZVRqyHh71UMIEGNQ_MXjiZKhI&co=aHR0cHM6&hl=ko",
    "mailto:support@ivra.example?subject=%EB%AC%B8%EC%9D%98",
    "blob:https://ivra.example/3c7a8f0e-1b2d-4e5f-8a9b-0c1d2e3f4a5b",
    "about:blank",
    "https://download.qor.ivra.example/desktop/latest.json",
    "https://\xED\x95\x9C\xEA\xB5\xAD.example/\xEA\xB2\x80\xEC\x83\x89?q=\xED\x85\x8C\xEC\x8A\xA4\xED\x8A\xB8",
    "http://192.168.0.10:8080/status",
    "https://[2001:db8::1]/",
};

// Builds the mixed corpus from the URL test data under IVRA_TEST_DATA plus APP_URLS; rows that are
// not objects are skipped, and a row without a string base is parsed on its own.
std::vector<Address> load_corpus() {
  std::vector<Address> corpus;
  std::ifstream file(std::string(IVRA_TEST_DATA) + "/wpt-url/urltestdata.json");
  for (const nlohmann::json& row : nlohmann::json::parse(file)) {
    if (!row.is_object()) continue;
    Address address{row["input"].get<std::string>(), std::nullopt};
    if (row["base"].is_string()) {
      auto base = Url::parse(row["base"].get<std::string>());
      // A row whose base itself fails to parse is dropped, so every timed parse with a base has a
      // valid one.
      if (!base) continue;
      address.base = *base;
    }
    corpus.push_back(std::move(address));
  }
  for (const char* url : APP_URLS) corpus.push_back({url, std::nullopt});
  return corpus;
}

void BM_ParseCorpus(benchmark::State& state) {
  // Loaded before the timed loop so file reading and JSON parsing stay out of the measurement.
  const std::vector<Address> corpus = load_corpus();
  std::size_t bytes = 0;
  // Totals are computed once and scaled by iterations: 100 iterations over N addresses report
  // 100·N items and 100 times these bytes.
  for (const Address& address : corpus) bytes += address.input.size();
  for (auto _ : state) {
    for (const Address& address : corpus) {
      auto url = address.base ? Url::parse(address.input, *address.base) : Url::parse(address.input);
      // Failed parses count as work too; DoNotOptimize keeps each result from being discarded.
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["addresses"] = static_cast<double>(corpus.size());
}
BENCHMARK(BM_ParseCorpus);

// What the navigation hook does per request: parse, classify, and tag the host for the log line.
void BM_ParseClassifyAppUrls(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* text : APP_URLS) {
      auto url = Url::parse(text);
      // A text that fails to parse is skipped, yet it is still counted among the items below.
      if (!url) continue;
      benchmark::DoNotOptimize(ivra::classify_url(*url));
      benchmark::DoNotOptimize(ivra::host_tag(*url));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * std::size(APP_URLS)));
}
BENCHMARK(BM_ParseClassifyAppUrls);

// Appends whole units until total_bytes is reached, so the result can overshoot by less than one
// unit: the seven-byte "%2e%2e/" with 1024 gives 147 units, 1029 bytes.
std::string repeat(std::string_view unit, std::size_t total_bytes) {
  std::string out;
  out.reserve(total_bytes + unit.size());
  while (out.size() < total_bytes) out += unit;
  return out;
}

enum class Shape { Slashes, PercentDotDot, AsciiHost, AsciiLabels, IdnLabels, IllFormedQuery, Credentials };

// Size is the length of the repeated part; the scheme, host and slashes around it add a few bytes.
std::string hostile_input(Shape shape, std::size_t size) {
  switch (shape) {
    case Shape::Slashes: return "https://h/" + std::string(size, '/');
    case Shape::PercentDotDot: return "https://h/" + repeat("%2e%2e/", size);
    case Shape::AsciiHost: return "https://" + std::string(size, 'a') + "/";
    case Shape::AsciiLabels: return "https://" + repeat("a.", size) + "/";
    case Shape::IdnLabels: return "https://" + repeat("\xC3\xA9.", size) + "/";
    // Bytes of 0xFF in the query are never valid UTF-8.
    case Shape::IllFormedQuery: return "https://h/?" + std::string(size, '\xFF');
    case Shape::Credentials: return "https://" + repeat("u:p@", size) + "h/";
  }
  return {};
}

void BM_Hostile(benchmark::State& state, Shape shape) {
  // The input is built once per size, so only parsing is timed.
  const std::string input = hostile_input(shape, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto url = Url::parse(input);
    benchmark::DoNotOptimize(url);
  }
  // Bytes count the whole input, prefix included, so equal bytes/s at each size means time linear
  // in length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

constexpr std::int64_t KB = 1024;
// Each shape runs at 1 KiB, 100 KiB and 1 MiB, reported in milliseconds.
#define HOSTILE(name, shape) \
  BENCHMARK_CAPTURE(BM_Hostile, name, shape)->Arg(KB)->Arg(100 * KB)->Arg(1024 * KB)->Unit(benchmark::kMillisecond)
HOSTILE(slashes, Shape::Slashes);
HOSTILE(percent_dot_dot, Shape::PercentDotDot);
HOSTILE(ascii_host, Shape::AsciiHost);
HOSTILE(ascii_labels, Shape::AsciiLabels);
HOSTILE(idn_labels, Shape::IdnLabels);
HOSTILE(ill_formed_query, Shape::IllFormedQuery);
HOSTILE(credentials, Shape::Credentials);

}  // namespace

BENCHMARK_MAIN();
