#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "url/host.hpp"
#include "url/percent.hpp"

namespace ivra {
namespace {

using url_detail::EncodeSet;
using url_detail::HostSyntax;

constexpr int END_OF_INPUT = -1;

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

constexpr std::array<SpecialScheme, 6> SPECIAL_SCHEMES = {{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

const SpecialScheme* find_special_scheme(std::string_view scheme) {
  const auto* found = std::find_if(SPECIAL_SCHEMES.begin(), SPECIAL_SCHEMES.end(),
                                   [&](const SpecialScheme& special) { return special.name == scheme; });
  return found == SPECIAL_SCHEMES.end() ? nullptr : found;
}

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  return text.size() == 2 || std::string_view("/\\?#").find(text[2]) != std::string_view::npos;
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot_segment(std::string_view segment) { return segment == "." || ascii_iequals(segment, "%2e"); }

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || ascii_iequals(segment, ".%2e") || ascii_iequals(segment, "%2e.") ||
         ascii_iequals(segment, "%2e%2e");
}

// Removes leading and trailing C0 controls and spaces and every tab and newline, and makes the
// bytes well-formed UTF-8 so that every later state may treat them as code points.
std::string preprocess(std::string_view input) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string stripped;
  stripped.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') stripped.push_back(c);
  }
  return url_detail::to_well_formed_utf8(stripped);
}

}  // namespace

