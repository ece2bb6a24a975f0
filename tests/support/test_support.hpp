#pragma once
// Shared helpers for the project's tests.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ivra::test {

// The main window's address in the configuration the tests run with (config/app.json.in).
inline constexpr std::string_view HOME_ADDRESS = "https://" IVRA_SERVICE_DOMAIN "/business/app/";

// Captures every log line written while it lives (in-process, through log_line).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;               // everything written so far
  std::vector<std::string> lines() const;  // the lines, without their line feeds

 private:
  int fd_;
};

// Sets (or, with no value, removes) environment variables for one test and puts the old values
// back when it ends.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) apply(name, old);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh directory below the test's private work folder ($IVRA_TEST_WORK, else TMPDIR).
std::string make_temp_dir(const std::string& prefix);

// The files of tests/data/<folder>, sorted by name.
std::vector<std::filesystem::path> data_files(const std::string& folder);

// Reads a whole file; throws std::runtime_error when it cannot.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, int mode = 0644);

// An `xdg-open` first in PATH that records its arguments and succeeds, so that the system opener
// stops at it; every launch is one entry of calls(). Made before GTK starts its threads where it can
// be, since it changes PATH for the whole process.
class FakeOpener {
 public:
  FakeOpener() : dir_(make_temp_dir("opener")), log_(dir_ + "/calls") {
    write_file(dir_ + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + log_ + "'\n", 0755);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir_ + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    if (!std::filesystem::exists(log_)) return out;
    std::istringstream in(read_file(log_));
    for (std::string count; std::getline(in, count);) {
      std::vector<std::string> args(static_cast<std::size_t>(std::stoi(count)));
      for (auto& arg : args) std::getline(in, arg);
      out.push_back(std::move(args));
    }
    return out;
  }

 private:
  std::string dir_;
  std::string log_;
};

}  // namespace ivra::test
