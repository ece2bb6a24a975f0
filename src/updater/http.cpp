// The updater's HTTPS client over libsoup 3, the stack the web view itself uses: GIO's proxy
// resolver (the desktop's settings) and glib-networking's TLS with the system's trust store.
//
// Each transfer runs on the calling thread with a main context of its own, so that it never
// touches the UI thread's loop and its limits are timers of its own. libsoup differs from what the
// updater needs in a few places, each handled here: it follows redirects on its own terms (up to
// 20, from https to http too), and it has one time-out for everything instead of a connect limit
// and a stall limit.
#include "updater/http.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/service.hpp"

namespace ivra {
namespace {

constexpr int MAX_REDIRECTS = 10;
constexpr std::size_t READ_SIZE = 64 * 1024;
// libsoup's own parsing rules for HTTP addresses.
constexpr auto URI_FLAGS = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GUriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, GUriUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

UpdateError http_error(std::string message) { return {UpdateErrorKind::Http, std::move(message)}; }

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> first_env_value(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = env_value(name)) return value;
  }
  return std::nullopt;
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

// A proxy variable may name just host:port; GIO wants an address with a scheme.
std::string proxy_address(std::string value) {
  if (value.find("://") == std::string::npos) value.insert(0, "http://");
  return value;
}

// NO_PROXY names hosts with their subdomains; GIO matches a plain name exactly, so each name is
// given in both forms.
std::vector<std::string> ignored_hosts(const std::string& no_proxy) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    const std::size_t comma = std::min(no_proxy.find(',', start), no_proxy.size());
    std::string host = no_proxy.substr(start, comma - start);
    host.erase(0, host.find_first_not_of(" \t"));
    host.erase(host.find_last_not_of(" \t") + 1);
    if (host.starts_with('.')) host.erase(0, 1);
    if (!host.empty()) {
      hosts.push_back(host);
      hosts.push_back("*." + host);
    }
    start = comma + 1;
  }
  return hosts;
}

// The proxy variables, read the way command-line HTTP clients read them, win when one is set;
// otherwise the desktop's resolver decides (GNOME or KDE settings, a PAC file, libproxy). The
// upper-case HTTP_PROXY counts too: a desktop program gets no "Proxy:" request header under that
// name, which is why CGI programs skip it.
GObjectPtr<GProxyResolver> proxy_resolver() {
  const auto https = first_env_value({"https_proxy", "HTTPS_PROXY"});
  const auto http = first_env_value({"http_proxy", "HTTP_PROXY"});
  const auto all = first_env_value({"all_proxy", "ALL_PROXY"});
  if (!https && !http && !all) {
    return GObjectPtr<GProxyResolver>(G_PROXY_RESOLVER(g_object_ref(g_proxy_resolver_get_default())));
  }
  const std::string no_proxy = first_env_value({"no_proxy", "NO_PROXY"}).value_or("");
  if (no_proxy == "*") return GObjectPtr<GProxyResolver>(g_simple_proxy_resolver_new("direct://", nullptr));
  const auto hosts = ignored_hosts(no_proxy);
  std::vector<gchar*> host_list;
  for (const auto& host : hosts) host_list.push_back(const_cast<gchar*>(host.c_str()));
  host_list.push_back(nullptr);
  const std::string fallback = all ? proxy_address(*all) : "direct://";
  GObjectPtr<GProxyResolver> resolver(g_simple_proxy_resolver_new(fallback.c_str(), host_list.data()));
  auto* simple = G_SIMPLE_PROXY_RESOLVER(resolver.get());
  if (https) g_simple_proxy_resolver_set_uri_proxy(simple, "https", proxy_address(*https).c_str());
  if (http) g_simple_proxy_resolver_set_uri_proxy(simple, "http", proxy_address(*http).c_str());
  return resolver;
}

