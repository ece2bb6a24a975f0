#include "updater/package_route.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <system_error>
#include <vector>

#include "updater/child_process.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/unique_fd.hpp"

namespace ivra {
namespace {

constexpr std::string_view PASSWORD_PROMPT = "Enter your password to install the update:";
// A password dialog prints one line; anything this long is not a password.
constexpr std::size_t DIALOG_OUTPUT_LIMIT = 64 * 1024;

// Pieces in which the package is copied and hashed.
constexpr std::size_t COPY_PIECE_SIZE = 64 * 1024;

// sudo runs this as its askpass program with the prompt as the one argument.
constexpr std::string_view ASKPASS_PROGRAM = "/bin/cat";

UpdateError other_error(std::string text) { return {UpdateErrorKind::Other, std::move(text)}; }
UpdateError io_error(std::string text) { return {UpdateErrorKind::Io, std::move(text)}; }
UpdateError io_error(const std::string& what, int errnum) {
  return io_error(what + ": " + std::generic_category().message(errnum));
}

// A path under which root (and this user) can open what this process holds open, also after
// sudo or pkexec closed the descriptor in their children.
std::string own_descriptor_path(int fd) {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

// Fills `out` from `offset` on. 0, the errno of a failed read, or EIO when the file ends early.
int read_exactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The package as root's tool gets it: a memory file sealed against every change, named by this
// process's /proc entry for it. The verified file waits in a directory that every process of the
// user may change during prompts that last minutes; the sealed copy cannot be changed even by
// root, and it is verified again once sealed, so that what root installs is what was signed. The
// path stays valid while this process holds the descriptor, which sudo and pkexec would close in
// their children.
class SealedPackage {
 public:
  static std::expected<SealedPackage, UpdateError> copying(const VerifiedPackage& package, std::string_view name) {
    UniqueFd fd(::memfd_create(std::string(name).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return std::unexpected(io_error("cannot create the package's memory file", errno));
    std::vector<std::uint8_t> piece(COPY_PIECE_SIZE);
    for (std::uint64_t offset = 0; offset < package.size;) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), package.size - offset));
      if (const int error = read_exactly(package.fd.get(), offset, std::span(piece).first(length))) {
        return std::unexpected(io_error("cannot read the downloaded package", error));
      }
      if (const int error = write_all(fd.get(), std::span(piece).first(length))) {
        return std::unexpected(io_error("cannot write the package's memory file", error));
      }
      offset += length;
    }
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      return std::unexpected(io_error("cannot seal the package's memory file", errno));
    }
    return SealedPackage(std::move(fd), package.size);
  }

  // The download's check again, over the sealed bytes: signature, then signed version.
  std::expected<void, UpdateError> verify(const AvailableUpdate& update) const {
    const auto key = decode_minisign_public_key(update.pubkey);
    if (!key) return std::unexpected(key.error());
    const auto signature = decode_minisign_signature(update.signature);
    if (!signature) return std::unexpected(signature.error());
    const auto verified = signature->prehashed ? verify_digest(*key, *signature) : verify_whole(*key, *signature);
    if (!verified) return verified;
    return check_signed_version(signature->trusted_comment, update.version, update.require_signed_version);
  }

  std::string path() const { return own_descriptor_path(fd_.get()); }

 private:
  SealedPackage(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  std::expected<void, UpdateError> verify_digest(const MinisignPublicKey& key, const MinisignSignature& sig) const {
    Blake2b512 hash;
    std::vector<std::uint8_t> piece(COPY_PIECE_SIZE);
    for (std::uint64_t offset = 0; offset < size_;) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size_ - offset));
      if (const int error = read_exactly(fd_.get(), offset, std::span(piece).first(length))) {
        return std::unexpected(io_error("cannot read the package's memory file", error));
      }
      hash.update(std::span(piece).first(length));
      offset += length;
    }
    return verify_minisign_digest(key, sig, hash.finish());
  }

  // A legacy signature covers the data itself; the download admitted only packages small enough
  // to be read whole for it.
  std::expected<void, UpdateError> verify_whole(const MinisignPublicKey& key, const MinisignSignature& sig) const {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_));
    if (const int error = read_exactly(fd_.get(), 0, bytes)) {
      return std::unexpected(io_error("cannot read the package's memory file", error));
    }
    return verify_minisign(key, sig, bytes);
  }

  UniqueFd fd_;
  std::uint64_t size_;
};

// The password for sudo's askpass program. sudo closes every descriptor above 2 before it starts
// that program and hands it one argument, the prompt; with cat as the program and the path of a
// pipe held by this process as the prompt, sudo reads exactly the password through its prompt and
// nothing else can: the package tool starts with /dev/null as standard input, and the password is
// in no argument, variable or file. A sudo that needs no password never runs the program and the
// password dies with the pipe.
class PasswordPipe {
 public:
  static std::expected<PasswordPipe, UpdateError> holding(std::span<const unsigned char> password) {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(io_error("cannot create a pipe", errno));
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // Nobody reads before sudo starts: the whole password must fit into the pipe at once.
    const int capacity = ::fcntl(write_end.get(), F_GETPIPE_SZ);
    if (capacity >= 0 && password.size() > static_cast<std::size_t>(capacity)) {
      (void)::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(password.size()));
    }
    if (const int error = write_all(write_end.get(), password)) {
      return std::unexpected(io_error("cannot hand the password to sudo", error));
    }
    return PasswordPipe(std::move(read_end));
  }

  std::string path() const { return own_descriptor_path(read_end_.get()); }

 private:
  explicit PasswordPipe(UniqueFd read_end) : read_end_(std::move(read_end)) {}
  UniqueFd read_end_;
};

