// The urlcheck program, run for real with request lines as its standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace ivra {
namespace {

using nlohmann::json;

// status stays -1 and answers stay empty when the program could not be run.
struct ToolRun {
  int status = -1;
  std::vector<json> answers;
  std::string errors;
};

// Runs the built tool with the requests on standard input and parses each line of its output as
// one JSON answer.
ToolRun run_urlcheck(const std::string& requests) {
  const std::string program = std::string(IVRA_BINARY_DIR) + "/tools/urlcheck";
  if (!std::filesystem::exists(program)) {
    ADD_FAILURE() << program << " is missing: build the urlcheck target first";
    return {};
  }
  const test::ChildResult child = test::run_program({program}, {}, {}, requests);
  ToolRun run;
  run.status = child.exit_code;
  std::istringstream lines(child.out);
  // Any output line that is not JSON makes json::parse throw, which fails the calling test.
  for (std::string line; std::getline(lines, line);) run.answers.push_back(json::parse(line));
  run.errors = child.err;
  return run;
}

TEST(Urlcheck, AnswersEveryLineWithComponentsClassAndTag) {
  const ToolRun run = run_urlcheck(
      R"({"input": "https://User@IVRA.example:443/a/../b?x#y", "base": null})"
      "\n"
      R"({"input": "inbox/42", "base": "https://ivra.example/business/app/"})"
      "\n\n"  // blank lines are skipped
      R"({"input": "mailto:someone@ivra.example"})"
      "\n"
      R"({"input": "https://[::1", "base": null})"
      "\n"
      R"({"input": "x", "base": "no base"})"
      "\n");
  EXPECT_EQ(run.status, 0) << run.errors;
  // Six request lines produce five answers because the blank line gets none.
  ASSERT_EQ(run.answers.size(), 5u);

  // A userinfo part makes the class Blocked:userinfo. Port 443 is dropped and "/a/../b" collapses
  // to "/b". A username keeps its case while the host is lowercased.
  const json expected_first = json::parse(R"({
      "input": "https://User@IVRA.example:443/a/../b?x#y", "base": null, "failure": false,
      "href": "https://User@ivra.example/b?x#y", "protocol": "https:", "username": "User", "password": "",
      "host": "ivra.example", "hostname": "ivra.example", "port": "", "pathname": "/b", "search": "?x",
      "hash": "#y", "origin": "https://ivra.example", "class": "Blocked:userinfo", "host_tag": "#42e34dfb"})");
  EXPECT_EQ(run.answers[0], expected_first);
  EXPECT_EQ(run.answers[1]["href"], "https://ivra.example/business/app/inbox/42");
  EXPECT_EQ(run.answers[1]["class"], "InView");
  EXPECT_EQ(run.answers[2]["class"], "External");
  // An address without a host gets the tag "-". A request with no base key is still echoed with
  // base null.
  EXPECT_EQ(run.answers[2]["host_tag"], "-");
  EXPECT_TRUE(run.answers[2]["base"].is_null());

  // A failed address, or one whose base fails, is an answer with every component null.
  for (const json& failed : {run.answers[3], run.answers[4]}) {
    EXPECT_EQ(failed["failure"], true);
    for (const char* key : {"href", "protocol", "username", "password", "host", "hostname", "port", "pathname",
                            "search", "hash", "origin", "class", "host_tag"}) {
      EXPECT_TRUE(failed[key].is_null()) << key << " in " << failed.dump();
    }
  }
  EXPECT_EQ(run.answers[4]["base"], "no base");
}

TEST(Urlcheck, StopsWithStatusTwoOnALineThatIsNotARequest) {
  const std::string good = R"({"input": "about:blank", "base": null})";
  for (const std::string bad : {"not json", "[\"https://a/\"]", R"({"input": 5})", R"({"base": null})",
                                R"({"input": "x", "base": 3})", R"("https://a/")"}) {
    const ToolRun run = run_urlcheck(good + "\n" + bad + "\n" + good + "\n");
    EXPECT_EQ(run.status, 2) << bad;
    // Only the first good line is answered. The tool stops at the bad line, so the third line is
    // never answered.
    EXPECT_EQ(run.answers.size(), 1u) << bad;
    // The error must name the line number of the offending request.
    EXPECT_NE(run.errors.find("line 2"), std::string::npos) << bad << ": " << run.errors;
  }
}

}  // namespace
}  // namespace ivra
