// The main window's navigation and new-window decisions, seen from a real web view: what stays in
// the view, what reaches the desktop's opener (a recording fake), what is refused, and the lines
// each writes.
#include <gtest/gtest.h>

#include "instance/deep_links.hpp"
#include "nav_support.hpp"

namespace ivra {
namespace {

using test::HOME;
using test::OWN;

// The host tag of example.com, worked out by hand: FNV-1a 32 over "example.com".
constexpr const char* EXAMPLE_TAG = "#431ceb26";

using Launches = std::vector<std::vector<std::string>>;

nlohmann::json routes() {
  return {
      {"/business/app/next", test::html_route("next")},
      {"/business/app/popup", test::html_route("popup")},
      {"/framed", test::html_route("framed")},
      {"/captcha/v1/frame.html", test::html_route("captcha")},
  };
}

class NavigationTest : public test::OfflineWebSuite<routes> {
 protected:
  static void SetUpTestSuite() {
    opener_ = new test::FakeOpener;
    OfflineWebSuite::SetUpTestSuite();
  }

  // Shows an own page (the home address) with the given body and waits until it is loaded.
  static void show_home(const std::string& body) {
    ASSERT_TRUE(test::load_html_and_wait(view(), test::page("home", body), HOME));
  }

  // The launches since the test, or its current case, started.
  Launches new_launches() const {
    auto all = opener_->calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(launches_before_), all.end()};
  }

  void SetUp() override { launches_before_ = opener_->calls().size(); }

