// ivra-release: the release side of the updater. `sign` signs a package with a minisign secret key
// (encrypted with a password or not) and writes the release manifest for it; `verify` reads a
// manifest and a package and judges them exactly as the running program's updater will, so a
// broken release is caught before it is published.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "release/minisign_signer.hpp"
#include "updater/bundle.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/rfc3339.hpp"
#include "updater/semver.hpp"
#include "updater/update_error.hpp"
#include "updater/updater.hpp"
#include "url/url.hpp"

namespace {

using namespace ivra;

// Exit statuses: 0 on success, 1 when reading, signing, writing or verification fails, and 2 for a
// command-line mistake, which also prints the usage text.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view USAGE =
    "usage:\n"
    "  ivra-release sign --package FILE --version V --secret-key KEYFILE [--password-file FILE] --url URL\n"
    "                    [--platform KEY]... --out MANIFEST\n"
    "  ivra-release verify --manifest FILE --package FILE --pubkey PUBFILE [--bundle appimage|deb|rpm]\n";

// The one platform key the manifest gets when sign is given no --platform option.
constexpr std::string_view DEFAULT_PLATFORM_KEY = "linux-x86_64";

// How parse_options treats one option: a required one must appear, only a repeatable one may
// appear more than once, and every option takes exactly one value.
struct OptionRule {
  std::string_view name;
  bool required;
  bool repeatable;
};

// Only --platform may repeat; --password-file is optional and is read only when the secret key
// turns out to be encrypted.
constexpr OptionRule SIGN_OPTIONS[] = {
    {"--package", true, false}, {"--version", true, false},   {"--secret-key", true, false},
    {"--url", true, false},     {"--platform", false, true}, {"--out", true, false},
    {"--password-file", false, false},
};

constexpr OptionRule VERIFY_OPTIONS[] = {
    {"--manifest", true, false},
    {"--package", true, false},
    {"--pubkey", true, false},
    {"--bundle", false, false},
};

struct BundleChoice {
  std::string_view word;
  BundleKind kind;
};

// Maps the --bundle word to the bundle kind select_package is asked for; the match is exact, so
// "AppImage" is refused.
constexpr BundleChoice BUNDLE_CHOICES[] = {
    {"appimage", BundleKind::AppImage},
    {"deb", BundleKind::Deb},
    {"rpm", BundleKind::Rpm},
};

using Options = std::map<std::string, std::vector<std::string>, std::less<>>;

// A mistake in the command line: reported with the usage text and exit status 2.
struct UsageError {
  std::string message;
};

// Reads the arguments strictly as name-value pairs, so there are no bare flags. For example,
// "--platform a --platform b" gives {"--platform": ["a", "b"]}, while "--out x --out y" fails as
// given more than once. Required options are checked only after every pair is read, so an unknown
// option or a missing value is reported before a missing option.
std::expected<Options, UsageError> parse_options(std::span<char* const> args, std::span<const OptionRule> rules) {
  Options options;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string_view name = args[i];
    const auto rule = std::ranges::find(rules, name, &OptionRule::name);
    if (rule == rules.end()) return std::unexpected(UsageError{"unknown option " + std::string(name)});
    // A name left at the end, such as a trailing "--out", has no value after it.
    if (i + 1 >= args.size()) return std::unexpected(UsageError{std::string(name) + " needs a value"});
    // operator[] creates the entry just before its first value is added, so every stored vector
    // holds at least one value.
    auto& values = options[std::string(name)];
    if (!values.empty() && !rule->repeatable) {
      return std::unexpected(UsageError{std::string(name) + " is given more than once"});
    }
    values.emplace_back(args[i + 1]);
  }
  for (const auto& rule : rules) {
    if (rule.required && !options.contains(rule.name)) {
      return std::unexpected(UsageError{"missing " + std::string(rule.name)});
    }
  }
  return options;
}

// Returns the first value, or null when the option is absent; front() is valid because
// parse_options never stores an empty vector. Callers dereference the result without a check only
// for options marked required.
const std::string* option(const Options& options, std::string_view name) {
  const auto it = options.find(name);
  return it == options.end() ? nullptr : &it->second.front();
}

// Binary mode keeps the bytes exactly as they are on disk, which matters because the package bytes
// are hashed and signed.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path);
  // Moving out of the stream lets str() hand over its buffer instead of copying a possibly large
  // package.
  return std::move(out).str();
}

// The stream is closed before its state is checked, so a failure in the final flush also counts as
// a failed write.
std::expected<void, std::string> write_whole_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) return std::unexpected("cannot write " + path);
  return {};
}

// Views the same memory as unsigned bytes without copying; the span is valid only as long as the
// text it views.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The password of an encrypted secret key: from the file named on the command line (less one
// trailing line end), else typed on the terminal without echo.
std::expected<std::string, std::string> password_from_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(text.error());
  // Drops at most one "\n" and then one "\r", so "secret\r\n" becomes "secret", while "secret\n\n"
  // keeps one newline.
  if (text->ends_with('\n')) text->pop_back();
  if (text->ends_with('\r')) text->pop_back();
  return std::move(*text);
}