// Trusted roots: a file named by SSL_CERT_FILE (the usual convention of TLS libraries) replaces the
// system's store; without it glib-networking's default database is the system's.
std::expected<GObjectPtr<GTlsDatabase>, UpdateError> trusted_roots() {
  const auto file = env_value("SSL_CERT_FILE");
  if (!file) return GObjectPtr<GTlsDatabase>();
  GError* raw_error = nullptr;
  GTlsDatabase* database = g_tls_file_database_new(file->c_str(), &raw_error);
  if (database == nullptr) {
    const ErrorPtr error(raw_error);
    return std::unexpected(http_error("cannot read the trusted roots in " + *file + ": " + error->message));
  }
  return GObjectPtr<GTlsDatabase>(database);
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One GET with its redirects, driven on a main context of its own. Every asynchronous step ends in
// exactly one of: the next step, or finish(); the loop runs until finish().
class Transfer {
 public:
  Transfer(const HttpRequest& request, const HeadCallback& on_head, const BodyCallback& on_body)
      : request_(request), on_head_(on_head), on_body_(on_body), buffer_(READ_SIZE) {}

  std::expected<HttpResponseHead, UpdateError> run(UriPtr uri, GObjectPtr<GTlsDatabase> roots) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    cancellable_ = g_cancellable_new();
    auto resolver = proxy_resolver();
    session_ = soup_session_new_with_options("user-agent", updater_user_agent().c_str(), "proxy-resolver",
                                             resolver.get(), nullptr);
    roots_ = std::move(roots);
    if (roots_) soup_session_set_tls_database(session_, roots_.get());
    https_origin_ = is_https(uri.get());
    send(std::move(uri));
    g_main_loop_run(loop_);
    close();
    if (exception_) std::rethrow_exception(exception_);
    if (failure_) return std::unexpected(*failure_);
    return head_;
  }

 private:
  static bool is_https(GUri* uri) { return g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") == 0; }

  void send(UriPtr uri) {
    uri_ = std::move(uri);
    drop_message();
    message_.reset(soup_message_new_from_uri("GET", uri_.get()));
    soup_message_add_flags(message_.get(), SOUP_MESSAGE_NO_REDIRECT);
    soup_message_headers_replace(soup_message_get_request_headers(message_.get()), "Accept",
                                 request_.accept.c_str());
    g_signal_connect(message_.get(), "accept-certificate", G_CALLBACK(&Transfer::on_accept_certificate), this);
    g_signal_connect(message_.get(), "network-event", G_CALLBACK(&Transfer::on_network_event), this);
    g_signal_connect(message_.get(), "got-headers", G_CALLBACK(&Transfer::on_got_headers), this);
    arm_timer(request_.limits.connect_timeout, "no connection within");
    soup_session_send_async(session_, message_.get(), G_PRIORITY_DEFAULT, cancellable_, &Transfer::on_sent, this);
  }

  // Certificate and host-name checks are switched off one by one, as the configuration says.
  static gboolean on_accept_certificate(SoupMessage*, GTlsCertificate*, GTlsCertificateFlags errors,
                                        gpointer self) {
    const auto& request = static_cast<Transfer*>(self)->request_;
    unsigned remaining = errors;
    if (request.accept_invalid_certs) remaining &= G_TLS_CERTIFICATE_BAD_IDENTITY;
    if (request.accept_invalid_hostnames) remaining &= ~static_cast<unsigned>(G_TLS_CERTIFICATE_BAD_IDENTITY);
    return remaining == 0;
  }

  // glib-networking resumes TLS sessions across connections of the process and then skips the
  // certificate check, so a session that began under other trusted roots or other switches would
  // pass. The peer is checked here once more against this transfer's own rules.
  void check_resumed_peer(GTlsConnection* connection) {
    GTlsCertificate* peer = g_tls_connection_get_peer_certificate(connection);
    GTlsDatabase* database = roots_ ? roots_.get() : g_tls_connection_get_database(connection);
    if (peer == nullptr || database == nullptr) {
      return abort_pending(http_error("GET " + request_.url + " failed: no certificate to check"));
    }
    const int port = g_uri_get_port(uri_.get());  // only the host name counts for the identity
    GObjectPtr<GSocketConnectable> identity(
        g_network_address_new(g_uri_get_host(uri_.get()), static_cast<guint16>(port > 0 ? port : 443)));
    const auto errors = g_tls_database_verify_chain(database, peer, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                                    identity.get(), nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr,
                                                    nullptr);
    if (!on_accept_certificate(nullptr, peer, errors, this)) {
      abort_pending(http_error("GET " + request_.url + " failed: the server's certificate is not trusted"));
    }
  }

  // The connect limit covers resolving, connecting, the proxy and the TLS handshake; from then on
  // the stall limit applies.
  static void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* connection, gpointer self) {
    auto& transfer = *static_cast<Transfer*>(self);
    if (event == G_SOCKET_CLIENT_TLS_HANDSHAKED && G_IS_TLS_CONNECTION(connection)) {
      transfer.check_resumed_peer(G_TLS_CONNECTION(connection));
    }
    if (event == G_SOCKET_CLIENT_COMPLETE) transfer.arm_timer(transfer.request_.limits.stall_timeout, "stalled for");
  }

  // libsoup frames the body by Content-Length but reads a negative or oversized value without
  // complaint; RFC 9112 section 6.3 makes such a response unusable.
  static void on_got_headers(SoupMessage* message, gpointer self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const char* length = soup_message_headers_get_one(soup_message_get_response_headers(message), "Content-Length");
    if (length == nullptr) return;
    const auto parsed = parse_content_length(length);
    if (!parsed || *parsed > std::uint64_t{std::numeric_limits<gint64>::max()}) {
      transfer.abort_pending(http_error("GET " + transfer.request_.url + " failed: invalid Content-Length " + length));
    }
  }

  static void on_sent(GObject* session, GAsyncResult* result, gpointer self) {
    auto& transfer = *static_cast<Transfer*>(self);
    GError* raw_error = nullptr;
    GInputStream* body = soup_session_send_finish(SOUP_SESSION(session), result, &raw_error);
    if (body == nullptr) return transfer.fail_with(ErrorPtr(raw_error));
    transfer.body_.reset(body);
    transfer.guarded([&] { transfer.on_response(); });
  }

  void on_response() {
    if (failure_) return finish();
    const unsigned status = soup_message_get_status(message_.get());
    const char* location =
        soup_message_headers_get_one(soup_message_get_response_headers(message_.get()), "Location");
    if (is_redirect(status) && location != nullptr) return follow(location);
    deliver_head(status);
    if (!on_head_ || on_head_(head_)) return read_next();
    finish();
  }

  void follow(const char* location) {
    if (redirects_ == MAX_REDIRECTS) return fail(http_error("GET " + request_.url + " failed: more than 10 redirects"));
    ++redirects_;
    GError* raw_error = nullptr;
    UriPtr next(g_uri_parse_relative(uri_.get(), location, URI_FLAGS, &raw_error));
    if (!next) return fail_with(ErrorPtr(raw_error));
    const char* scheme = g_uri_get_scheme(next.get());
    // A redirect never leaves https; from plain http (allowed by the caller) it may go to https.
    const bool allowed = is_https(next.get()) || (!https_origin_ && g_ascii_strcasecmp(scheme, "http") == 0);
    if (!allowed) return fail(http_error("GET " + request_.url + " failed: redirect to " + scheme + " refused"));
    body_.reset();
    send(std::move(next));
  }

  void deliver_head(unsigned status) {
    head_.status = status;
    const char* reason = soup_message_get_reason_phrase(message_.get());
    head_.reason = reason != nullptr && *reason != '\0' ? reason : std::string(standard_reason_phrase(status));
    const char* length =
        soup_message_headers_get_one(soup_message_get_response_headers(message_.get()), "Content-Length");
    head_.content_length = length != nullptr ? parse_content_length(length) : std::nullopt;
  }

  void read_next() {
    arm_timer(request_.limits.stall_timeout, "stalled for");
    g_input_stream_read_async(body_.get(), buffer_.data(), buffer_.size(), G_PRIORITY_DEFAULT, cancellable_,
                              &Transfer::on_read, this);
  }

  static void on_read(GObject* stream, GAsyncResult* result, gpointer self) {
    auto& transfer = *static_cast<Transfer*>(self);
    GError* raw_error = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &raw_error);
    if (n < 0) return transfer.fail_with(ErrorPtr(raw_error));
    if (n == 0) return transfer.end_of_body();
    transfer.body_bytes_ += static_cast<std::uint64_t>(n);
    transfer.guarded([&] {
      const std::string_view piece(transfer.buffer_.data(), static_cast<std::size_t>(n));
      if (!transfer.on_body_ || transfer.on_body_(piece)) return transfer.read_next();
      transfer.finish();
    });
  }

  // A connection that ends early looks like the end of the body; the announced length tells.
  void end_of_body() {
    if (head_.content_length && *head_.content_length != body_bytes_) {
      return fail(http_error("GET " + request_.url + " ended after " + std::to_string(body_bytes_) + " of " +
                             std::to_string(*head_.content_length) + " announced bytes"));
    }
    finish();
  }

  // Nothing may unwind through GLib: an exception ends the transfer and is rethrown by run().
  template <class Step>
  void guarded(Step step) {
    try {
      step();
    } catch (...) {
      exception_ = std::current_exception();
      finish();
    }
  }

  void arm_timer(std::chrono::seconds limit, const char* what) {
    drop_timer();
    timer_reason_ = what;
    timer_limit_ = limit;
    timer_ = g_timeout_source_new_seconds(static_cast<guint>(limit.count()));
    g_source_set_callback(timer_, &Transfer::on_timer, this, nullptr);
    g_source_attach(timer_, context_);
  }

  void drop_timer() {
    if (timer_ == nullptr) return;
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
  }

  static gboolean on_timer(gpointer self) {
    auto& transfer = *static_cast<Transfer*>(self);
    transfer.abort_pending(http_error("GET " + transfer.request_.url + " failed: " + transfer.timer_reason_ + " " +
                             std::to_string(transfer.timer_limit_.count()) + " s"));
    return G_SOURCE_CONTINUE;  // drop_timer() removes it
  }

  // From a step that started nothing new.
  void fail(UpdateError error) {
    if (!failure_) failure_ = std::move(error);
    finish();
  }

  // From a timer or signal while a step is pending: that step's callback then finishes.
  void abort_pending(UpdateError error) {
    if (!failure_) failure_ = std::move(error);
    drop_timer();
    g_cancellable_cancel(cancellable_);
  }

  void fail_with(ErrorPtr error) {
    if (!failure_) failure_ = http_error("GET " + request_.url + " failed: " + error->message);
    finish();
  }

  void finish() {
    drop_timer();
    g_main_loop_quit(loop_);
  }

  void drop_message() {
    if (message_) g_signal_handlers_disconnect_by_data(message_.get(), this);
    message_.reset();
  }

  void close() {
    drop_timer();
    // Ends whatever a callback stopped early without reading the rest of the body.
    soup_session_abort(session_);
    body_.reset();
    drop_message();
    g_object_unref(session_);
    g_object_unref(cancellable_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  const HttpRequest& request_;
  const HeadCallback& on_head_;
  const BodyCallback& on_body_;
  std::vector<char> buffer_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  SoupSession* session_ = nullptr;
  GObjectPtr<GTlsDatabase> roots_;
  GObjectPtr<SoupMessage> message_;
  GObjectPtr<GInputStream> body_;
  UriPtr uri_;
  bool https_origin_ = true;
  int redirects_ = 0;
  std::uint64_t body_bytes_ = 0;
  GSource* timer_ = nullptr;
  const char* timer_reason_ = "";
  std::chrono::seconds timer_limit_{0};
  HttpResponseHead head_;
  std::optional<UpdateError> failure_;
  std::exception_ptr exception_;
};

std::expected<UriPtr, UpdateError> request_uri(const HttpRequest& request) {
  UriPtr uri(g_uri_parse(request.url.c_str(), URI_FLAGS, nullptr));
  if (!uri || g_uri_get_host(uri.get()) == nullptr || *g_uri_get_host(uri.get()) == '\0') {
    return std::unexpected(http_error("not a usable URL: " + request.url));
  }
  const char* scheme = g_uri_get_scheme(uri.get());
  if (g_ascii_strcasecmp(scheme, "https") == 0) return uri;
  // The manifest's download address is not checked when the configuration is read, so the
  // insecure-transport rule is kept here, for every request alike.
  if (g_ascii_strcasecmp(scheme, "http") == 0) {
    if (request.allow_insecure_transport) return uri;
    return std::unexpected(http_error("plain http needs `dangerousInsecureTransportProtocol`: " + request.url));
  }
  return std::unexpected(http_error("unsupported scheme " + std::string(scheme) + ": " + request.url));
}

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
  auto uri = request_uri(request);
  if (!uri) return std::unexpected(uri.error());
  auto roots = trusted_roots();
  if (!roots) return std::unexpected(roots.error());
  Transfer transfer(request, on_head, on_body);
  return transfer.run(std::move(*uri), std::move(*roots));
}

}  // namespace ivra
