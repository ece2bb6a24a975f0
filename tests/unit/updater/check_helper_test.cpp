// The parent's side of the helper process, against small shell scripts that stand in for the
// helper and end in every way a real one could; the real helper runs in the whole-program tests.
#include "updater/check_helper.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "test_support.hpp"

namespace ivra {
namespace {

class CheckHelperTest : public ::testing::Test {
 protected:
  // The program ignores SIGPIPE from its first line on; a helper that ends before reading its
  // request must not end this process either.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  std::string script(const std::string& body) {
    const std::string path = folder_ + "/helper-" + std::to_string(++count_);
    test::write_file(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }

  static Updater updater() {
    Updater updater;
    updater.config.endpoints = {"https://download.example/latest.json"};
    updater.current_version = *Semver::parse("0.1.0");
    return updater;
  }

  std::string folder_ = test::make_temp_dir("check-helper");
  int count_ = 0;
};

TEST_F(CheckHelperTest, AHelperThatFailsFailsTheCheckWithHttp) {
  struct Row {
    const char* what;
    const char* body;
    const char* message_part;
  };
  const Row rows[] = {
      {"killed", "kill -KILL $$", "killed by signal 9"},
      {"crashed", "kill -SEGV $$", "killed by signal 11"},
      {"exit status", "exit 3", "ended with status 3"},
      {"no answer", "exit 0", "damaged"},
      {"nonsense", "printf 'nonsense' >&3", "damaged"},
      {"killed while answering", "printf '20:ivra-fetch-outcome-1,6:upd' >&3; kill -KILL $$", "signal 9"},
      // Far more than any answer: cut off at the bound and killed, never read whole.
      {"too much", "head -c 100000000 /dev/zero >&3; sleep 60", "answered more than"},
  };
  for (const auto& row : rows) {
    const auto outcome = fetch_release_in_helper(updater(), script(row.body));
    ASSERT_FALSE(outcome) << row.what;
    EXPECT_EQ(outcome.error().kind, UpdateErrorKind::Http) << row.what;
    EXPECT_NE(outcome.error().message.find(row.message_part), std::string::npos)
        << row.what << ": " << outcome.error().message;
  }

  const auto missing = fetch_release_in_helper(updater(), folder_ + "/no-such-helper");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UpdateErrorKind::Http);
}

// The helper reads the whole request, gets this process's environment with its own variable
// naming this process, and its answer comes back as the check's outcome.
TEST_F(CheckHelperTest, HelperGetsRequestEnvironmentAndModeAndItsAnswerIsTheOutcome) {
  ::setenv("SSL_CERT_FILE", "/etc/test-roots.pem", 1);
  const auto outcome = fetch_release_in_helper(updater(), script(R"(
request=$(cat)
case "$request" in *https://download.example/latest.json*) seen=request ;; *) seen=none ;; esac
msg="$seen|$SSL_CERT_FILE|$IVRA_QOR_UPDATE_CHECK_PARENT|$1|$#"
printf '20:ivra-fetch-outcome-1,5:error,1:1,%d:%s,' ${#msg} "$msg" >&3)"));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, UpdateErrorKind::Io);
  EXPECT_EQ(outcome.error().message,
            "request|/etc/test-roots.pem|" + std::to_string(::getpid()) + "|--update-check-helper|1");

  const auto none = fetch_release_in_helper(updater(), script("printf '20:ivra-fetch-outcome-1,4:none,' >&3"));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(std::holds_alternative<NoUpdate>(*none));
}

}  // namespace
}  // namespace ivra
