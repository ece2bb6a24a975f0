#pragma once
// C++ side of tests/support/real_peers.py: real nginx and squid from Debian's packages, each on a
// free loopback port for as long as the test's object lives.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "https_server.hpp"
#include "test_support.hpp"

namespace ivra::test {

class RealPeer {
 public:
  enum class Http2 { Off, On };

  // nginx serving root over HTTPS with the test CA's server certificate, gzip on for every type,
  // gzip_static on, and /moved/PATH redirecting to /PATH.
  static RealPeer nginx(const std::string& root, Http2 http2 = Http2::Off) {
    const std::string log = make_temp_dir("nginx-log") + "/requests";
    std::vector<std::string> args{"nginx", "--root", root, "--certs", test_certificates().dir, "--log", log};
    if (http2 == Http2::On) args.emplace_back("--http2");
    RealPeer peer(std::move(args));
    peer.log_ = log;
    return peer;
  }

  // squid asking for Basic authentication of user with password; CONNECT and GET to deny_port get
  // 403 before any authentication.
  static RealPeer squid(const std::string& user, const std::string& password, std::uint16_t deny_port) {
    const std::string dir = make_temp_dir("squid-users");
    const std::string users = dir + "/users";
    write_file(dir + "/password", password);
    // The hash as `openssl passwd -apr1` writes it, which is what basic_ncsa_auth reads.
    const int status = wait_for_exit(
        spawn_program({"sh", "-c", "printf '%s:' \"$1\" > \"$2\" && openssl passwd -apr1 -in \"$3\" >> \"$2\"", "sh",
                       user, users, dir + "/password"}));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("cannot hash the proxy password");
    return RealPeer({"squid", "--users", users, "--deny-port", std::to_string(deny_port)});
  }

  RealPeer(RealPeer&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), dir_(std::move(other.dir_)), log_(std::move(other.log_)),
        port_(other.port_) {}
  RealPeer& operator=(RealPeer&&) = delete;
  RealPeer(const RealPeer&) = delete;
  RealPeer& operator=(const RealPeer&) = delete;

  ~RealPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_for_exit(pid_);
    }
  }

  std::uint16_t port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string https_url(std::string_view path) const { return "https://" + authority() + std::string(path); }

  // nginx: one entry per request, oldest first.
  struct Request {
    std::string protocol;  // "HTTP/1.1", "HTTP/2.0"
    std::string path;
    std::string accept_encoding;  // "-" when the header was not sent
    int status = 0;
  };
  std::vector<Request> requests() const {
    std::vector<Request> out;
    if (log_.empty() || !std::filesystem::exists(log_)) return out;
    std::istringstream lines(read_file(log_));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      Request request;
      std::string status;
      std::getline(fields, request.protocol, '\t');
      std::getline(fields, request.path, '\t');
      std::getline(fields, request.accept_encoding, '\t');
      std::getline(fields, status, '\t');
      request.status = std::stoi(status);
      out.push_back(std::move(request));
    }
    return out;
  }

  // nginx logs a request once it has sent the answer, which may be a moment after the client has
  // read it: the first request at index from or later for path, waited for.
  Request wait_for_request(std::size_t from, std::string_view path) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto seen = requests();
      for (std::size_t i = from; i < seen.size(); ++i) {
        if (seen[i].path == path) return seen[i];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("nginx logged no request for " + std::string(path));
  }

 private:
  explicit RealPeer(std::vector<std::string> args) : dir_(make_temp_dir("peer")) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string port_file = dir_ + "/port";
    std::vector<std::string> argv{"python3", "-I", "-S", std::string(IVRA_SOURCE_DIR) + "/tests/support/real_peers.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--port-file", port_file});
    pid_ = spawn_program(std::move(argv));
    if (pid_ < 0) throw std::runtime_error("cannot start python3");
    // squid takes seconds to start on a quiet machine, far longer on a loaded one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(port_file)) {
        port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error(args.front() + " ended before it listened");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error(args.front() + " did not start listening");
  }

  pid_t pid_ = -1;
  std::string dir_;
  std::string log_;
  std::uint16_t port_ = 0;
};

}  // namespace ivra::test
