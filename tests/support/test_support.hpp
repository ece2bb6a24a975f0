#pragma once
// Shared helpers for the project's tests.
#include <string>
#include <vector>

namespace ivra::test {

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

// A fresh directory below the test's private work folder ($IVRA_TEST_WORK, else TMPDIR).
std::string make_temp_dir(const std::string& prefix);

// Reads a whole file; throws std::runtime_error when it cannot.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, int mode = 0644);

}  // namespace ivra::test
