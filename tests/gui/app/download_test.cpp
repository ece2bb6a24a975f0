// Downloads in a real web view: which ones the main window's download hook lets through, where
// they land and under which name, and that refused ones leave nothing behind.
#include <gtest/gtest.h>

#include <set>

#include "nav_support.hpp"

namespace ivra {
namespace {

using test::HOME;
using test::OWN;

constexpr const char* XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

nlohmann::json file_route(const std::string& type, const std::string& body, const std::string& disposition = "") {
  nlohmann::json headers{{"Content-Type", type}};
  if (!disposition.empty()) headers["Content-Disposition"] = disposition;
  return {{"headers", headers}, {"body", body}};
}

nlohmann::json routes() {
  return {
      {"/files/report.xlsx", file_route(XLSX, "report", "attachment; filename=\"report.xlsx\"")},
      {"/files/sheet.xlsx", file_route(XLSX, "sheet")},
      {"/files/table.bin", file_route("application/octet-stream", "octets")},
      {"/files/hostile", file_route("text/plain", "hostile", "attachment; filename=\"../../.bashrc\"")},
      {"/desktop/app.zip", file_route("application/zip", "zip", "attachment; filename=\"app.zip\"")},
  };
}

// Where downloads go in the test's private home, which has no user-dirs file.
std::string download_dir() { return std::string(std::getenv("HOME")) + "/Downloads"; }

std::set<std::string> downloaded_files() {
  std::set<std::string> names;
  if (!std::filesystem::exists(download_dir())) return names;
  for (const auto& entry : std::filesystem::directory_iterator(download_dir())) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class DownloadTest : public test::OfflineWebSuite<routes> {
 protected:
  void SetUp() override { std::filesystem::remove_all(download_dir()); }

  // An own page whose links and script start downloads when the case runs its script.
  static void show_home() {
    const std::string body =
        "<a id='report' href='/files/report.xlsx'>report</a>"
        "<a id='sheet' href='/files/sheet.xlsx'>sheet</a>"
        "<a id='table' href='/files/table.bin'>table</a>"
        "<a id='hostile' href='/files/hostile'>hostile</a>";
    ASSERT_TRUE(test::load_html_and_wait(view(), test::page("home", body), HOME));
  }

  static void run(const std::string& script) { test::run_js(view(), script + "; 1"); }
  static void download(const std::string& address) { webkit_web_view_download_uri(view(), address.c_str()); }

};

TEST_F(DownloadTest, AllowedDownloadsAreSavedUnderAFreshName) {
  struct Case {
    const char* what;
    std::function<void()> start;
    std::string file;  // empty: whatever name the engine suggests
    std::string content;
  };
  const Case cases[] = {
      {"own host, attachment", [] { run("report.click()"); }, "report.xlsx", "report"},
      {"the same name again", [] { run("report.click()"); }, "report (1).xlsx", "report"},
      // A main-frame response the view cannot display becomes a download instead of nothing.
      {"own host, spreadsheet shown in the page", [] { run("sheet.click()"); }, "sheet.xlsx", "sheet"},
      {"own host, octet stream shown in the page", [] { run("table.click()"); }, "table.bin", "octets"},
      {"host below the product subdomain", [] { download("https://" + test::DOWNLOAD_HOST + "/desktop/app.zip"); },
       "app.zip", "zip"},
      {"own blob",
       [] {
         run("const a = document.createElement('a'); a.download = 'blob.txt';"
             "a.href = URL.createObjectURL(new Blob(['from a blob'])); document.body.append(a); a.click()");
       },
       "blob.txt", "from a blob"},
      // A page's own data: link is a navigation first, which the navigation hook refuses; the
      // engine's download of a data: address is what the download hook judges.
      {"data address", [] { download("data:text/plain,from%20data"); }, "", "from data"},
  };
  show_home();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = downloaded_files();
    test::LogCapture log;
    c.start();
    ASSERT_TRUE(test::wait_for_lines(log, "download", 1)) << log.text();
    EXPECT_EQ(test::area_lines(log, "download"), std::vector<std::string>{"finished success=true"});
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
    auto after = downloaded_files();
    for (const auto& name : before) after.erase(name);
    ASSERT_EQ(after.size(), 1u);
    if (!c.file.empty()) {
      EXPECT_EQ(*after.begin(), c.file);
    }
    EXPECT_EQ(test::read_file(download_dir() + "/" + *after.begin()), c.content);
    // The page that started the download is still shown, without an error page.
    EXPECT_EQ(test::title_of(view()), "home");
  }
}

TEST_F(DownloadTest, AHostileSuggestedNameLandsAsAPlainFileInTheDownloadDirectory) {
  show_home();
  test::LogCapture log;
  run("hostile.click()");
  ASSERT_TRUE(test::wait_for_lines(log, "download", 1));
  EXPECT_EQ(test::area_lines(log, "download"), std::vector<std::string>{"finished success=true"});
  const auto files = downloaded_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = *files.begin();
  EXPECT_FALSE(name.starts_with('.')) << name;
  EXPECT_TRUE(std::filesystem::is_regular_file(download_dir() + "/" + name)) << name;
  EXPECT_EQ(test::read_file(download_dir() + "/" + name), "hostile");
  for (const char* outside : {"HOME", "IVRA_TEST_WORK"}) {
    EXPECT_FALSE(std::filesystem::exists(std::string(std::getenv(outside)) + "/.bashrc")) << outside;
  }
}

TEST_F(DownloadTest, ADownloadThatCannotBeWrittenFinishesUnsuccessfully) {
  show_home();
  // A file where the download directory belongs: no file can be made below it, not even by root.
  test::write_file(download_dir(), "not a directory");
  test::LogCapture log;
  run("report.click()");
  ASSERT_TRUE(test::wait_for_lines(log, "download", 1)) << log.text();
  EXPECT_EQ(test::area_lines(log, "download"), std::vector<std::string>{"finished success=false"});
  EXPECT_EQ(test::read_file(download_dir()), "not a directory");
  EXPECT_EQ(test::title_of(view()), "home");
}

TEST_F(DownloadTest, RefusedDownloadsLeaveNoFileAndNoFinishedLine) {
  show_home();
  test::LogCapture log;
  download("https://example.com/files/report.xlsx");
  download("http://" + test::OWN_HOST + "/files/report.xlsx");
  download(OWN + ":8443/files/report.xlsx");
  download("https://desk@" + test::OWN_HOST + "/files/report.xlsx");
  ASSERT_TRUE(test::wait_for_lines(log, "download", 4));
  // An allowed download afterwards: once it has finished, refused ones would have too.
  download(OWN + "/files/sheet.xlsx");
  ASSERT_TRUE(test::wait_for_lines(log, "download", 5));
  EXPECT_EQ(test::area_lines(log, "download"), (std::vector<std::string>{
                                                   "blocked scheme=https host=#431ceb26",
                                                   "blocked scheme=http host=#42e34dfb",
                                                   "blocked scheme=https host=#42e34dfb",
                                                   "blocked scheme=https host=#42e34dfb",
                                                   "finished success=true",
                                               }));
  EXPECT_EQ(downloaded_files(), std::set<std::string>{"sheet.xlsx"});
}

}  // namespace
}  // namespace ivra
