// The updater's HTTPS client over libsoup 3, the stack the web view itself uses: GIO's proxy
// resolver (the desktop's settings) and glib-networking's TLS with the system's trust store.
//
// Each transfer runs on the calling thread with a main context of its own, so that it never
// touches the UI thread's loop and its limits are timers of its own. libsoup differs from what the
// updater needs in a few places, each handled here: it follows redirects on its own terms (up to
// 20, from https to http too), it has one time-out for everything instead of a connect limit, a
// stall limit and a rate floor, its HTTP/2 path holds a large body in memory, and it sends a CONNECT
// retry to the proxy itself when the proxy's address carries credentials.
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

bool proxy_from_environment() {
  return first_env_value({"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      .has_value();
}

// The proxy variables, read the way command-line HTTP clients read them, win when one is set;
// otherwise the desktop's resolver decides (GNOME or KDE settings, a PAC file, libproxy). The
// upper-case HTTP_PROXY counts too: a desktop program gets no "Proxy:" request header under that
// name, which is why CGI programs skip it.
GObjectPtr<GProxyResolver> proxy_resolver() {
  const auto https = first_env_value({"https_proxy", "HTTPS_PROXY"});
  const auto http = first_env_value({"http_proxy", "HTTP_PROXY"});
  const auto all = first_env_value({"all_proxy", "ALL_PROXY"});
  if (!proxy_from_environment()) {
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

// A proxy address may carry Basic credentials (user:password@host). libsoup 3.2 takes such an
// address's credentials itself and then sends the CONNECT retry to the proxy's own address, so the
// address goes to libsoup without them and the credentials answer the proxy's challenge instead.
struct ProxyCredentials {
  std::string user;
  std::string password;
};

struct ResolvedProxy {
  std::string address;  // "direct://" or a proxy address without credentials
  std::optional<ProxyCredentials> credentials;
};

ResolvedProxy without_credentials(const char* proxy) {
  UriPtr uri(g_uri_parse(proxy, G_URI_FLAGS_HAS_PASSWORD, nullptr));
  if (!uri || g_uri_get_user(uri.get()) == nullptr) return {proxy, std::nullopt};
  const char* password = g_uri_get_password(uri.get());
  ProxyCredentials credentials{g_uri_get_user(uri.get()), password != nullptr ? password : ""};
  UriPtr bare(soup_uri_copy(uri.get(), SOUP_URI_USER, nullptr, SOUP_URI_PASSWORD, nullptr, SOUP_URI_NONE));
  std::unique_ptr<char, decltype(&g_free)> text(g_uri_to_string(bare.get()), &g_free);
  return {text.get(), std::move(credentials)};
}

// The resolver libsoup asks: it answers with the proxies the real resolver chose for the request at
// hand, without credentials and in the real resolver's order, so that a fallback ("PROXY a;
// DIRECT") still falls back.
struct IvraChosenProxies {
  GObject parent_instance;
  gchar** proxies;
};

struct IvraChosenProxiesClass {
  GObjectClass parent_class;
};

GType ivra_chosen_proxies_get_type();
void ivra_chosen_proxies_resolver_init(GProxyResolverInterface* iface);

G_DEFINE_TYPE_WITH_CODE(IvraChosenProxies, ivra_chosen_proxies, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, ivra_chosen_proxies_resolver_init))

void ivra_chosen_proxies_init(IvraChosenProxies* self) {
  static const gchar* const DIRECT[] = {"direct://", nullptr};
  self->proxies = g_strdupv(const_cast<gchar**>(DIRECT));
}

void ivra_chosen_proxies_finalize(GObject* object) {
  g_strfreev(reinterpret_cast<IvraChosenProxies*>(object)->proxies);
  G_OBJECT_CLASS(ivra_chosen_proxies_parent_class)->finalize(object);
}

void ivra_chosen_proxies_class_init(IvraChosenProxiesClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = ivra_chosen_proxies_finalize;
}

gchar** chosen_proxies_lookup(GProxyResolver* resolver, const gchar*, GCancellable*, GError**) {
  return g_strdupv(reinterpret_cast<IvraChosenProxies*>(resolver)->proxies);
}

void chosen_proxies_lookup_async(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                                 GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(resolver, cancellable, callback, user_data);
  g_task_return_pointer(task, chosen_proxies_lookup(resolver, uri, cancellable, nullptr),
                        reinterpret_cast<GDestroyNotify>(g_strfreev));
  g_object_unref(task);
}

gchar** chosen_proxies_lookup_finish(GProxyResolver*, GAsyncResult* result, GError** error) {
  return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

void ivra_chosen_proxies_resolver_init(GProxyResolverInterface* iface) {
  iface->lookup = chosen_proxies_lookup;
  iface->lookup_async = chosen_proxies_lookup_async;
  iface->lookup_finish = chosen_proxies_lookup_finish;
}

void set_chosen_proxies(GProxyResolver* resolver, std::vector<std::string> proxies) {
  std::vector<gchar*> list;
  for (auto& proxy : proxies) list.push_back(proxy.data());
  list.push_back(nullptr);
  auto* chosen = reinterpret_cast<IvraChosenProxies*>(resolver);
  g_strfreev(chosen->proxies);
  chosen->proxies = g_strdupv(list.data());
}

// GNOME keeps a proxy's credentials apart from its address, with the http proxy's settings, and
// GIO's resolver joins them to that address for http requests only. They answer the same proxy (host
// and port) whatever the request's scheme, and never go to another host.
std::optional<ProxyCredentials> desktop_proxy_credentials(const std::string& proxy) {
  static constexpr const char* SCHEMA = "org.gnome.system.proxy.http";
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source != nullptr ? g_settings_schema_source_lookup(source, SCHEMA, TRUE) : nullptr;
  if (schema == nullptr) return std::nullopt;
  g_settings_schema_unref(schema);
  UriPtr uri(g_uri_parse(proxy.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri || g_uri_get_host(uri.get()) == nullptr) return std::nullopt;
  const GObjectPtr<GSettings> settings(g_settings_new(SCHEMA));
  const auto text = [&](const char* key) {
    const std::unique_ptr<char, decltype(&g_free)> value(g_settings_get_string(settings.get(), key), &g_free);
    return std::string(value.get());
  };
  if (!g_settings_get_boolean(settings.get(), "use-authentication") || text("authentication-user").empty()) {
    return std::nullopt;
  }
  const bool same_proxy = g_ascii_strcasecmp(text("host").c_str(), g_uri_get_host(uri.get())) == 0 &&
                          g_settings_get_int(settings.get(), "port") == g_uri_get_port(uri.get());
  if (!same_proxy) return std::nullopt;
  return ProxyCredentials{text("authentication-user"), text("authentication-password")};
}

// One GET with its redirects, driven on a main context of its own. Every asynchronous step ends in
// exactly one of: the next step, or finish(); the loop runs until finish(). Every callback from
// libsoup or GIO runs inside guarded(): nothing may unwind through GLib.
class Transfer {
 public:
  Transfer(const HttpRequest& request, const HeadCallback& on_head, const BodyCallback& on_body)
      : request_(request), on_head_(on_head), on_body_(on_body), buffer_(READ_SIZE) {}

  std::expected<HttpResponseHead, UpdateError> run(UriPtr uri, GObjectPtr<GTlsDatabase> roots) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    cancellable_ = g_cancellable_new();
    resolver_ = proxy_resolver();
    desktop_proxy_ = !proxy_from_environment();
    // libsoup asks this one; it is told before each request which proxies the real resolver chose.
    chosen_proxy_.reset(G_PROXY_RESOLVER(g_object_new(ivra_chosen_proxies_get_type(), nullptr)));
    session_ = soup_session_new_with_options("user-agent", updater_user_agent().c_str(), "proxy-resolver",
                                             chosen_proxy_.get(), nullptr);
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

  // Every request, redirects included, first learns its proxy.
  void send(UriPtr uri) {
    uri_ = std::move(uri);
    drop_message();
    arm_timer(request_.limits.connect_timeout, "no connection within");
    std::unique_ptr<char, decltype(&g_free)> text(g_uri_to_string(uri_.get()), &g_free);
    lookup_ = new PendingLookup{this};
    g_proxy_resolver_lookup_async(resolver_.get(), text.get(), cancellable_, &Transfer::on_proxy_resolved, lookup_);
  }

  // A desktop resolver may look up on a thread of its own and finish after the transfer has
  // ended; its callback then finds no transfer.
  struct PendingLookup {
    Transfer* transfer;
  };

  static void on_proxy_resolved(GObject* resolver, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<PendingLookup> lookup(static_cast<PendingLookup*>(data));
    GError* raw_error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(resolver), result, &raw_error);
    const std::unique_ptr<gchar*, decltype(&g_strfreev)> owned(proxies, &g_strfreev);
    ErrorPtr error(raw_error);
    if (lookup->transfer == nullptr) return;
    auto& transfer = *lookup->transfer;
    transfer.lookup_ = nullptr;
    transfer.guarded([&] {
      if (proxies == nullptr) return transfer.fail_with(std::move(error));
      if (transfer.finished_) return;
      transfer.send_through(proxies);
    });
  }

  // Credentials answer only the proxy (host and port) they came with.
  void choose_proxies(gchar** proxies) {
    std::vector<std::string> addresses;
    proxy_credentials_.clear();
    for (gchar** proxy = proxies; *proxy != nullptr; ++proxy) {
      auto resolved = without_credentials(*proxy);
      if (!resolved.credentials && desktop_proxy_ && resolved.address != "direct://") {
        resolved.credentials = desktop_proxy_credentials(resolved.address);
      }
      // Parsed as libsoup parses the proxy's address when it names the challenge's authority.
      const UriPtr uri(g_uri_parse(resolved.address.c_str(), URI_FLAGS, nullptr));
      if (resolved.credentials && uri && g_uri_get_host(uri.get()) != nullptr) {
        const std::string authority =
            std::string(g_uri_get_host(uri.get())) + ":" + std::to_string(g_uri_get_port(uri.get()));
        proxy_credentials_.emplace_back(authority, std::move(*resolved.credentials));
      }
      addresses.push_back(std::move(resolved.address));
    }
    if (addresses.empty()) addresses.emplace_back("direct://");
    set_chosen_proxies(chosen_proxy_.get(), std::move(addresses));
  }

  void send_through(gchar** proxies) {
    choose_proxies(proxies);

    message_.reset(soup_message_new_from_uri("GET", uri_.get()));
    soup_message_add_flags(message_.get(), SOUP_MESSAGE_NO_REDIRECT);
    auto* headers = soup_message_get_request_headers(message_.get());
    soup_message_headers_replace(headers, "Accept", request_.accept.c_str());
    if (request_.coding == ContentCoding::Identity) {
      soup_message_headers_replace(headers, "Accept-Encoding", "identity");
      // A server may still label a file.gz with a content coding; the bytes are taken as sent.
      soup_message_disable_feature(message_.get(), SOUP_TYPE_CONTENT_DECODER);
    }
    g_signal_connect(message_.get(), "accept-certificate", G_CALLBACK(&Transfer::on_accept_certificate), this);
    g_signal_connect(message_.get(), "network-event", G_CALLBACK(&Transfer::on_network_event), this);
    g_signal_connect(message_.get(), "got-headers", G_CALLBACK(&Transfer::on_got_headers), this);
    g_signal_connect(message_.get(), "authenticate", G_CALLBACK(&Transfer::on_authenticate), this);
    soup_session_send_async(session_, message_.get(), G_PRIORITY_DEFAULT, cancellable_, &Transfer::on_sent, this);
  }

  // Certificate and host-name checks are switched off one by one, as the configuration says.
  bool accepts_certificate(GTlsCertificateFlags errors) const {
    unsigned remaining = errors;
    if (request_.accept_invalid_certs) remaining &= G_TLS_CERTIFICATE_BAD_IDENTITY;
    if (request_.accept_invalid_hostnames) remaining &= ~static_cast<unsigned>(G_TLS_CERTIFICATE_BAD_IDENTITY);
    return remaining == 0;
  }

  static gboolean on_accept_certificate(SoupMessage*, GTlsCertificate*, GTlsCertificateFlags errors, gpointer self) {
    auto& transfer = *static_cast<Transfer*>(self);
    bool accepted = false;
    transfer.guarded([&] { accepted = transfer.accepts_certificate(errors); });
    return accepted;
  }

  // The proxy's Basic challenge is answered once per request with the credentials of its address;
  // a second challenge means they were refused, and the 407 then ends the request.
  static gboolean on_authenticate(SoupMessage*, SoupAuth* auth, gboolean retrying, gpointer self) {
    auto& transfer = *static_cast<Transfer*>(self);
    bool answered = false;
    transfer.guarded([&] {
      if (retrying || !soup_auth_is_for_proxy(auth)) return;
      const char* authority = soup_auth_get_authority(auth);
      for (const auto& [proxy, credentials] : transfer.proxy_credentials_) {
        if (authority == nullptr || g_ascii_strcasecmp(proxy.c_str(), authority) != 0) continue;
        soup_auth_authenticate(auth, credentials.user.c_str(), credentials.password.c_str());
        answered = true;
        return;
      }
    });
    return answered;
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
    if (!accepts_certificate(errors)) {
      abort_pending(http_error("GET " + request_.url + " failed: the server's certificate is not trusted"));
    }
  }

  // libsoup 3.2 keeps an HTTP/2 response body in memory when the reader is slower than the
  // network: it grants the server more flow-control window as soon as a frame arrives, not when the
  // body is read, and queues the frames in a list it walks on every append. Offering only
  // HTTP/1.1 keeps a package download bounded by the socket's buffers, whatever the server prefers.
  static void offer_http1_only(GTlsConnection* connection) {
    static const gchar* const HTTP1_ONLY[] = {"http/1.1", nullptr};
    g_tls_connection_set_advertised_protocols(connection, HTTP1_ONLY);
  }

  // The connect limit covers resolving, connecting, the proxy and the TLS handshake; from then on
  // the stall limit applies.
  static void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* connection, gpointer self) {
    auto& transfer = *static_cast<Transfer*>(self);
    transfer.guarded([&] {
      if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(connection)) {
        offer_http1_only(G_TLS_CONNECTION(connection));
      }
      if (event == G_SOCKET_CLIENT_TLS_HANDSHAKED && G_IS_TLS_CONNECTION(connection)) {
        transfer.check_resumed_peer(G_TLS_CONNECTION(connection));
      }
      if (event == G_SOCKET_CLIENT_COMPLETE) transfer.arm_timer(transfer.request_.limits.stall_timeout, "stalled for");
    });
  }

  // RFC 9112 section 6.3: chunked transfer coding frames the body and overrides any Content-Length.
  static bool is_chunked(SoupMessage* message) {
    return soup_message_headers_get_encoding(soup_message_get_response_headers(message)) == SOUP_ENCODING_CHUNKED;
  }

  // libsoup frames the body by Content-Length but reads a negative or oversized value without
  // complaint; RFC 9112 section 6.3 makes such a response unusable.
  static void on_got_headers(SoupMessage* message, gpointer self) {
    auto& transfer = *static_cast<Transfer*>(self);
    transfer.guarded([&] {
      const char* length =
          soup_message_headers_get_one(soup_message_get_response_headers(message), "Content-Length");
      if (length == nullptr || is_chunked(message)) return;
      const auto parsed = parse_content_length(length);
      if (!parsed || *parsed > std::uint64_t{std::numeric_limits<gint64>::max()}) {
        transfer.abort_pending(
            http_error("GET " + transfer.request_.url + " failed: invalid Content-Length " + length));
      }
    });
  }

  static void on_sent(GObject* session, GAsyncResult* result, gpointer self) {
    auto& transfer = *static_cast<Transfer*>(self);
    GError* raw_error = nullptr;
    GInputStream* body = soup_session_send_finish(SOUP_SESSION(session), result, &raw_error);
    ErrorPtr error(raw_error);
    if (body != nullptr) transfer.body_.reset(body);
    transfer.guarded([&] {
      if (body == nullptr) return transfer.fail_with(std::move(error));
      if (transfer.finished_) return;
      transfer.on_response();
    });
  }

  // Through a proxy, an https request's status comes from the proxy when no TLS connection to the
  // server was made (its CONNECT was refused); 407 is a proxy's answer wherever it comes from. Such a
  // status is not the server's answer: it reports the way to the server as broken.
  bool refused_by_proxy(unsigned status) const {
    if (status == SOUP_STATUS_PROXY_AUTHENTICATION_REQUIRED) return true;
    return is_https(uri_.get()) && soup_message_get_tls_peer_certificate(message_.get()) == nullptr;
  }

  void on_response() {
    if (failure_) return finish();
    const unsigned status = soup_message_get_status(message_.get());
    if (refused_by_proxy(status)) {
      const char* reason = soup_message_get_reason_phrase(message_.get());
      const std::string phrase = reason != nullptr && *reason != '\0' ? reason : std::string(standard_reason_phrase(status));
      return fail(http_error("GET " + request_.url + " failed: the proxy answered " + std::to_string(status) + " " +
                             phrase));
    }
    const char* location =
        soup_message_headers_get_one(soup_message_get_response_headers(message_.get()), "Location");
    if (is_redirect(status) && location != nullptr) return follow(location);
    deliver_head(status);
    if (on_head_ && !on_head_(head_)) return finish();
    start_rate_window();
    read_next();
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

  // libsoup decodes a content coding itself, so an encoded Content-Length counts other bytes than
  // the callbacks receive; only an unencoded body, framed by its length, announces its size.
  void deliver_head(unsigned status) {
    head_.status = status;
    const char* reason = soup_message_get_reason_phrase(message_.get());
    head_.reason = reason != nullptr && *reason != '\0' ? reason : std::string(standard_reason_phrase(status));
    auto* headers = soup_message_get_response_headers(message_.get());
    const char* length = soup_message_headers_get_one(headers, "Content-Length");
    const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
    const bool decoded = request_.coding == ContentCoding::Any && coding != nullptr &&
                         g_ascii_strcasecmp(coding, "identity") != 0;
    const bool framed = length != nullptr && !is_chunked(message_.get());
    head_.content_length = framed && !decoded ? parse_content_length(length) : std::nullopt;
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
    ErrorPtr error(raw_error);
    transfer.guarded([&] {
      if (n < 0) return transfer.fail_with(std::move(error));
      if (transfer.finished_) return;
      if (n == 0) return transfer.end_of_body();
      transfer.body_bytes_ += static_cast<std::uint64_t>(n);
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

  // An exception ends the transfer and is rethrown by run(); whatever step was pending is
  // cancelled, and its callback, which close() still lets run, sees finished_.
  template <class Step>
  void guarded(Step step) noexcept {
    try {
      step();
    } catch (...) {
      if (!exception_) exception_ = std::current_exception();
      g_cancellable_cancel(cancellable_);
      finish();
    }
  }

  void arm_timer(std::chrono::seconds limit, const char* what) {
    drop_source(timer_);
    timer_reason_ = what;
    timer_limit_ = limit;
    timer_ = g_timeout_source_new_seconds(static_cast<guint>(limit.count()));
    g_source_set_callback(timer_, &Transfer::on_timer, this, nullptr);
    g_source_attach(timer_, context_);
  }

  static void drop_source(GSource*& source) {
    if (source == nullptr) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }

  static gboolean on_timer(gpointer self) {
    auto& transfer = *static_cast<Transfer*>(self);
    transfer.guarded([&] {
      transfer.abort_pending(http_error("GET " + transfer.request_.url + " failed: " + transfer.timer_reason_ + " " +
                                        std::to_string(transfer.timer_limit_.count()) + " s"));
    });
    return G_SOURCE_CONTINUE;  // abort_pending() removes it
  }

  // The stall limit restarts with every byte; the rate floor does not, so a body that trickles in
  // ends too.
  void start_rate_window() {
    drop_source(rate_timer_);
    bytes_at_window_start_ = body_bytes_;
    rate_timer_ = g_timeout_source_new(static_cast<guint>(request_.limits.rate_window.count()));
    g_source_set_callback(rate_timer_, &Transfer::on_rate_window, this, nullptr);
    g_source_attach(rate_timer_, context_);
  }

  static gboolean on_rate_window(gpointer self) {
    auto& transfer = *static_cast<Transfer*>(self);
    transfer.guarded([&] { transfer.check_rate(); });
    return G_SOURCE_CONTINUE;
  }

  void check_rate() {
    const auto& limits = request_.limits;
    const auto window_ms = static_cast<std::uint64_t>(limits.rate_window.count());
    const std::uint64_t received = body_bytes_ - bytes_at_window_start_;
    bytes_at_window_start_ = body_bytes_;
    if (received * 1000 >= limits.min_rate * window_ms) return;
    abort_pending(http_error("GET " + request_.url + " failed: " + std::to_string(received) + " bytes in " +
                             std::to_string(window_ms) + " ms, slower than " + std::to_string(limits.min_rate) +
                             " bytes/s"));
  }

  // From a step that started nothing new.
  void fail(UpdateError error) {
    if (!failure_) failure_ = std::move(error);
    finish();
  }

  // From a timer or signal while a step is pending: that step's callback then finishes.
  void abort_pending(UpdateError error) {
    if (!failure_) failure_ = std::move(error);
    drop_source(timer_);
    drop_source(rate_timer_);
    g_cancellable_cancel(cancellable_);
  }

  void fail_with(ErrorPtr error) {
    if (!failure_ && !finished_) failure_ = http_error("GET " + request_.url + " failed: " + error->message);
    finish();
  }

  void finish() {
    finished_ = true;
    drop_source(timer_);
    drop_source(rate_timer_);
    g_main_loop_quit(loop_);
  }

  void drop_message() {
    if (message_) g_signal_handlers_disconnect_by_data(message_.get(), this);
    message_.reset();
  }

  void close() {
    finished_ = true;
    drop_source(timer_);
    drop_source(rate_timer_);
    // Ends whatever a callback stopped early without reading the rest of the body.
    g_cancellable_cancel(cancellable_);
    soup_session_abort(session_);
    body_.reset();
    drop_message();
    if (lookup_ != nullptr) lookup_->transfer = nullptr;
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
  GObjectPtr<GProxyResolver> resolver_;
  GObjectPtr<GProxyResolver> chosen_proxy_;  // an IvraChosenProxies
  bool desktop_proxy_ = false;  // the desktop's settings choose the proxy
  std::vector<std::pair<std::string, ProxyCredentials>> proxy_credentials_;  // by the proxy's host:port
  PendingLookup* lookup_ = nullptr;  // owned by the lookup's callback
  GObjectPtr<GTlsDatabase> roots_;
  GObjectPtr<SoupMessage> message_;
  GObjectPtr<GInputStream> body_;
  UriPtr uri_;
  bool https_origin_ = true;
  bool finished_ = false;
  int redirects_ = 0;
  std::uint64_t body_bytes_ = 0;
  std::uint64_t bytes_at_window_start_ = 0;
  GSource* timer_ = nullptr;
  GSource* rate_timer_ = nullptr;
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