UpdateError tool_failed(const PackageTool& tool, ExitStatus status) {
  return other_error("the package tool could not be run as root (sudo " + std::string(tool.command) +
                     " exited with status " + std::to_string(status) + ")");
}

std::vector<std::string> prefixed(std::initializer_list<std::string_view> front, const std::vector<std::string>& rest) {
  std::vector<std::string> argv(front.begin(), front.end());
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// A dialog that was started and ended with this status was dismissed by the user; any other
// failure (not installed, no display, killed) lets the next dialog try.
constexpr ExitStatus DIALOG_CANCELLED = 1;

enum class Answer { Given, Cancelled, NoDialog };

struct PasswordAnswer {
  Answer answer = Answer::NoDialog;
  std::optional<SecretBuffer> password;
};

PasswordAnswer ask_password() {
  const std::vector<std::vector<std::string>> dialogs{
      {"zenity", "--password", "--title=Authentication Required", "--text=" + std::string(PASSWORD_PROMPT)},
      {"kdialog", "--password", std::string(PASSWORD_PROMPT)},
  };
  for (const auto& dialog : dialogs) {
    auto run = run_program_capturing(dialog, DIALOG_OUTPUT_LIMIT);
    if (!run) continue;
    if (run->status == 0 && run->output) return {Answer::Given, password_from_dialog_output(run->output->bytes())};
    if (run->status == DIALOG_CANCELLED) return {Answer::Cancelled, std::nullopt};
  }
  return {};
}

// Appends `input` decoded as UTF-8, each ill-formed sequence replaced by U+FFFD following the
// Unicode "maximal subpart" practice (as the WHATWG Encoding Standard's UTF-8 decoder does).
void append_utf8_lossy(std::span<const unsigned char> input, SecretBuffer& out) {
  static constexpr unsigned char REPLACEMENT[] = {0xEF, 0xBF, 0xBD};
  // The caller sizes `out` for the worst case (every byte replaced), so appends cannot fail.
  std::size_t i = 0;
  while (i < input.size()) {
    const unsigned char lead = input[i];
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead < 0x80) {
      (void)out.append(lead);
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;  // overlong
      if (lead == 0xED) upper = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;  // overlong
      if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
    } else {
      (void)out.append(REPLACEMENT);
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    bool complete = true;
    for (std::size_t k = 0; k < needed; ++k, ++next) {
      if (next >= input.size() || input[next] < lower || input[next] > upper) {
        complete = false;
        break;
      }
      lower = 0x80;
      upper = 0xBF;
    }
    // A broken sequence is replaced once, and the byte that broke it starts the next one.
    (void)out.append(complete ? input.subspan(i, next - i) : std::span<const unsigned char>(REPLACEMENT));
    i = next;
  }
}

}  // namespace

SecretBuffer password_from_dialog_output(std::span<const unsigned char> output) {
  // The dialogs end the password with one line feed; every other byte, white space included, is
  // the user's.
  if (!output.empty() && output.back() == '\n') output = output.first(output.size() - 1);
  SecretBuffer password(output.size() * 3 + 1);
  append_utf8_lossy(output, password);
  return password;
}

std::expected<void, UpdateError> install_with_package_tool(const PackageTool& tool, const AvailableUpdate& update,
                                                           VerifiedPackage package, const HoldExit& hold_exit) {
  const auto sealed = SealedPackage::copying(package, tool.file_name);
  if (!sealed) return std::unexpected(sealed.error());
  if (auto verified = sealed->verify(update); !verified) return std::unexpected(verified.error());
  // The downloaded file is of no further use, and the prompts below may take minutes.
  package.fd.reset();
  package.dir.remove();
  const std::vector<std::string> install{std::string(tool.command), std::string(tool.argument), sealed->path()};

  // pkexec missing, refused or failed alike lead to sudo. A quit meanwhile waits for root's tool,
  // which reads the package through this process.
  {
    const auto hold = hold_exit ? hold_exit() : nullptr;
    const auto pkexec = run_program(prefixed({"pkexec"}, install));
    if (pkexec && *pkexec == 0) return {};
    // A rule without a password, or credentials sudo still holds, need no password: none is read.
    const auto sudo = run_program(prefixed({"sudo", "-n"}, install));
    if (sudo && *sudo == 0) return {};
  }

  auto asked = ask_password();
  if (asked.answer == Answer::Cancelled) {
    return std::unexpected(UpdateError{UpdateErrorKind::Other, "the password dialog was cancelled", true});
  }
  if (asked.answer == Answer::Given) {
    (void)asked.password->append('\n');  // room for it is part of the password buffer
    const auto pipe = PasswordPipe::holding(asked.password->bytes());
    if (!pipe) return std::unexpected(pipe.error());
    const auto hold = hold_exit ? hold_exit() : nullptr;
    const auto sudo = run_program(prefixed({"sudo", "-A", "-p", pipe->path()}, install),
                                  {"SUDO_ASKPASS=" + std::string(ASKPASS_PROGRAM)});
    if (!sudo) return std::unexpected(io_error(sudo.error().text));
    if (*sudo == 0) return {};
    return std::unexpected(tool_failed(tool, *sudo));
  }

  // No dialog could be shown: sudo asks on the terminal it was started from, if there is one.
  const auto hold = hold_exit ? hold_exit() : nullptr;
  const auto sudo = run_program(prefixed({"sudo"}, install));
  if (!sudo) return std::unexpected(io_error(sudo.error().text));
  if (*sudo == 0) return {};
  return std::unexpected(tool_failed(tool, *sudo));
}

}  // namespace ivra
