// The updater's HTTPS client over the libcurl easy interface.
//
// libcurl's defaults differ from what the updater needs in several places, each handled here:
// it does not read SSL_CERT_FILE / SSL_CERT_DIR, it does not follow redirects, it fails a whole
// transfer over a malformed Content-Length, and it hands error bodies to the write callback.
#include "updater/http.hpp"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "service.hpp"

namespace ivra {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlFreeDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFreeDeleter>;

UpdateError http_error(std::string message) { return {UpdateErrorKind::Http, std::move(message)}; }

// curl_global_init is not thread-safe and two checks may start at once on different workers.
bool curl_ready() {
  static std::once_flag once;
  static CURLcode status = CURLE_OK;
  std::call_once(once, [] { status = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return status == CURLE_OK;
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The scheme as libcurl itself will see it, so the protocol allowance cannot disagree with the
// transfer that follows.
std::expected<std::string, UpdateError> url_scheme(const std::string& url) {
  CurlUrl parsed(curl_url());
  if (!parsed) return std::unexpected(http_error("out of memory"));
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(http_error("not a usable URL: " + url));
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return std::unexpected(http_error("URL without a scheme: " + url));
  }
  return std::string(CurlText(scheme).get());
}

std::string_view ascii_trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// HTTP/1.1 allows an empty reason phrase; the download failure message still wants words.
std::string_view standard_reason_phrase(long status) {
  static constexpr std::array<std::pair<long, std::string_view>, 24> PHRASES{{
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  }};
  for (const auto& [code, phrase] : PHRASES) {
    if (code == status) return phrase;
  }
  return {};
}

// "HTTP/1.1 404 Not Found" → 404 and "Not Found". Returns false for anything else.
bool parse_status_line(std::string_view line, long& status, std::string& reason) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return false;
  const std::string_view code = line.substr(space + 1, 3);
  long value = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (ec != std::errc() || end != code.data() + code.size()) return false;
  status = value;
  reason = std::string(ascii_trim(line.substr(space + 4)));
  return true;
}

// One transfer's view of the response while libcurl reads it. The head callback must see the
// final response exactly once, before its first body byte; informational answers and redirects
// that libcurl follows are not final.
class Transfer {
 public:
  Transfer(const HeadCallback& on_head, const BodyCallback& on_body) : on_head_(on_head), on_body_(on_body) {}

  static size_t header_callback(char* data, size_t size, size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    return transfer.guarded([&] { return transfer.on_header_line(line); }, line.size());
  }

  static size_t write_callback(char* data, size_t size, size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::string_view piece(data, size * count);
    return transfer.guarded([&] { return transfer.on_body_piece(piece); }, piece.size());
  }

  // After the transfer ended without error: a response without body has not met its head yet.
  bool finish() { return delivered_ || deliver(); }

  const HttpResponseHead& head() const { return head_; }
  bool stopped_by_caller() const { return stopped_; }
  std::uint64_t body_bytes() const { return body_bytes_; }
  void rethrow_if_failed() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Nothing may unwind through libcurl: an exception ends the transfer and is rethrown later.
  template <typename Step>
  size_t guarded(Step step, size_t length) {
    try {
      return step() ? length : 0;
    } catch (...) {
      failure_ = std::current_exception();
      return 0;
    }
  }

  bool on_header_line(std::string_view raw) {
    if (delivered_) return true;  // trailers after a chunked body
    const std::string_view line = ascii_trim(raw);
    if (raw.starts_with("HTTP/")) {
      start_block(line);
      return true;
    }
    if (!in_block_) return true;
    if (line.empty()) return end_block();
    read_field(line);
    return true;
  }

  bool on_body_piece(std::string_view piece) {
    if (!delivered_ && !deliver()) return false;
    body_bytes_ += piece.size();
    if (on_body_ && !on_body_(piece)) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  void start_block(std::string_view status_line) {
    head_ = HttpResponseHead{};
    in_block_ = true;
    has_location_ = false;
    length_conflict_ = false;
    std::string reason;
    if (parse_status_line(status_line, head_.status, reason)) head_.reason = std::move(reason);
  }

  void read_field(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = ascii_trim(line.substr(colon + 1));
    if (iequals(name, "Location")) has_location_ = true;
    if (iequals(name, "Content-Length")) read_content_length(value);
  }

  // Two Content-Length fields that disagree announce nothing trustworthy.
  void read_content_length(std::string_view value) {
    if (length_conflict_) return;
    const auto parsed = parse_content_length(value);
    if (!parsed || (head_.content_length && *head_.content_length != *parsed)) {
      head_.content_length.reset();
      length_conflict_ = true;
      return;
    }
    head_.content_length = parsed;
  }

  // A 3xx with a Location is one libcurl will follow, unless following fails; its head is only
  // final if a body byte or the end of the transfer shows that nothing followed it.
  bool end_block() {
    in_block_ = false;
    const bool informational = head_.status < 200;
    const bool maybe_followed = head_.status >= 300 && head_.status < 400 && has_location_;
    if (informational || maybe_followed) return true;
    return deliver();
  }

  bool deliver() {
    delivered_ = true;
    if (head_.reason.empty()) head_.reason = std::string(standard_reason_phrase(head_.status));
    if (on_head_ && !on_head_(head_)) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  const HeadCallback& on_head_;
  const BodyCallback& on_body_;
  HttpResponseHead head_;
  bool in_block_ = false;
  bool has_location_ = false;
  bool length_conflict_ = false;
  bool delivered_ = false;
  bool stopped_ = false;
  std::uint64_t body_bytes_ = 0;
  std::exception_ptr failure_;
};

template <typename Value>
bool set_option(CURL* handle, CURLoption option, Value value) {
  return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

// Trusted roots: libcurl ignores the OpenSSL variables, so they are applied by hand, for the
// server and for an HTTPS proxy alike. Unset ones keep the distribution's bundle and directory.
bool set_trusted_roots(CURL* handle) {
  bool ok = true;
  if (const auto file = env_value("SSL_CERT_FILE")) {
    ok = ok && set_option(handle, CURLOPT_CAINFO, file->c_str()) && set_option(handle, CURLOPT_PROXY_CAINFO, file->c_str());
  }
  if (const auto dir = env_value("SSL_CERT_DIR")) {
    ok = ok && set_option(handle, CURLOPT_CAPATH, dir->c_str()) && set_option(handle, CURLOPT_PROXY_CAPATH, dir->c_str());
  }
  return ok;
}

// libcurl reads every proxy variable except the upper-case HTTP_PROXY, which it skips because a
// CGI program receives a client's "Proxy:" request header under that name. A desktop program has
// no such exposure and users expect the variable to work, so it is honoured here with the
// precedence libcurl gives the lower-case one (NO_PROXY still applies to it).
bool set_upper_case_http_proxy(CURL* handle, std::string_view scheme) {
  if (scheme != "http" || env_value("http_proxy")) return true;
  const auto proxy = env_value("HTTP_PROXY");
  return !proxy || set_option(handle, CURLOPT_PROXY, proxy->c_str());
}

struct RequestStorage {
  CurlSlist headers;
  std::array<char, CURL_ERROR_SIZE> error_text{};
};

bool set_headers(CURL* handle, const HttpRequest& request, RequestStorage& storage) {
  const std::string accept = "Accept: " + request.accept;
  curl_slist* list = curl_slist_append(nullptr, accept.c_str());
  if (list == nullptr) return false;
  storage.headers.reset(list);
  // The body is read to the end of the connection (Content-Length is ignored below), so the
  // server must close it after the response instead of keeping it alive.
  if (curl_slist_append(storage.headers.get(), "Connection: close") == nullptr) return false;
  const std::string user_agent = updater_user_agent();
  return set_option(handle, CURLOPT_USERAGENT, user_agent.c_str()) &&
         set_option(handle, CURLOPT_HTTPHEADER, storage.headers.get());
}

bool set_transport_rules(CURL* handle, const HttpRequest& request, std::string_view scheme) {
  // Plain http is only allowed for an address that was http in the first place (and the caller
  // allowed it); a redirect never leaves https.
  const char* protocols = scheme == "http" ? "http,https" : "https";
  const long connect_seconds = static_cast<long>(request.limits.connect_timeout.count());
  const long stall_seconds = static_cast<long>(request.limits.stall_timeout.count());
  return set_option(handle, CURLOPT_URL, request.url.c_str()) && set_option(handle, CURLOPT_HTTPGET, 1L) &&
         set_option(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
         set_option(handle, CURLOPT_FOLLOWLOCATION, 1L) && set_option(handle, CURLOPT_MAXREDIRS, 10L) &&
         set_option(handle, CURLOPT_PROTOCOLS_STR, protocols) &&
         set_option(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols) &&
         set_option(handle, CURLOPT_SSL_VERIFYPEER, request.accept_invalid_certs ? 0L : 1L) &&
         set_option(handle, CURLOPT_SSL_VERIFYHOST, request.accept_invalid_hostnames ? 0L : 2L) &&
         set_trusted_roots(handle) && set_upper_case_http_proxy(handle, scheme) &&
         set_option(handle, CURLOPT_CONNECTTIMEOUT, connect_seconds) &&
         set_option(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) && set_option(handle, CURLOPT_LOW_SPEED_TIME, stall_seconds) &&
         set_option(handle, CURLOPT_IGNORE_CONTENT_LENGTH, 1L) && set_option(handle, CURLOPT_NOSIGNAL, 1L);
}

bool set_callbacks(CURL* handle, RequestStorage& storage, Transfer& transfer) {
  return set_option(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
         set_option(handle, CURLOPT_ERRORBUFFER, storage.error_text.data()) &&
         set_option(handle, CURLOPT_HEADERFUNCTION, &Transfer::header_callback) &&
         set_option(handle, CURLOPT_HEADERDATA, static_cast<void*>(&transfer)) &&
         set_option(handle, CURLOPT_WRITEFUNCTION, &Transfer::write_callback) &&
         set_option(handle, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
}

UpdateError transfer_error(CURLcode code, const RequestStorage& storage, const std::string& url) {
  const std::string detail = storage.error_text[0] != '\0' ? storage.error_text.data() : curl_easy_strerror(code);
  return http_error("GET " + url + " failed: " + detail);
}

bool has_body(long status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

std::string updater_user_agent() { return "ivra-qor-updater/" + std::string(PACKAGE_VERSION); }

std::expected<HttpResponseHead, UpdateError> http_get(const HttpRequest& request, const HeadCallback& on_head,
                                                      const BodyCallback& on_body) {
  if (!curl_ready()) return std::unexpected(http_error("the HTTP library could not be initialised"));
  const auto scheme = url_scheme(request.url);
  if (!scheme) return std::unexpected(scheme.error());
  // The manifest's download address is not checked when the configuration is read, so the
  // insecure-transport rule is kept here, for every request alike.
  if (*scheme == "http" && !request.allow_insecure_transport) {
    return std::unexpected(http_error("plain http needs `dangerousInsecureTransportProtocol`: " + request.url));
  }
  // Declared before the handle so that they outlive it.
  RequestStorage storage;
  Transfer transfer(on_head, on_body);
  CurlEasy handle(curl_easy_init());
  if (!handle) return std::unexpected(http_error("the HTTP library could not create a transfer"));
  if (!set_headers(handle.get(), request, storage) || !set_transport_rules(handle.get(), request, *scheme) ||
      !set_callbacks(handle.get(), storage, transfer)) {
    return std::unexpected(http_error("the HTTP library refused the transfer's options"));
  }
  const CURLcode code = curl_easy_perform(handle.get());
  transfer.rethrow_if_failed();
  if (transfer.stopped_by_caller()) return transfer.head();
  if (code != CURLE_OK) return std::unexpected(transfer_error(code, storage, request.url));
  if (!transfer.finish()) return transfer.head();

  // The connection's end is the body's end, so a body cut short would look complete; the
  // announced length is what tells.
  const HttpResponseHead& head = transfer.head();
  if (head.content_length && has_body(head.status) && transfer.body_bytes() != *head.content_length) {
    return std::unexpected(http_error("GET " + request.url + " ended after " + std::to_string(transfer.body_bytes()) +
                                      " of " + std::to_string(*head.content_length) + " announced bytes"));
  }
  return head;
}

}  // namespace ivra
