/*
 * Checks, in a real WebKit view, which pages get a frozen, hidden, read-only `IvraQorShell` marker
 * on `window` from the marker script. One window, built once in `SetUpTestSuite` with the marker
 * script as its only main-frame script, is shared by the first three tests, and each load replaces
 * the page. The last test builds a fresh window for each case, with another script placed ahead of
 * the marker script, and destroys it afterwards.
 */
#include <gtest/gtest.h>

#include "gui_support.hpp"
#include "app/main_window.hpp"

namespace ivra {
namespace {

// Tries to overwrite, delete and mutate the marker, then reports its descriptor flags and whether
// the original object survived. Without an own property it yields "null". The `kind` mutation only
// lands if the object is not frozen, so a frozen marker still reports "webkitgtk".
constexpr const char* PROBE = R"JS(JSON.stringify((function () {
  var d = Object.getOwnPropertyDescriptor(window, 'IvraQorShell');
  if (!d) return null;
  var before = window.IvraQorShell;
  try { window.IvraQorShell = 1; } catch (e) {}
  try { delete window.IvraQorShell; } catch (e) {}
  try { before.kind = 'changed'; } catch (e) {}
  return {kind: before.kind, version: before.version, frozen: Object.isFrozen(before),
          writable: d.writable, enumerable: d.enumerable, configurable: d.configurable,
          listed: Object.keys(window).indexOf('IvraQorShell') >= 0, kept: window.IvraQorShell === before};
})()))JS";

class MarkerTest : public ::testing::Test {
 protected:
  // The app and window are allocated once and never freed, so they outlive every test in the
  // suite.
  static void SetUpTestSuite() {
    app_ = new shell::App(test::make_test_app());
    shell::WindowOptions options;
    // This version string is the one every expected probe result below carries.
    options.main_frame_scripts.push_back(marker_script("0.1.0"));
    // No policy hooks: pages the policy would refuse must still load here.
    window_ = new std::shared_ptr<shell::Window>(*shell::Window::create(*app_, test::test_window_config("probe"), options));
  }
  static WebKitWebView* view() { return (*window_)->web_view(); }
  static shell::App* app_;
  static std::shared_ptr<shell::Window>* window_;
};
shell::App* MarkerTest::app_ = nullptr;
std::shared_ptr<shell::Window>* MarkerTest::window_ = nullptr;

TEST_F(MarkerTest, OwnOriginsSeeAFrozenHiddenReadOnlyMarker) {
  // Both hosts must pass: the apex host and the www host.
  for (const char* base : {"https://ivra.example/business/app/", "https://www.ivra.example/x"}) {
    ASSERT_TRUE(test::load_html_and_wait(view(), "<p>own</p>", base));
    EXPECT_EQ(test::run_js(view(), PROBE),
              R"({"kind":"webkitgtk","version":"0.1.0","frozen":true,"writable":false,"enumerable":false,)"
              R"("configurable":false,"listed":false,"kept":true})")
        << base;
  }
}

TEST_F(MarkerTest, OtherOriginsAndSubFramesSeeNothing) {
  // Each entry differs from an own origin in one respect only: scheme, port, host or subdomain.
  // None of them may see the marker.
  for (const char* base : {"http://ivra.example/", "https://ivra.example:8443/", "https://hcaptcha.com/",
                           "https://challenges.cloudflare.com/", "https://example.com/", "https://sub.ivra.example/"}) {
    ASSERT_TRUE(test::load_html_and_wait(view(), "<p>other</p>", base));
    EXPECT_EQ(test::run_js(view(), PROBE), "null") << base;
  }
  // The srcdoc frame shares the parent's origin, yet must still lack the marker, so the main-frame
  // restriction is checked apart from the origin rule.
  ASSERT_TRUE(test::load_html_and_wait(view(), "<iframe srcdoc='<p>inner</p>'></iframe>", "https://ivra.example/"));
  EXPECT_EQ(test::run_js(view(), "String(Object.getOwnPropertyDescriptor(document.querySelector('iframe')"
                                 ".contentWindow, 'IvraQorShell') === undefined)"),
            "true");
}

TEST_F(MarkerTest, AnInlinePageScriptAlreadySeesTheMarker) {
  // The inline script runs while the page is still parsing. JSON.stringify shows only the
  // enumerable fields, kind and version.
  ASSERT_TRUE(test::load_html_and_wait(
      view(), "<script>document.title = JSON.stringify(window.IvraQorShell);</script>", "https://ivra.example/"));
  EXPECT_EQ(test::run_js(view(), "document.title"), R"({"kind":"webkitgtk","version":"0.1.0"})");
}

// Something that ran before the marker script (another document-start script) already defined the
// name: a plain value is replaced by the marker; a fixed one stays, the script's exception goes
// nowhere and the page's own scripts still run.
TEST_F(MarkerTest, ANameDefinedBeforeTheScriptIsReplacedOrLeftWithoutBreakingThePage) {
  const struct {
    const char* label;
    const char* defined_first;
    const char* probe;
    std::string expected;
  } cases[] = {
      {"preset-plain", "window.IvraQorShell = {kind: 'page'};", PROBE,
       R"({"kind":"webkitgtk","version":"0.1.0","frozen":true,"writable":false,"enumerable":false,)"
       R"("configurable":false,"listed":false,"kept":true})"},
      {"preset-fixed",
       "Object.defineProperty(window, 'IvraQorShell', {value: 'page', writable: false, configurable: false});",
       "JSON.stringify(window.IvraQorShell)", R"("page")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    shell::WindowOptions options;
    // Order matters here: the first script runs before the marker script and defines the name
    // first.
    options.main_frame_scripts = {c.defined_first, marker_script("0.1.0")};
    auto window = shell::Window::create(*app_, test::test_window_config(c.label), options);
    ASSERT_TRUE(window);
    WebKitWebView* preset = (*window)->web_view();
    // Setting pageRan proves a throwing marker script did not stop the page's own script.
    ASSERT_TRUE(test::load_html_and_wait(preset, "<script>window.pageRan = true;</script>", "https://ivra.example/"));
    EXPECT_EQ(test::run_js(preset, "String(window.pageRan)"), "true");
    // For preset-fixed, the non-configurable value "page" must survive unchanged.
    EXPECT_EQ(test::run_js(preset, c.probe), c.expected);
    (*window)->destroy();
  }
}

}  // namespace
}  // namespace ivra
