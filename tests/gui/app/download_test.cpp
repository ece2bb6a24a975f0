// Downloads in a real web view: which ones the main window's download hook lets through, where
// they land and under which name, and that refused ones leave nothing behind.
#include <gtest/gtest.h>

#include <set>

#include "app/download_notice.hpp"
#include "fake_desktop.hpp"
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
      {"/files/markup", file_route("application/pdf", "%PDF", "attachment; filename=\"<b>&x<i>.pdf\"")},
      {"/files/notes.txt", file_route("text/plain", "notes", "attachment; filename=\"notes.txt\"")},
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

// The desktop's default application for text files: a script that records what it was given.
void install_text_viewer() {
  const std::string data = std::getenv("XDG_DATA_HOME");
  const std::string opened = std::string(std::getenv("IVRA_TEST_WORK")) + "/opened";
  test::write_file(data + "/viewer.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened + "'\n", 0755);
  std::filesystem::create_directories(data + "/applications");
  test::write_file(data + "/applications/ivra-test-viewer.desktop",
                   "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + data +
                       "/viewer.sh %f\nMimeType=text/plain;inode/directory;\nNoDisplay=true\n");
  test::write_file(std::string(std::getenv("XDG_CONFIG_HOME")) + "/mimeapps.list",
                   "[Default Applications]\ntext/plain=ivra-test-viewer.desktop\n"
                   "inode/directory=ivra-test-viewer.desktop\n");
}

std::string opened_files() {
  const std::string path = std::string(std::getenv("IVRA_TEST_WORK")) + "/opened";
  return std::filesystem::exists(path) ? test::read_file(path) : "";
}

std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri;
  g_free(uri);
  return out;
}

class DownloadTest : public test::OfflineWebSuite<routes> {
 protected:
  static void SetUpTestSuite() {
    install_text_viewer();
    // A service that reads markup in the body, as most do: a file name must reach it escaped.
    desktop_ = new test::FakeDesktop({"actions", "body", "body-markup"});
    OfflineWebSuite::SetUpTestSuite();
  }
  void SetUp() override { std::filesystem::remove_all(download_dir()); }

  static test::FakeDesktop::Notice wait_for_notice(std::size_t count) {
    EXPECT_TRUE(test::spin_until([count] { return desktop_->notices().size() >= count; }));
    return desktop_->notices().at(count - 1);
  }

  static inline test::FakeDesktop* desktop_ = nullptr;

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
  const std::size_t before = desktop_->notices().size();
  test::LogCapture log;
  run("report.click()");
  ASSERT_TRUE(test::wait_for_lines(log, "download", 1)) << log.text();
  EXPECT_EQ(test::area_lines(log, "download"), std::vector<std::string>{"finished success=false"});
  EXPECT_EQ(test::read_file(download_dir()), "not a directory");
  EXPECT_EQ(test::title_of(view()), "home");
  const auto notice = wait_for_notice(before + 1);
  EXPECT_EQ(notice.summary, DOWNLOAD_FAILED_SUMMARY);
  EXPECT_EQ(notice.category, "transfer.error");
  EXPECT_TRUE(notice.actions.empty());
}

TEST_F(DownloadTest, AFinishedDownloadIsAnnouncedWithItsNameAsText) {
  show_home();
  test::LogCapture log;
  const std::size_t before = desktop_->notices().size();
  run("location.href = '/files/markup'");
  const auto notice = wait_for_notice(before + 1);
  EXPECT_EQ(notice.app_name, "Ivra Business");
  EXPECT_EQ(notice.summary, DOWNLOAD_DONE_SUMMARY);
  EXPECT_EQ(notice.category, "transfer.complete");
  // The engine itself turns the angle brackets into "_"; the ampersand stays, and the body carries
  // the saved name escaped for the markup the service reads, so the user sees it as it is.
  EXPECT_EQ(downloaded_files(), std::set<std::string>{"_b_&x_i_.pdf"});
  EXPECT_EQ(notice.body, "_b_&amp;x_i_.pdf");
  EXPECT_EQ(notice.actions, (std::vector<std::string>{ACTION_OPEN, ACTION_OPEN_LABEL, ACTION_SHOW_IN_FOLDER,
                                                      ACTION_SHOW_IN_FOLDER_LABEL}));
  EXPECT_EQ(test::area_lines(log, "download"), std::vector<std::string>{"finished success=true"});
}

TEST_F(DownloadTest, TheNotificationsActionsOpenTheFileAndShowItInItsFolder) {
  show_home();
  const std::size_t before = desktop_->notices().size();
  run("location.href = '/files/notes.txt'");
  const auto notice = wait_for_notice(before + 1);
  const std::string file = download_dir() + "/notes.txt";
  ASSERT_EQ(notice.body, "notes.txt");

  // Only the service that showed the notification speaks for it: another peer's claim is ignored.
  test::FakeDesktop::spoof_action(notice.sender, notice.id, ACTION_SHOW_IN_FOLDER);
  desktop_->invoke(notice.id, ACTION_OPEN);
  ASSERT_TRUE(test::spin_until([] { return !opened_files().empty(); })) << "the default application never ran";
  EXPECT_EQ(opened_files(), file + "\n");

  desktop_->invoke(notice.id, ACTION_SHOW_IN_FOLDER);
  ASSERT_TRUE(test::spin_until([] { return !desktop_->shown_items().empty(); }));
  EXPECT_EQ(desktop_->shown_items(), std::vector<std::vector<std::string>>{{file_uri(file)}});
  // An action of a notification id the service never gave out does nothing either.
  desktop_->invoke(notice.id + 1000, ACTION_OPEN);
  desktop_->invoke(notice.id, ACTION_SHOW_IN_FOLDER);
  ASSERT_TRUE(test::spin_until([] { return desktop_->shown_items().size() == 2; }));
  EXPECT_EQ(opened_files(), file + "\n");

  // Without a file manager on the bus the folder itself is opened, with what opens folders.
  ASSERT_TRUE(desktop_->stop_file_manager());
  desktop_->invoke(notice.id, ACTION_SHOW_IN_FOLDER);
  ASSERT_TRUE(test::spin_until([&] { return opened_files() != file + "\n"; }));
  EXPECT_EQ(opened_files(), file + "\n" + download_dir() + "\n");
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