// The basic URL parser's states (https://url.spec.whatwg.org/#scheme-start-state and on). The
// host and hostname states differ only under a state override, so one state stands for both.
enum class UrlParserState : unsigned char {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The basic URL parser (https://url.spec.whatwg.org/#concept-basic-url-parser).
//
// NOTE: there is no URL to modify and no state override: the shell only ever parses whole
// addresses and never sets a component, so the setters' branches of each state are left out. The
// input is UTF-8 and the only encoding is UTF-8.
//
// NOTE: the state machine walks bytes, not code points. Every decision is made on ASCII, which a
// UTF-8 byte above 0x7F can never be mistaken for, and every non-ASCII code point is percent-
// encoded whole in every set; so walking bytes gives the same URL, and pointer steps back by
// buffer lengths in bytes.
class UrlParser {
 public:
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::expected<Url, UrlError> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (;; ++pointer_) {
      c_ = pointer_ < size ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)]) : END_OF_INPUT;
      if (Step step = run_state(); !step) return std::unexpected(std::move(step.error()));
      if (pointer_ >= size) break;
    }
    return std::move(url_);
  }

 private:
  using State = UrlParserState;
  using Step = std::expected<void, UrlError>;

  static Step failure(std::string_view validation_error) {
    return std::unexpected(UrlError{std::string(validation_error)});
  }

  bool is(char expected) const { return c_ == static_cast<unsigned char>(expected); }
  bool at_end() const { return c_ == END_OF_INPUT; }
  bool is_special() const { return special_; }
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = find_special_scheme(url_.scheme_) != nullptr;
  }
  // The end of an authority component: the end, "/", "?", "#", or "\" in a special URL.
  bool ends_authority() const { return at_end() || is('/') || is('?') || is('#') || (is_special() && is('\\')); }

  bool remaining_starts_with(std::string_view text) const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() && std::string_view(input_).substr(next).starts_with(text);
  }
  // The code point substring from pointer to the end of the input.
  std::string_view rest_from_pointer() const {
    return std::string_view(input_).substr(std::min(static_cast<std::size_t>(pointer_), input_.size()));
  }

  void go(State state) { state_ = state; }
  void go_back(State state) {
    state_ = state;
    --pointer_;
  }
  void start_query() {
    url_.query_ = std::string();
    go(State::Query);
  }
  void start_fragment() {
    url_.fragment_ = std::string();
    go(State::Fragment);
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void copy_path_from_base() {
    url_.opaque_path_ = base_->opaque_path_;
    url_.path_ = base_->path_;
    url_.path_segment_count_ = base_->path_segment_count_;
  }
  void set_host(url_detail::ParsedHost host) {
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.serialized);
  }
  HostSyntax host_syntax() const { return is_special() ? HostSyntax::Special : HostSyntax::Opaque; }

  Step run_state() {
    switch (state_) {
      case State::SchemeStart: return scheme_start_state();
      case State::Scheme: return scheme_state();
      case State::NoScheme: return no_scheme_state();
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority_state();
      case State::PathOrAuthority: return path_or_authority_state();
      case State::Relative: return relative_state();
      case State::RelativeSlash: return relative_slash_state();
      case State::SpecialAuthoritySlashes: return special_authority_slashes_state();
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes_state();
      case State::Authority: return authority_state();
      case State::Host: return host_state();
      case State::Port: return port_state();
      case State::File: return file_state();
      case State::FileSlash: return file_slash_state();
      case State::FileHost: return file_host_state();
      case State::PathStart: return path_start_state();
      case State::Path: return path_state();
      case State::OpaquePath: return opaque_path_state();
      case State::Query: return query_state();
      case State::Fragment: return fragment_state();
    }
    return failure("unreachable-state");
  }

  // https://url.spec.whatwg.org/#scheme-start-state
  Step scheme_start_state() {
    if (is_ascii_alpha(c_)) {
      buffer_.push_back(ascii_lower(c_));
      go(State::Scheme);
    } else {
      go_back(State::NoScheme);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#scheme-state
  Step scheme_state() {
    if (is_ascii_alphanumeric(c_) || is('+') || is('-') || is('.')) {
      buffer_.push_back(ascii_lower(c_));
      return {};
    }
    if (!is(':')) {
      // Not a scheme after all: start over from the first code point without one.
      buffer_.clear();
      state_ = State::NoScheme;
      pointer_ = -1;
      return {};
    }
    set_scheme(std::move(buffer_));
    buffer_.clear();
    if (url_.scheme_ == "file") {
      go(State::File);
    } else if (is_special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
      go(State::SpecialRelativeOrAuthority);
    } else if (is_special()) {
      go(State::SpecialAuthoritySlashes);
    } else if (remaining_starts_with("/")) {
      go(State::PathOrAuthority);
      ++pointer_;
    } else {
      url_.opaque_path_ = true;
      go(State::OpaquePath);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#no-scheme-state
  Step no_scheme_state() {
    if (base_ == nullptr || (base_->opaque_path_ && !is('#'))) return failure("missing-scheme-non-relative-URL");
    if (base_->opaque_path_) {
      set_scheme(base_->scheme_);
      copy_path_from_base();
      url_.query_ = base_->query_;
      start_fragment();
    } else if (base_->scheme_ != "file") {
      go_back(State::Relative);
    } else {
      go_back(State::File);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#special-relative-or-authority-state
  Step special_relative_or_authority_state() {
    if (is('/') && remaining_starts_with("/")) {
      go(State::SpecialAuthorityIgnoreSlashes);
      ++pointer_;
    } else {
      go_back(State::Relative);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#path-or-authority-state
  Step path_or_authority_state() {
    if (is('/')) {
      go(State::Authority);
    } else {
      go_back(State::Path);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#relative-state
  Step relative_state() {
    set_scheme(base_->scheme_);
    if (is('/') || (is_special() && is('\\'))) {
      go(State::RelativeSlash);
      return {};
    }
    copy_authority_from_base();
    copy_path_from_base();
    url_.query_ = base_->query_;
    if (is('?')) {
      start_query();
    } else if (is('#')) {
      start_fragment();
    } else if (!at_end()) {
      url_.query_.reset();
      url_.shorten_path();
      go_back(State::Path);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#relative-slash-state
  Step relative_slash_state() {
    if (is_special() && (is('/') || is('\\'))) {
      go(State::SpecialAuthorityIgnoreSlashes);
    } else if (is('/')) {
      go(State::Authority);
    } else {
      copy_authority_from_base();
      go_back(State::Path);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#special-authority-slashes-state
  Step special_authority_slashes_state() {
    if (is('/') && remaining_starts_with("/")) {
      go(State::SpecialAuthorityIgnoreSlashes);
      ++pointer_;
    } else {
      go_back(State::SpecialAuthorityIgnoreSlashes);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
  Step special_authority_ignore_slashes_state() {
    if (!is('/') && !is('\\')) go_back(State::Authority);
    return {};
  }

  // https://url.spec.whatwg.org/#authority-state
  Step authority_state() {
    if (is('@')) {
      take_credentials();
      return {};
    }
    if (ends_authority()) {
      if (at_sign_seen_ && buffer_.empty()) return failure("host-missing");
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      go(State::Host);
      return {};
    }
    buffer_.push_back(static_cast<char>(c_));
    return {};
  }

  // The credentials part of the authority state: the buffer up to this "@" is user name and password.
  void take_credentials() {
    // NOTE: the standard prepends "%40" to the buffer for every "@" after the first; appending it
    // to the component the buffer's first code point goes to is the same and avoids a copy.
    if (at_sign_seen_) (password_token_seen_ ? url_.password_ : url_.username_) += "%40";
    at_sign_seen_ = true;
    for (const char code_point : buffer_) {
      if (code_point == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      url_detail::append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                                         static_cast<unsigned char>(code_point), EncodeSet::Userinfo);
    }
    buffer_.clear();
  }

  // https://url.spec.whatwg.org/#host-state
  Step host_state() {
    if (is(':') && !inside_brackets_) {
      if (buffer_.empty()) return failure("host-missing");
      auto host = url_detail::parse_host(buffer_, host_syntax());
      if (!host) return std::unexpected(std::move(host.error()));
      set_host(std::move(*host));
      buffer_.clear();
      go(State::Port);
      return {};
    }
    if (ends_authority()) {
      --pointer_;
      if (is_special() && buffer_.empty()) return failure("host-missing");
      auto host = url_detail::parse_host(buffer_, host_syntax());
      if (!host) return std::unexpected(std::move(host.error()));
      set_host(std::move(*host));
      buffer_.clear();
      go(State::PathStart);
      return {};
    }
    if (is('[')) inside_brackets_ = true;
    if (is(']')) inside_brackets_ = false;
    buffer_.push_back(static_cast<char>(c_));
    return {};
  }

  // https://url.spec.whatwg.org/#port-state
  Step port_state() {
    if (is_ascii_digit(c_)) {
      buffer_.push_back(static_cast<char>(c_));
      return {};
    }
    if (!ends_authority()) return failure("port-invalid");
    if (!buffer_.empty()) {
      // Saturating keeps a megabyte of digits from overflowing; anything above 65535 fails anyway.
      std::uint32_t port = 0;
      for (const char digit : buffer_) {
        port = std::min<std::uint32_t>(port * 10 + static_cast<std::uint32_t>(digit - '0'), 65536);
      }
      if (port > 65535) return failure("port-out-of-range");
      const SpecialScheme* special = find_special_scheme(url_.scheme_);
      if (special != nullptr && special->default_port == port) {
        url_.port_.reset();
      } else {
        url_.port_ = static_cast<std::uint16_t>(port);
      }
      buffer_.clear();
    }
    go_back(State::PathStart);
    return {};
  }

  // https://url.spec.whatwg.org/#file-state
  Step file_state() {
    set_scheme("file");
    url_.host_kind_ = Url::HostKind::Empty;
    url_.host_.clear();
    if (is('/') || is('\\')) {
      go(State::FileSlash);
      return {};
    }
    if (base_ == nullptr || base_->scheme_ != "file") {
      go_back(State::Path);
      return {};
    }
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    copy_path_from_base();
    url_.query_ = base_->query_;
    if (is('?')) {
      start_query();
    } else if (is('#')) {
      start_fragment();
    } else if (!at_end()) {
      url_.query_.reset();
      if (!starts_with_windows_drive_letter(rest_from_pointer())) {
        url_.shorten_path();
      } else {
        url_.clear_path();
      }
      go_back(State::Path);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#file-slash-state
  Step file_slash_state() {
    if (is('/') || is('\\')) {
      go(State::FileHost);
      return {};
    }
    if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_kind_ = base_->host_kind_;
      url_.host_ = base_->host_;
      const std::string_view base_drive = base_->first_path_segment();
      if (!starts_with_windows_drive_letter(rest_from_pointer()) && is_normalized_windows_drive_letter(base_drive)) {
        url_.append_path_segment(base_drive);
      }
    }
    go_back(State::Path);
    return {};
  }

  // https://url.spec.whatwg.org/#file-host-state
  Step file_host_state() {
    if (!at_end() && !is('/') && !is('\\') && !is('?') && !is('#')) {
      buffer_.push_back(static_cast<char>(c_));
      return {};
    }
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // A drive letter where the host would be ("file://C:/") belongs to the path; the buffer is
      // kept for the path state.
      go(State::Path);
      return {};
    }
    if (buffer_.empty()) {
      url_.host_kind_ = Url::HostKind::Empty;
      url_.host_.clear();
      go(State::PathStart);
      return {};
    }
    auto host = url_detail::parse_host(buffer_, host_syntax());
    if (!host) return std::unexpected(std::move(host.error()));
    if (host->serialized == "localhost") host = url_detail::ParsedHost{Url::HostKind::Empty, {}};
    set_host(std::move(*host));
    buffer_.clear();
    go(State::PathStart);
    return {};
  }

  // https://url.spec.whatwg.org/#path-start-state
  Step path_start_state() {
    if (is_special()) {
      state_ = State::Path;
      if (!is('/') && !is('\\')) --pointer_;
    } else if (is('?')) {
      start_query();
    } else if (is('#')) {
      start_fragment();
    } else if (!at_end()) {
      state_ = State::Path;
      if (!is('/')) --pointer_;
    }
    return {};
  }

  // https://url.spec.whatwg.org/#path-state
  Step path_state() {
    const bool slash = is('/') || (is_special() && is('\\'));
    if (!at_end() && !slash && !is('?') && !is('#')) {
      url_detail::append_percent_encoded(buffer_, static_cast<unsigned char>(c_), EncodeSet::Path);
      return {};
    }
    if (is_double_dot_segment(buffer_)) {
      url_.shorten_path();
      if (!slash) url_.append_path_segment("");
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) url_.append_path_segment("");
    } else {
      if (url_.scheme_ == "file" && url_.path_segment_count_ == 0 && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      url_.append_path_segment(buffer_);
    }
    buffer_.clear();
    if (is('?')) start_query();
    if (is('#')) start_fragment();
    return {};
  }

  // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
  Step opaque_path_state() {
    if (is('?')) {
      start_query();
    } else if (is('#')) {
      start_fragment();
    } else if (is(' ') && (remaining_starts_with("?") || remaining_starts_with("#"))) {
      // A space that ends the path before a query or fragment is escaped: an opaque path then
      // never ends in a raw space, which the parser would strip if the path were read back alone.
      url_.path_ += "%20";
    } else if (!at_end()) {
      url_detail::append_percent_encoded(url_.path_, static_cast<unsigned char>(c_), EncodeSet::C0Control);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#query-state
  // NOTE: the standard collects the query in the buffer and encodes it at its end; with UTF-8 as
  // the only encoding, encoding each byte as it comes gives the same text.
  Step query_state() {
    if (is('#')) {
      start_fragment();
    } else if (!at_end()) {
      url_detail::append_percent_encoded(*url_.query_, static_cast<unsigned char>(c_),
                                         is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#fragment-state
  Step fragment_state() {
    if (!at_end()) {
      url_detail::append_percent_encoded(*url_.fragment_, static_cast<unsigned char>(c_), EncodeSet::Fragment);
    }
    return {};
  }

  std::string input_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  bool special_ = false;  // whether url_'s scheme is special, looked up once per scheme
  std::ptrdiff_t pointer_ = 0;
  int c_ = END_OF_INPUT;
};

// https://url.spec.whatwg.org/#concept-basic-url-parser
std::expected<Url, UrlError> Url::parse(std::string_view input) { return UrlParser(preprocess(input), nullptr).run(); }

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url& base) {
  return UrlParser(preprocess(input), &base).run();
}

bool Url::is_special() const { return find_special_scheme(scheme_) != nullptr; }

void Url::append_path_segment(std::string_view segment) {
  path_.push_back('/');
  path_.append(segment);
  ++path_segment_count_;
}

// https://url.spec.whatwg.org/#shorten-a-urls-path
void Url::shorten_path() {
  if (scheme_ == "file" && path_segment_count_ == 1 && is_normalized_windows_drive_letter(first_path_segment())) {
    return;
  }
  if (path_segment_count_ == 0) return;
  path_.erase(path_.rfind('/'));
  --path_segment_count_;
}

std::string_view Url::first_path_segment() const {
  if (opaque_path_ || path_segment_count_ == 0) return {};
  const std::string_view path = path_;
  return path.substr(1, path.find('/', 1) - 1);
}

void Url::clear_path() {
  path_.clear();
  path_segment_count_ = 0;
}

// https://url.spec.whatwg.org/#concept-url-serializer
std::string Url::href() const {
  std::string out = scheme_;
  out.push_back(':');
  if (has_host()) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host();
  } else if (!opaque_path_ && path_segment_count_ > 1 && path_.starts_with("//")) {
    // Without "/." the empty first segment would read back as an authority.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::username() const { return username_; }
std::string Url::password() const { return password_; }

std::string Url::host() const {
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_; }
std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }
std::string Url::pathname() const { return path_; }
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

// https://url.spec.whatwg.org/#concept-url-origin, serialized
// (https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin).
std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL without an entry in a blob URL store: its origin is that of the URL in its path,
    // when that is a web URL.
    const std::expected<Url, UrlError> inner = Url::parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
    return scheme_ + "://" + host();
  }
  // file: origins are left to the implementation; an opaque one is the safe answer.
  return "null";
}

}  // namespace ivra
