// A desktop without a notification service: a finished download says so in one line and is
// otherwise saved exactly as with one.
#include <gtest/gtest.h>

#include "nav_support.hpp"

namespace ivra {
namespace {

nlohmann::json routes() {
  return {{"/files/report.txt",
           {{"headers", {{"Content-Type", "text/plain"}, {"Content-Disposition", "attachment; filename=\"report.txt\""}}},
            {"body", "report"}}}};
}

class NoNotificationServiceTest : public test::OfflineWebSuite<routes> {};

TEST_F(NoNotificationServiceTest, ADownloadIsSavedAndOneLineTellsWhyNoNotificationCame) {
  ASSERT_TRUE(test::load_html_and_wait(view(), test::page("home"), test::HOME));
  test::LogCapture log;
  test::run_js(view(), "location.href = '/files/report.txt'; 1");
  ASSERT_TRUE(test::wait_for_lines(log, "download", 2)) << log.text();
  EXPECT_EQ(test::area_lines(log, "download"),
            (std::vector<std::string>{"finished success=true", "notification skipped reason=no_service"}));
  EXPECT_EQ(log.lines().size(), 2u) << log.text();
  EXPECT_EQ(test::read_file(std::string(std::getenv("HOME")) + "/Downloads/report.txt"), "report");
  EXPECT_EQ(test::title_of(view()), "home");
}

}  // namespace
}  // namespace ivra
