#pragma once
// A small HTTPS GET client over libsoup 3 with the updater's rules: User-Agent, trusted roots from
// SSL_CERT_FILE else the system's, proxies from the environment else the desktop's settings (Basic
// credentials in the proxy's address answer its challenge), at most 10 redirects and never from
// https to http, HTTP/1.1 only, a connect limit, a stall limit and a floor on the transfer rate but
// no overall limit. It runs on the calling thread, with a main context of its own.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/updater.hpp"

namespace ivra {

// Identity where the bytes themselves matter (a signed package, its length on disk): the server is
// asked not to compress, and the body is taken as sent even when it is labelled with a content
// coding anyway. Otherwise the server may compress and the client decodes.
enum class ContentCoding { Any, Identity };

struct HttpRequest {
  std::string url;
  std::string accept;  // "application/json" or "application/octet-stream"
  ContentCoding coding = ContentCoding::Any;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // Plain http is refused unless the configuration's insecure-transport flag is set.
  bool allow_insecure_transport = false;
  HttpLimits limits;
};

struct HttpResponseHead {
  long status = 0;
  std::string reason;                          // reason phrase, e.g. "Not Found"
  // The length of the body the callbacks receive: only a plain decimal value (optional "+"), and
  // none when a content coding or chunked transfer coding makes the header say nothing about it.
  std::optional<std::uint64_t> content_length;
};

// Called once with the head when the final response's headers are in; returning false stops the
// transfer without reading the body (used for statuses outside 2xx).
using HeadCallback = std::function<bool(const HttpResponseHead&)>;
// Called for every piece of the body; returning false stops the transfer there (used for caps).
using BodyCallback = std::function<bool(std::string_view piece)>;

// Fails with Http on connection, TLS or transfer errors, on limits, and when a proxy refuses the
// request (a proxy's status never reaches the head callback). A transfer a callback
// stopped returns the head: the caller knows why it stopped.
std::expected<HttpResponseHead, UpdateError> http_get(const HttpRequest& request, const HeadCallback& on_head,
                                                      const BodyCallback& on_body);

std::string updater_user_agent();  // "ivra-qor-updater/<package version>"

// A Content-Length value as the updater trusts it: plain decimal digits with an optional leading
// "+", at most 2^64 - 1. Anything else announces no length.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace ivra
