#pragma once
// C++ side of tests/support/https_server.py: starts one of its loopback servers for a test and
// stops it when the test's object goes away. Header-only, so any test program can include it.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

extern char** environ;

namespace ivra::test {

inline std::string https_server_script() { return std::string(IVRA_SOURCE_DIR) + "/tests/support/https_server.py"; }

// Starts a program found through PATH with SIGPIPE back at its default (the shell's tests ignore
// it, as the shell does); -1 when it cannot be started.
inline pid_t spawn_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int status = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  return status == 0 ? pid : -1;
}

// Starts python3 with the script and the arguments.
inline pid_t spawn_https_server_script(const std::vector<std::string>& args) {
  // Isolated and without site packages: the script needs the standard library only, and
  // starting without site is noticeably faster.
  std::vector<std::string> argv{"python3", "-I", "-S", https_server_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn_program(std::move(argv));
  if (pid < 0) throw std::runtime_error("cannot start python3");
  return pid;
}

inline int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Throw-away certificates, made once per test program in its private work folder.
struct TestCertificates {
  std::string dir;
  std::string ca() const { return dir + "/ca.pem"; }
  std::string other_ca() const { return dir + "/other-ca.pem"; }
};

inline const TestCertificates& test_certificates() {
  static const TestCertificates certificates = [] {
    TestCertificates made{make_temp_dir("certs")};
    const int status = wait_for_exit(spawn_https_server_script({"certs", made.dir}));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("making test certificates failed");
    return made;
  }();
  return certificates;
}

// One running server of the script. The destructor stops it.
class ScriptedServer {
 public:
  // HTTPS with the named certificate pair ("server" or "wrong-host") of test_certificates().
  static ScriptedServer https(const nlohmann::json& routes, const std::string& cert_name = "server") {
    return ScriptedServer("https", routes, {"--certs", test_certificates().dir, "--cert-name", cert_name});
  }
  static ScriptedServer plain(const nlohmann::json& routes) { return ScriptedServer("http", routes, {"--plain"}); }
  static ScriptedServer proxy() { return ScriptedServer("proxy", "http"); }
  static ScriptedServer tarpit() { return ScriptedServer("tarpit", "https"); }

  ScriptedServer(ScriptedServer&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), dir_(std::move(other.dir_)), scheme_(std::move(other.scheme_)),
        port_(other.port_) {}
  ScriptedServer& operator=(ScriptedServer&&) = delete;
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  ~ScriptedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_for_exit(pid_);
    }
  }

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by the path.
  std::string url(std::string_view path = "/") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The requests logged so far, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    if (!std::filesystem::exists(log_path())) return out;
    std::istringstream lines(read_file(log_path()));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  ScriptedServer(std::string scheme, const nlohmann::json& routes, std::vector<std::string> transport)
      : dir_(make_temp_dir("server")), scheme_(std::move(scheme)) {
    write_file(dir_ + "/routes.json", routes.dump());
    std::vector<std::string> args{"serve", "--routes", dir_ + "/routes.json"};
    args.insert(args.end(), transport.begin(), transport.end());
    start(std::move(args));
  }

  ScriptedServer(const std::string& command, std::string scheme)
      : dir_(make_temp_dir(command)), scheme_(std::move(scheme)) {
    std::vector<std::string> args{command};
    start(std::move(args));
  }

  std::string log_path() const { return dir_ + "/requests.jsonl"; }

  void start(std::vector<std::string> args) {
    // The shell ignores SIGPIPE for the whole process; tests that talk to servers do the same.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string port_file = dir_ + "/port";
    args.insert(args.end(), {"--port-file", port_file});
    if (args.front() != "tarpit") args.insert(args.end(), {"--log", log_path()});
    pid_ = spawn_https_server_script(args);
    for (int attempt = 0; attempt < 3000; ++attempt) {
      if (std::filesystem::exists(port_file)) {
        port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the test server ended before it listened");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the test server did not start listening");
  }

  pid_t pid_ = -1;
  std::string dir_;
  std::string scheme_;
  std::uint16_t port_ = 0;
};

// A loopback port nothing listens on: connecting to it is refused at once.
inline std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Every variable through which the updater could pick a proxy.
inline constexpr std::string_view PROXY_VARIABLES[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// While it lives, HTTPS clients of this process trust exactly the test CA (through
// SSL_CERT_FILE) and no proxy of the machine's environment reroutes loopback traffic.
class LoopbackHttpsEnv {
 public:
  LoopbackHttpsEnv() {
    for (const auto name : PROXY_VARIABLES) set(std::string(name), std::nullopt);
    set("SSL_CERT_FILE", test_certificates().ca());
    set("SSL_CERT_DIR", std::nullopt);
  }

  void set(const std::string& name, std::optional<std::string> value) { vars_.set(name, value); }

 private:
  ScopedEnv vars_;
};

}  // namespace ivra::test
