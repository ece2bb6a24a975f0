// The main window's navigation and new-window decisions, seen from a real web view: what stays in
// the view, what reaches the desktop's opener (a recording fake), what is refused, and the lines
// each writes.
#include <gtest/gtest.h>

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

TEST_F(NavigationTest, ClicksAreJudgedByWhereTheLinkLeads) {
  // Modified clicks are ordinary navigations of this view: nothing in the page swallows them.
  struct Case {
    const char* what;
    std::string anchor;             // the link's attributes
    std::vector<std::string> keys;  // held during the click
    std::string line;               // empty: the view navigates to the link instead
    Launches launches;
  };
  const Case cases[] = {
      {"own page", "href='" + OWN + "/business/app/next'", {}, "", {}},
      {"own page, ctrl", "href='" + OWN + "/business/app/next'", {"ctrl"}, "", {}},
      {"outside page",
       "href='https://example.com/a?b=1#c'",
       {},
       std::string("browser via=navigate scheme=https host=") + EXAMPLE_TAG,
       {{"https://example.com/a?b=1#c"}}},
      {"outside page, shift",
       "href='https://example.com/shift'",
       {"shift"},
       std::string("browser via=navigate scheme=https host=") + EXAMPLE_TAG,
       {{"https://example.com/shift"}}},
      {"outside page, ctrl",
       "href='https://example.com/ctrl'",
       {"ctrl"},
       std::string("browser via=navigate scheme=https host=") + EXAMPLE_TAG,
       {{"https://example.com/ctrl"}}},
      {"outside page, new window",
       "target='_blank' href='https://example.com/blank'",
       {},
       std::string("browser via=new_window scheme=https host=") + EXAMPLE_TAG,
       {{"https://example.com/blank"}}},
      {"mail",
       "href='mailto:desk@example.com'",
       {},
       "browser via=navigate scheme=mailto host=-",
       {{"mailto:desk@example.com"}}},
      {"telephone", "href='tel:+8221234567'", {}, "blocked via=navigate reason=scheme scheme=tel", {}},
      {"data", "href='data:text/html,hi'", {}, "blocked via=navigate reason=data scheme=data", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    show_home("<p style='font-size:40px'><a id='link' " + c.anchor + ">go</a></p>");
    launches_before_ = opener_->calls().size();
    test::LogCapture log;
    if (c.line.empty()) {
      ASSERT_TRUE(test::load_and_wait(view(), [&] { ASSERT_TRUE(test::click(view(), "#link", c.keys)); }));
      EXPECT_EQ(test::title_of(view()), "next");
      EXPECT_EQ(test::area_lines(log, "nav"), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(test::click(view(), "#link", c.keys));
      ASSERT_TRUE(test::wait_for_lines(log, "nav", 1));
      EXPECT_EQ(test::area_lines(log, "nav"), std::vector<std::string>{c.line});
      EXPECT_EQ(test::title_of(view()), "home");
    }
    EXPECT_EQ(new_launches(), c.launches);
  }
}

TEST_F(NavigationTest, AddressesLoadedIntoTheViewAreJudgedToo) {
  // The engine refuses a page's links to local files itself; what the shell loads is still asked.
  struct Case {
    std::string address;
    std::string line;
    Launches launches;
  };
  const Case cases[] = {
      {"file:///etc/passwd", "blocked via=navigate reason=scheme scheme=file", {}},
      {"http://" + test::OWN_HOST + "/business/app/",
       "browser via=navigate scheme=http host=#42e34dfb",
       {{"http://" + test::OWN_HOST + "/business/app/"}}},
      {"about:config", "blocked via=navigate reason=about scheme=about", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    show_home("");
    launches_before_ = opener_->calls().size();
    test::LogCapture log;
    webkit_web_view_load_uri(view(), c.address.c_str());
    ASSERT_TRUE(test::wait_for_lines(log, "nav", 1));
    EXPECT_EQ(test::area_lines(log, "nav"), std::vector<std::string>{c.line});
    EXPECT_EQ(new_launches(), c.launches);
    EXPECT_EQ(test::title_of(view()), "home");
  }
}

TEST_F(NavigationTest, ASecondClickWithinTwoSecondsIsLoggedButNotLaunched) {
  show_home("<p style='font-size:40px'><a id='link' href='https://example.com/twice'>go</a></p>");
  test::LogCapture log;
  // Both clicks from one script, so that they are surely within the two seconds.
  test::run_js(view(), "link.click(); link.click(); 1");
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

TEST_F(NavigationTest, NewWindowRequestsNeverOpenAWindow) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> lines;
    Launches launches;
  };
  const Case cases[] = {
      {"no address", "window.open()", {"new_window dropped reason=non_page scheme=about"}, {}},
      {"own host with a user name",
       "window.open('https://desk@" + test::OWN_HOST + "/business/app/next')",
       {"blocked via=new_window reason=userinfo scheme=https"},
       {}},
      {"outside page",
       "window.open('https://example.com/popup')",
       {std::string("browser via=new_window scheme=https host=") + EXAMPLE_TAG},
       {{"https://example.com/popup"}}},
      {"captcha page", "window.open('https://hcaptcha.com/')", {"new_window dropped reason=non_page scheme=https"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    show_home("");
    launches_before_ = opener_->calls().size();
    test::LogCapture log;
    test::run_js(view(), c.script + ", 'done'");
    ASSERT_TRUE(test::wait_for_lines(log, "nav", c.lines.size()));
    EXPECT_EQ(test::area_lines(log, "nav"), c.lines);
    EXPECT_EQ(new_launches(), c.launches);
    EXPECT_EQ(world_->app.windows().size(), 1u);
    EXPECT_EQ(test::title_of(view()), "home");
  }
}

TEST_F(NavigationTest, AnOwnPageAskedForInANewWindowOpensInTheMainWindow) {
  show_home("");
  test::LogCapture log;
  ASSERT_TRUE(
      test::load_and_wait(view(), [] { test::run_js(view(), "window.open('" + OWN + "/business/app/popup'), 1"); }));
  EXPECT_EQ(test::title_of(view()), "popup");
  EXPECT_EQ(webkit_web_view_get_uri(view()), OWN + "/business/app/popup");
  EXPECT_EQ(world_->app.windows().size(), 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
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
