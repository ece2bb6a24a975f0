/*
 * Captures log output in an anonymous in-memory file and reads it back on demand, and provides the
 * temporary-directory and file helpers that the other test headers build on.
 */
#include "test_support.hpp"

#include <algorithm>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"

namespace ivra::test {

// MFD_CLOEXEC keeps the capture descriptor out of the programs the tests spawn.
LogCapture::LogCapture() : fd_(::memfd_create("log-capture", MFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  set_log_fd_for_testing(fd_);
}

LogCapture::~LogCapture() {
  // Detaching first means no log line is written to the descriptor after it is closed.
  set_log_fd_for_testing(-1);
  ::close(fd_);
}

std::string LogCapture::text() const {
  std::string out;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    // pread reads at an explicit offset and leaves the descriptor's own offset alone, so writes
    // made through it carry on at the end.
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
    // Zero marks the end of the data; an error also stops the loop, keeping what was read so far.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string make_temp_dir(const std::string& prefix) {
  const char* base = std::getenv("IVRA_TEST_WORK");
  if (base == nullptr) base = std::getenv("TMPDIR");
  // With neither variable set and prefix "server", this gives "/tmp/server.XXXXXX", and mkdtemp
  // replaces the six X's in place.
  std::string templ = std::string(base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

std::vector<std::filesystem::path> data_files(const std::string& folder) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(IVRA_TEST_DATA) + "/" + folder)) {
    paths.push_back(entry.path());
  }
  // directory_iterator yields entries in no set order; sorting gives the tests a fixed one.
  std::ranges::sort(paths);
  return paths;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace ivra::test