  static test::FakeOpener* opener_;
  std::size_t launches_before_ = 0;
};
test::FakeOpener* NavigationTest::opener_ = nullptr;

TEST_F(NavigationTest, EveryWayToLeaveThePageIsJudgedByWhereItLeads) {
  // How the page asks: a real pointer click (with keys held), an address loaded into the view, a
  // window-open request from a script the test runs (which counts as a user gesture), and one from
  // the page's own timer, which is no gesture and must reach the hook all the same.
  enum class Trigger { Click, Load, Script, Timer };
  struct Case {
    const char* what;
    Trigger trigger;
    std::string target;  // Click: the link's attributes; Load: the address; Script, Timer: window.open's arguments
    std::vector<std::string> keys;   // held during a click
    std::vector<std::string> lines;  // in area nav
    Launches launches;
    std::string title = "home";  // the page shown afterwards: "home" when the view stayed
  };
  const std::string browser_navigate = std::string("browser via=navigate scheme=https host=") + EXAMPLE_TAG;
  const std::string browser_new_window = std::string("browser via=new_window scheme=https host=") + EXAMPLE_TAG;
  const Case cases[] = {
      // Modified clicks are ordinary navigations of this view: nothing in the page swallows them.
      {"click: own page", Trigger::Click, "href='" + OWN + "/business/app/next'", {}, {}, {}, "next"},
      {"click: own page, ctrl", Trigger::Click, "href='" + OWN + "/business/app/next'", {"ctrl"}, {}, {}, "next"},
      {"click: outside page", Trigger::Click, "href='https://example.com/a?b=1#c'", {}, {browser_navigate},
       {{"https://example.com/a?b=1#c"}}},
      {"click: outside page, shift", Trigger::Click, "href='https://example.com/shift'", {"shift"},
       {browser_navigate}, {{"https://example.com/shift"}}},
      {"click: outside page, ctrl", Trigger::Click, "href='https://example.com/ctrl'", {"ctrl"},
       {browser_navigate}, {{"https://example.com/ctrl"}}},
      {"click: outside page, new window", Trigger::Click, "target='_blank' href='https://example.com/blank'", {},
       {browser_new_window}, {{"https://example.com/blank"}}},
      {"click: mail", Trigger::Click, "href='mailto:desk@example.com'", {},
       {"browser via=navigate scheme=mailto host=-"}, {{"mailto:desk@example.com"}}},
      {"click: telephone", Trigger::Click, "href='tel:+8221234567'", {},
       {"blocked via=navigate reason=scheme scheme=tel"}, {}},
      {"click: data", Trigger::Click, "href='data:text/html,hi'", {}, {"blocked via=navigate reason=data scheme=data"},
       {}},
      // Written without "//", the host is read as the scheme: the line carries its tag, not the name.
      {"click: host as scheme", Trigger::Click, "href='payroll.corp.example:8080/q'", {},
       {"blocked via=navigate reason=scheme scheme=#16488720"}, {}},
      // The engine refuses a page's links to local files itself; what the shell loads is still asked.
      {"load: local file", Trigger::Load, "file:///etc/passwd", {}, {"blocked via=navigate reason=scheme scheme=file"},
       {}},
      {"load: own host over http", Trigger::Load, "http://" + test::OWN_HOST + "/business/app/", {},
       {"browser via=navigate scheme=http host=#42e34dfb"}, {{"http://" + test::OWN_HOST + "/business/app/"}}},
      {"load: about page", Trigger::Load, "about:config", {}, {"blocked via=navigate reason=about scheme=about"}, {}},
      {"script: no address", Trigger::Script, "", {}, {"new_window dropped reason=non_page scheme=about"}, {}},
      {"script: own host with a user name", Trigger::Script,
       "'https://desk@" + test::OWN_HOST + "/business/app/next'", {},
       {"blocked via=new_window reason=userinfo scheme=https"}, {}},
      {"script: outside page", Trigger::Script, "'https://example.com/popup'", {}, {browser_new_window},
       {{"https://example.com/popup"}}},
      {"script: captcha page", Trigger::Script, "'https://hcaptcha.com/'", {},
       {"new_window dropped reason=non_page scheme=https"}, {}},
      {"script: own page", Trigger::Script, "'" + OWN + "/business/app/popup'", {}, {}, {}, "popup"},
      {"timer: outside page", Trigger::Timer, "'https://example.com/timer'", {}, {browser_new_window},
       {{"https://example.com/timer"}}},
      {"timer: host as scheme", Trigger::Timer, "'files.intranet.example:8443/report'", {},
       {"blocked via=new_window reason=scheme scheme=#6f6920c1"}, {}},
      {"timer: own page", Trigger::Timer, "'" + OWN + "/business/app/popup'", {}, {}, {}, "popup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // From before the page is shown: a timer's request may come while it is still loading.
    launches_before_ = opener_->calls().size();
    test::LogCapture log;
    switch (c.trigger) {
      case Trigger::Click: show_home("<p style='font-size:40px'><a id='link' " + c.target + ">go</a></p>"); break;
      case Trigger::Timer: show_home("<script>setTimeout(() => window.open(" + c.target + "), 50)</script>"); break;
      case Trigger::Load:
      case Trigger::Script: show_home(""); break;
    }
    switch (c.trigger) {
      case Trigger::Click: ASSERT_TRUE(test::click(view(), "#link", c.keys)); break;
      case Trigger::Load: webkit_web_view_load_uri(view(), c.target.c_str()); break;
      case Trigger::Script: test::run_js(view(), "window.open(" + c.target + "), 'done'"); break;
      case Trigger::Timer: break;
    }
    if (c.title != "home") {
      ASSERT_TRUE(test::spin_until([&] { return test::title_of(view()) == c.title; }));
    } else {
      ASSERT_TRUE(test::wait_for_lines(log, "nav", c.lines.size()));
      EXPECT_EQ(test::title_of(view()), "home");
    }
    EXPECT_EQ(test::area_lines(log, "nav"), c.lines);
    EXPECT_EQ(new_launches(), c.launches);
    EXPECT_EQ(world_->app.windows().size(), 1u);
  }
}

TEST_F(NavigationTest, ASecondClickWithinTwoSecondsIsLoggedButNotLaunched) {
  show_home("<p style='font-size:40px'><a id='link' href='https://example.com/twice'>go</a></p>");
  test::LogCapture log;
  // Both clicks from one script, so that they are surely within the two seconds.
  ASSERT_EQ(test::run_js(view(), "link.click(); link.click(); 1"), "1");
  ASSERT_TRUE(test::wait_for_lines(log, "nav", 2));
  const std::string browser = std::string("browser via=navigate scheme=https host=") + EXAMPLE_TAG;
  EXPECT_EQ(test::area_lines(log, "nav"), (std::vector<std::string>{browser, browser}));
  EXPECT_EQ(test::area_lines(log, "browser"), std::vector<std::string>{"skipped reason=repeat_within_window"});
  EXPECT_EQ(new_launches(), (Launches{{"https://example.com/twice"}}));
}

TEST_F(NavigationTest, SubFramesAreJudgedLikeTheMainFrame) {
  test::LogCapture log;
  show_home(
      "<iframe src='https://example.com/framed'></iframe>"
      "<iframe src='https://newassets.hcaptcha.com/captcha/v1/frame.html'></iframe>");
  // The outside frame was never requested: it stays empty and its address went to the opener.
  EXPECT_EQ(web_->https_count("/framed"), 0u);
  EXPECT_EQ(new_launches(), (Launches{{"https://example.com/framed"}}));
  EXPECT_EQ(test::area_lines(log, "nav"),
            std::vector<std::string>{std::string("browser via=navigate scheme=https host=") + EXAMPLE_TAG});
  // The captcha provider's frame loaded, silently.
  EXPECT_EQ(web_->https_count("/captcha/v1/frame.html"), 1u);
}

TEST_F(NavigationTest, LogLinesNameASchemeOnlyWhenItCannotBeAPlace) {
  // Every line that carries a scheme, each fed an address whose "scheme" is a host name (a link
  // written without "//") and one with a real scheme. Host tags and scheme tags are FNV-1a worked
  // out by hand.
  const auto parse = [](const std::string& text) { return *Url::parse(text); };
  const auto failing_open = [](const std::string&) -> std::expected<void, Error> {
    return std::unexpected(Error::other("no opener"));
  };
  struct Case {
    const char* line;
    std::function<void()> cause;
    std::string area;
    std::string expected;
  };
  const shell::App& app = world_->app;
  const Case cases[] = {
      {"nav blocked", [&] { navigation_hook(app, "payroll.corp.example:8080/q"); }, "nav",
       "blocked via=navigate reason=scheme scheme=#16488720"},
      {"nav blocked, real scheme", [&] { navigation_hook(app, "ftp://example.com/a"); }, "nav",
       "blocked via=navigate reason=scheme scheme=ftp"},
      {"nav blocked, new window", [&] { new_window_hook(app, "files.intranet.example:8443/report"); }, "nav",
       "blocked via=new_window reason=scheme scheme=#6f6920c1"},
      {"nav browser", [&] { navigation_hook(app, "https://example.com/log"); }, "nav",
       std::string("browser via=navigate scheme=https host=") + EXAMPLE_TAG},
      {"nav new_window non_page", [&] { new_window_hook(app, "about:blank"); }, "nav",
       "new_window dropped reason=non_page scheme=about"},
      {"download blocked", [] { download_hook("payroll.corp.example:8080/q"); }, "download",
       "blocked scheme=#16488720 host=-"},
      {"download blocked, real scheme", [] { download_hook("mailto:desk@example.com"); }, "download",
       "blocked scheme=mailto host=-"},
      {"browser open failed",
       [&] {
         ExternalThrottle throttle;
         open_external_with(throttle, parse("files.intranet.example:8443/report"), failing_open);
       },
       "browser", "open failed scheme=#6f6920c1 host=- err=other"},
      {"browser open failed, real scheme",
       [&] {
         ExternalThrottle throttle;
         open_external_with(throttle, parse("https://example.com/x"), failing_open);
       },
       "browser", std::string("open failed scheme=https host=") + EXAMPLE_TAG + " err=other"},
      {"deeplink rejected", [&] { route_deep_links(deep_link_window(app), {parse("payroll.corp.example:8080/q")}); }, "deeplink",
       "rejected reason=scheme scheme=#16488720"},
      {"deeplink rejected, real scheme", [&] { route_deep_links(deep_link_window(app), {parse("ivra-qor://home/")}); }, "deeplink",
       "rejected reason=host scheme=ivra-qor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::LogCapture log;
    c.cause();
    ASSERT_TRUE(test::wait_for_lines(log, c.area, 1));
    EXPECT_EQ(test::area_lines(log, c.area).front(), c.expected);
    EXPECT_EQ(log.text().find("payroll"), std::string::npos);
    EXPECT_EQ(log.text().find("intranet"), std::string::npos);
  }
}

TEST_F(NavigationTest, AnOwnPageAskedForWithoutAMainWindowIsDropped) {
  // An application of its own, with the throttle but no window labelled main.
  shell::App bare = test::make_test_app();
  bare.manage(std::make_shared<ExternalThrottle>());
  test::LogCapture log;
  new_window_hook(bare, OWN + "/business/app/popup");
  EXPECT_EQ(test::area_lines(log, "nav"), std::vector<std::string>{"new_window dropped reason=no_main_window"});
  EXPECT_EQ(world_->app.windows().size(), 1u);
}

TEST_F(NavigationTest, ThePageIsDeniedEveryPermission) {
  show_home("");
  test::run_js(view(),
               "window.answers = {};"
               "Notification.requestPermission().then(p => window.answers.notification = p);"
               "navigator.geolocation.getCurrentPosition(() => window.answers.location = 'granted',"
               "  e => window.answers.location = e.code === e.PERMISSION_DENIED ? 'denied' : 'error ' + e.code); 1");
  ASSERT_TRUE(test::spin_until([] { return test::js_string(view(), "Object.keys(window.answers).length") == "2"; }));
  EXPECT_EQ(test::js_string(view(), "JSON.stringify(window.answers)"),
            R"({"notification":"denied","location":"denied"})");
}

}  // namespace
}  // namespace ivra