// Restores the terminal's echo however reading ends.
class EchoOff {
 public:
  // If the terminal's settings cannot be read, echo is left as it was and the destructor restores
  // nothing.
  explicit EchoOff(int fd) : fd_(fd), saved_ok_(::tcgetattr(fd, &saved_) == 0) {
    if (!saved_ok_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)::tcsetattr(fd_, TCSANOW, &quiet);  // keeps what was typed ahead
  }
  ~EchoOff() {
    if (saved_ok_) (void)::tcsetattr(fd_, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool saved_ok_;
};

std::expected<std::string, std::string> password_from_terminal() {
  // /dev/tty is the controlling terminal even when standard input and output are redirected;
  // without one, the only way to give the password is --password-file.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    return std::unexpected("the secret key is encrypted and there is no terminal to ask for its password: use "
                           "--password-file");
  }
  constexpr std::string_view PROMPT = "Password: ";
  (void)!::write(tty, PROMPT.data(), PROMPT.size());
  std::string password;
  {
    // The scope ends before the newline is written, so echo is restored first; the newline stands
    // in for the Enter that was not echoed.
    const EchoOff quiet(tty);
    // Reads one byte at a time so nothing beyond the line end is consumed, retries when a signal
    // interrupts the read, and stops at a newline, at end of input or on an error. An empty line
    // yields an empty password, which is passed on as it is.
    for (char c = 0;;) {
      const ssize_t n = ::read(tty, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      password.push_back(c);
    }
  }
  (void)!::write(tty, "\n", 1);
  ::close(tty);
  // Removes one trailing "\r", as password_from_file does, so both sources give the same password
  // for the same line.
  if (password.ends_with('\r')) password.pop_back();
  return password;
}

// Asks for a password only when the key file says it is encrypted, so an unencrypted key never
// prompts and --password-file is then ignored. When the option is given, the file takes precedence
// over the terminal.
std::expected<release::SecretKey, std::string> load_secret_key(const Options& options) {
  const std::string& key_path = *option(options, "--secret-key");
  auto key_text = read_whole_file(key_path);
  if (!key_text) return std::unexpected(key_text.error());
  const auto needs_password = release::secret_key_needs_password(*key_text);
  if (!needs_password) return std::unexpected(key_path + ": " + needs_password.error().message);
  std::string password;
  if (*needs_password) {
    const std::string* file = option(options, "--password-file");
    auto given = file != nullptr ? password_from_file(*file) : password_from_terminal();
    if (!given) return std::unexpected(given.error());
    password = std::move(*given);
  }
  auto key = release::read_secret_key(*key_text, password);
  // Overwrites this copy of the password before either return below, whether or not the key could
  // be read.
  std::fill(password.begin(), password.end(), '\0');
  if (!key) return std::unexpected(key.error().message + " " + key_path);
  return std::move(*key);
}

// A bad version is a usage error, and run_sign checks it before any key is read or any password is
// asked for.
std::expected<Semver, UsageError> release_version(const std::string& text) {
  auto version = Semver::parse(strip_leading_v(text));
  if (!version) return std::unexpected(UsageError{"invalid --version " + text + ": " + version.error()});
  return std::move(*version);
}

// Like the version, the URL is parsed before signing, so a mistyped --url fails before the
// password prompt.
std::expected<Url, UsageError> package_url(const std::string& text) {
  auto url = Url::parse(text);
  if (!url) return std::unexpected(UsageError{"invalid --url " + text + ": " + url.error().message});
  return std::move(*url);
}

// Signs the package (a prehashed signature whose trusted comment names the version) and returns
// the Base64 of the whole signature file, as a manifest carries it.
std::expected<std::string, std::string> sign_package(const Options& options, const Semver& version) {
  auto key = load_secret_key(options);
  if (!key) return std::unexpected(key.error());
  auto package = read_whole_file(*option(options, "--package"));
  if (!package) return std::unexpected(package.error());
  const std::string version_text = version.to_string();
  const std::string sig_text = release::sign_prehashed(*key, as_bytes(*package), "version:" + version_text);
  // The updater parses this file and requires the signed version: check both before publishing.
  auto sig = parse_minisign_signature(sig_text);
  if (!sig) return std::unexpected("the signature is unreadable: " + sig.error().message);
  if (auto named = check_signed_version(sig->trusted_comment, version_text, true); !named) {
    return std::unexpected(named.error().message);
  }
  // The manifest carries the whole signature file, comment lines included, as Base64 rather than
  // the raw signature alone.
  return encode_base64(as_bytes(sig_text));
}

std::expected<DateTime, std::string> now_utc() {
  // Round-trips the current time through its RFC 3339 text, so the manifest holds exactly the
  // value the updater will parse back, at whole-second precision.
  auto now = parse_rfc3339(format_rfc3339_utc(static_cast<std::int64_t>(std::time(nullptr))));
  if (!now) return std::unexpected("cannot format the current time: " + now.error());
  return std::move(*now);
}

// Used for every failure that is not a command-line mistake, including exceptions that reach main.
int fail(std::string_view message) {
  std::cerr << "ivra-release: " << message << "\n";
  return EXIT_FAILED;
}

int usage_error(const UsageError& error) {
  std::cerr << "ivra-release: " << error.message << "\n" << USAGE;
  return EXIT_USAGE;
}

// Checks every argument first (options, version, URL) so that usage mistakes appear before the key
// is read; only then does it sign, stamp the date and write the manifest.
int run_sign(std::span<char* const> args) {
  auto options = parse_options(args, SIGN_OPTIONS);
  if (!options) return usage_error(options.error());
  auto version = release_version(*option(*options, "--version"));
  if (!version) return usage_error(version.error());
  auto url = package_url(*option(*options, "--url"));
  if (!url) return usage_error(url.error());

  auto signature = sign_package(*options, *version);
  if (!signature) return fail(signature.error());
  auto pub_date = now_utc();
  if (!pub_date) return fail(pub_date.error());

  RemoteRelease release;
  release.version = std::move(*version);
  release.pub_date = std::move(*pub_date);
  // emplace makes the platform map present and empty before the keys are added.
  release.platforms.emplace();
  // Each platform key gets the same URL and signature; insert_or_assign turns a repeated key, such
  // as "--platform a --platform a", into a single entry.
  const auto keys = options->find("--platform");
  const std::vector<std::string> platform_keys =
      keys == options->end() ? std::vector<std::string>{std::string(DEFAULT_PLATFORM_KEY)} : keys->second;
  for (const auto& key : platform_keys) release.platforms->insert_or_assign(key, ReleasePackage{*url, *signature});

  const std::string& out = *option(*options, "--out");
  // The manifest is written only after signing and dating have succeeded, so a failed run leaves
  // any existing file at --out untouched.
  if (auto written = write_whole_file(out, write_release_manifest(release)); !written) return fail(written.error());
  return EXIT_OK;
}

// A failed verification prints the updater's kind word on standard output, the detail on standard
// error, so that scripts can compare the word.
int report(const UpdateError& error) {
  std::cerr << "ivra-release: " << error.message << "\n";
  std::cout << update_error_kind(error) << "\n";
  return EXIT_FAILED;
}

std::expected<BundleKind, UsageError> bundle_choice(const Options& options) {
  const std::string* word = option(options, "--bundle");
  if (word == nullptr) return BundleKind::AppImage;  // the form the program ships in
  const auto choice = std::ranges::find(BUNDLE_CHOICES, std::string_view(*word), &BundleChoice::word);
  if (choice == std::end(BUNDLE_CHOICES)) {
    return std::unexpected(UsageError{"--bundle must be appimage, deb or rpm, not " + *word});
  }
  return choice->kind;
}

// Reads all three files up front and reports a read failure as the updater's Io kind. It then
// follows the updater's order: parse the manifest, pick the package for the updater's default
// target and architecture and the chosen bundle, and check the signature against the version the
// manifest claims.
int run_verify(std::span<char* const> args) {
  auto options = parse_options(args, VERIFY_OPTIONS);
  if (!options) return usage_error(options.error());
  auto bundle = bundle_choice(*options);
  if (!bundle) return usage_error(bundle.error());

  // The string_view keys point at the string literals in the list below, which live for the whole
  // program.
  std::map<std::string_view, std::string> contents;
  for (const std::string_view name : {"--manifest", "--package", "--pubkey"}) {
    auto text = read_whole_file(*option(*options, name));
    if (!text) return report(UpdateError{UpdateErrorKind::Io, text.error()});
    contents[name] = std::move(*text);
  }

  auto release = read_release_manifest(contents["--manifest"]);
  if (!release) return report(release.error());
  const Updater updater_defaults;  // the target and architecture the updater asks for
  auto package = select_package(*release, updater_defaults.target, updater_defaults.arch, *bundle);
  if (!package) return report(package.error());
  // The configuration carries the public key as the Base64 of the key file.
  const std::string pubkey_base64 = encode_base64(as_bytes(contents["--pubkey"]));
  if (auto verified = verify_package(pubkey_base64, package->signature, as_bytes(contents["--package"]),
                                     release->version.to_string(), true);
      !verified) {
    return report(verified.error());
  }
  // Success is also printed on standard output, the stream where a failure's kind word goes.
  std::cout << "ok\n";
  return EXIT_OK;
}

// args[0] is the program name and args[1] the command; the rest is handed to that command as
// name-value pairs.
int run(std::span<char* const> args) {
  if (args.size() < 2) return usage_error({"no command given"});
  const std::string_view command = args[1];
  if (command == "sign") return run_sign(args.subspan(2));
  if (command == "verify") return run_verify(args.subspan(2));
  if (command == "--help" || command == "-h") {
    std::cout << USAGE;
    return EXIT_OK;
  }
  return usage_error({"unknown command " + std::string(command)});
}

}  // namespace

// An exception that escapes, such as std::bad_alloc from SecretKey's constructor, becomes an
// ordinary failure with exit status 1.
int main(int argc, char** argv) {
  try {
    return run(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}
