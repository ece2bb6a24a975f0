// What the main window shows when a page cannot be loaded, and how it recovers when its web
// process dies: a real web view, a real failing network path and real kills.
#include <gtest/gtest.h>
#include <signal.h>

#include "nav_support.hpp"

namespace ivra {
namespace {

using test::HOME;

constexpr const char* ERROR_TITLE = "페이지를 열 수 없습니다";

// Never from a cache, so that every load of the page shows in the server's log.
nlohmann::json routes() {
  auto home = test::html_route("home");
  home["headers"]["Cache-Control"] = "no-store";
  return {{"/business/app/", home}};
}

class ErrorPageTest : public test::OfflineWebSuite<routes> {
 protected:
  // Only a test that left the network failing routes it again: setting the proxy while the next
  // test's first load is on its way can fail that load.
  void TearDown() override {
    if (offline_) go_online();
  }

  // Fails the next loads in the network layer, as when offline: the proxy is a port nobody listens on.
  static void go_offline() {
    test::OfflineWeb::use_proxy("http://127.0.0.1:" + std::to_string(test::unused_port()));
    offline_ = true;
  }
  static void go_online() {
    web_->route_web_context();
    offline_ = false;
  }

  // Loads the home address and waits until a document is committed and finished under it: the
  // page, or the error page shown in its place. Whatever the view showed before (the error page
  // from an earlier attempt) cannot be mistaken for the outcome.
  static bool load_home() {
    if (!test::spin_until([] { return !webkit_web_view_is_loading(view()); })) return false;
    return test::load_and_wait(view(), [] { ASSERT_TRUE(world_->window->load_url(HOME)); }, HOME);
  }

  static bool wait_for_title(const std::string& title) {
    return test::spin_until([&] { return test::title_of(view()) == title; });
  }

  static inline bool offline_ = false;
};

// Keeps a picture of the screen for people to look at, once the page is painted: until then the
// window is one flat colour, while rendered text brings hundreds.
void take_screenshot(const std::string& name) {
  const std::string dir = std::string(IVRA_BINARY_DIR) + "/test-artifacts";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + name;
  const std::string colours = test::make_temp_dir("screenshot") + "/colours";
  const bool painted = test::spin_until([&] {
    return test::run_program({"import", "-window", "root", path}) &&
           test::run_program({"convert", path, "-format", "%k", "info:" + colours}) &&
           std::stoi(test::read_file(colours)) > 16;
  });
  EXPECT_TRUE(painted) << path;
}

TEST_F(ErrorPageTest, AFailedLoadShowsTheShellsOwnKoreanPage) {
  go_offline();
  ASSERT_TRUE(load_home());
  ASSERT_EQ(test::title_of(view()), ERROR_TITLE);
  EXPECT_EQ(test::js_string(view(),
                            "JSON.stringify({lang: document.documentElement.lang, h1: document.querySelector('h1')"
                            ".textContent, sentences: document.querySelectorAll('p').length,"
                            "button: document.querySelector('button').textContent})"),
            std::string(R"({"lang":"ko","h1":")") + ERROR_TITLE + R"(","sentences":1,"button":"다시 시도"})");
  // One Korean sentence that names the connection as the cause, and none of the engine's own
  // English text.
  const std::string sentence = test::js_string(view(), "document.querySelector('p').textContent");
  EXPECT_NE(sentence.find("네트워크"), std::string::npos) << sentence;
  EXPECT_EQ(test::js_string(view(), "String(/[A-Za-z]/.test(document.body.innerText))"), "false");
  EXPECT_EQ(webkit_web_view_get_uri(view()), HOME);
  take_screenshot("error-page.png");
}

TEST_F(ErrorPageTest, RetryingFromTheErrorPageLoadsTheFailedAddressAgain) {
  const std::pair<const char*, std::function<void()>> retries[] = {
      {"the page's button", [] { ASSERT_TRUE(test::click(view(), "button")); }},
      {"the window's reload", [] { ASSERT_TRUE(world_->window->reload()); }},
  };
  for (const auto& [how, retry] : retries) {
    SCOPED_TRACE(how);
    go_offline();
    ASSERT_TRUE(load_home());
    ASSERT_EQ(test::title_of(view()), ERROR_TITLE);
    go_online();
    const auto requests_before = web_->https_count("/business/app/");
    retry();
    ASSERT_TRUE(wait_for_title("home"));
    ASSERT_TRUE(test::spin_until([&] { return !webkit_web_view_is_loading(view()); }));
    EXPECT_EQ(webkit_web_view_get_uri(view()), HOME);
    EXPECT_EQ(web_->https_count("/business/app/"), requests_before + 1);
  }
}

TEST_F(ErrorPageTest, AKilledWebProcessIsReloadedThreeTimesAMinuteThenTheErrorPageIsShown) {
  ASSERT_TRUE(load_home());
  ASSERT_EQ(test::title_of(view()), "home");
  for (int kill = 1; kill <= 4; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const auto requests_before = web_->https_count("/business/app/");
    test::LogCapture log;
    const auto processes = test::web_processes();
    ASSERT_FALSE(processes.empty());
    for (const pid_t pid : processes) ::kill(pid, SIGKILL);
    ASSERT_TRUE(test::wait_for_lines(log, "nav", 1));
    if (kill <= 3) {
      EXPECT_EQ(test::area_lines(log, "nav"),
                std::vector<std::string>{"web_process_terminated reason=crashed → reload"});
      // The title outlives the process, so the server's log shows that the page came back.
      ASSERT_TRUE(test::spin_until([&] { return web_->https_count("/business/app/") > requests_before; }));
      ASSERT_TRUE(test::spin_until([&] { return !webkit_web_view_is_loading(view()); }));
      EXPECT_EQ(test::title_of(view()), "home");
      EXPECT_EQ(web_->https_count("/business/app/"), requests_before + 1);
    } else {
      EXPECT_EQ(test::area_lines(log, "nav"),
                std::vector<std::string>{"web_process_terminated reason=crashed → error_page"});
      ASSERT_TRUE(wait_for_title(ERROR_TITLE));
      EXPECT_EQ(webkit_web_view_get_uri(view()), HOME);
    }
  }
}

}  // namespace
}  // namespace ivra
