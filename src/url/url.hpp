#pragma once
// A URL record and the basic URL parser of the WHATWG URL Standard (https://url.spec.whatwg.org/).
// Every address the shell judges goes through this parser, so it must agree with the browser
// engine's on hostile input.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ivra {

struct UrlError {
  std::string message;
};

class Url {
 public:
  enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

  // The basic URL parser, without and with a base URL.
  static std::expected<Url, UrlError> parse(std::string_view input);
  static std::expected<Url, UrlError> parse(std::string_view input, const Url& base);

  // The URL API's getters (https://url.spec.whatwg.org/#api).
  std::string href() const;  // the URL serializer
  std::string protocol() const;
  std::string username() const;
  std::string password() const;
  std::string host() const;      // with ":port" when a port is present
  std::string hostname() const;  // serialized host, IPv6 in brackets
  std::string port() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;
  std::string origin() const;  // ASCII serialization of the origin, "null" when opaque

  // The URL record.
  const std::string& scheme() const { return scheme_; }
  const std::string& raw_username() const { return username_; }
  const std::string& raw_password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::None; }
  // The host serializer's output (IPv6 in brackets, never a port); empty when there is no host.
  const std::string& serialized_host() const { return host_; }
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  // The serialized path: the opaque path itself, or "/" joined segments.
  std::string path() const { return pathname(); }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // Replaces query or fragment with already percent-encoded text (taken from another URL).
  void set_query(std::optional<std::string> query) { query_ = std::move(query); }
  void set_fragment(std::optional<std::string> fragment) { fragment_ = std::move(fragment); }
  bool is_special() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;

  void append_path_segment(std::string_view segment);
  void shorten_path();
  std::string_view first_path_segment() const;
  void clear_path();

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  // The path kept serialized: the opaque path itself, or "/" before each segment. Segments never
  // hold a "/", so shortening cuts at the last one; a megabyte of segments stays one string.
  std::string path_;
  std::size_t path_segment_count_ = 0;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace ivra
