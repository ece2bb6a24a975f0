// Deep links routed into the main window, and the main window brought to the front, against real
// windows whose requests can be made to fail.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "gui_support.hpp"
#include "instance/deep_links.hpp"
#include "app/main_window.hpp"
#include "test_support.hpp"

namespace ivra {
namespace {

struct World {
  shell::App app;
  std::shared_ptr<shell::Window> window;
};

// An application with one window labelled `label` (the main window, or another one) whose listed
// requests fail. Worlds stay until the program ends, as the program's windows do.
World& open_world(const std::string& label, const std::vector<std::string>& failing) {
  // Allocated once and never freed, so every world lives until the program ends. Each call adds a
  // new one, so no two cases ever share a window.
  static auto* const worlds = new std::vector<std::unique_ptr<World>>;
  // Each world gets a fresh test app, so a window left behind by an earlier case cannot be found
  // by the code under test.
  shell::App app = test::make_test_app();
  auto window = shell::Window::create(app, test::test_window_config(label), {});
  // A window that cannot be created ends the test with the error's text instead of leaving a null
  // window to crash on later.
  if (!window) throw std::runtime_error(window.error().text);
  // The operation name is both the request made to fail and the start of its error text, so a
  // failing "show" logs as "err=show refused", which is the form the expected lines use.
  for (const auto& operation : failing) (*window)->fail_for_testing(operation, Error::shell(operation + " refused"));
  // The returned reference points into the heap-held World, not into the vector, so it stays valid
  // when later calls make the vector grow.
  return *worlds->emplace_back(std::make_unique<World>(World{app, *window}));
}

// Parses each text without a base, so each text must be an absolute URL. A text that fails to
// parse fails the test and is dropped, so routing only ever receives URL records.
std::vector<Url> parse_all(const std::vector<std::string>& texts) {
  std::vector<Url> links;
  for (const auto& text : texts) {
    auto link = Url::parse(text);
    EXPECT_TRUE(link) << text;
    if (link) links.push_back(std::move(*link));
  }
  return links;
}

std::string shown_address(const World& world) {
  // Turns a null URI into an empty string, which the cases use to mean that nothing was loaded.
  const char* uri = webkit_web_view_get_uri(world.window->web_view());
  return uri ? uri : "";
}

TEST(RouteDeepLinks, TheLastAcceptableLinkOpensInTheMainWindowAndIsCounted) {
  const struct {
    const char* name;
    const char* window;
    std::vector<std::string> failing;
    std::vector<std::string> links;
    std::vector<std::string> lines;
    std::string shown;  // what the window was asked to load; empty: nothing
  } cases[] = {
      {"only the last acceptable link of several",
       "main",
       {},
       {"ivra-qor://app/first", "https://ivra.example/business/app/x", "ivra-qor://app/second?q=1#f",
        "ivra-qor://elsewhere/x"},
       {"[qor-desktop/deeplink] rejected reason=scheme scheme=https",
        "[qor-desktop/deeplink] rejected reason=host scheme=ivra-qor", "[qor-desktop/deeplink] opened total=4 rejected=2"},
       "https://ivra.example/business/app/second?q=1#f"},
      {"one of two",
       "main",
       {},
       {"ivra-qor://app/inbox", "mailto:someone@ivra.example"},
       {"[qor-desktop/deeplink] rejected reason=scheme scheme=mailto", "[qor-desktop/deeplink] opened total=2 rejected=1"},
       "https://ivra.example/business/app/inbox"},
      {"an empty list", "main", {}, {}, {"[qor-desktop/deeplink] nothing to open total=0 rejected=0"}, ""},
      {"nothing acceptable",
       "main",
       {},
       {"ivra-qor://someone@app/inbox"},
       {"[qor-desktop/deeplink] rejected reason=authority scheme=ivra-qor",
        "[qor-desktop/deeplink] nothing to open total=1 rejected=1"},
       ""},
      {"no main window", "other", {}, {"ivra-qor://app/inbox"}, {"[qor-desktop/deeplink] dropped reason=no_main_window"}, ""},
      {"a refused load still brings the window to the front",
       "main",
       {"load_url", "show"},
       {"ivra-qor://app/inbox"},
       {"[qor-desktop/deeplink] navigate failed err=load_url refused",
        "[qor-desktop/instance] focus step=show failed err=show refused"},
       ""},
  };
  // Each case opens its own world with its own failing requests, so the shown address reflects
  // only that case's routing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World& world = open_world(c.window, c.failing);
    // The capture starts after the world is opened, so the compared lines come only from routing.
    test::LogCapture log;
    // The target window is looked up from the app, so the case whose only window is labelled
    // "other" follows the no-main-window path.
    route_deep_links(deep_link_window(world.app), parse_all(c.links));
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(shown_address(world), c.shown);
  }
}

TEST(FocusMain, EveryStepRunsAndFailuresAreReportedInOrder) {
  const struct {
    const char* name;
    const char* window;
    std::vector<std::string> failing;
    std::vector<std::string> lines;
    bool shown;  // witness of the steps that ran: showing, and focusing, which presents the window
  } cases[] = {
      {"no main window", "other", {}, {"[qor-desktop/instance] focus skipped reason=no_main_window"}, false},
      {"every step works", "main", {}, {}, true},
      {"first and last step fail, showing is still done",
       "main",
       {"unminimize", "set_focus"},
       {"[qor-desktop/instance] focus step=unminimize failed err=unminimize refused",
        "[qor-desktop/instance] focus step=set_focus failed err=set_focus refused"},
       true},
      {"showing fails, focusing is still done",
       "main",
       {"unminimize", "show"},
       {"[qor-desktop/instance] focus step=unminimize failed err=unminimize refused",
        "[qor-desktop/instance] focus step=show failed err=show refused"},
       true},
      {"every step fails",
       "main",
       {"unminimize", "show", "set_focus"},
       {"[qor-desktop/instance] focus step=unminimize failed err=unminimize refused",
        "[qor-desktop/instance] focus step=show failed err=show refused",
        "[qor-desktop/instance] focus step=set_focus failed err=set_focus refused"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World& world = open_world(c.window, c.failing);
    GtkWindow* window = world.window->gtk_window();
    // Hiding the window first makes its visibility afterwards a witness that showing or focusing
    // ran. A window that was already visible would pass every case.
    gtk_widget_hide(GTK_WIDGET(window));
    test::LogCapture log;
    focus_main(world.app);
    EXPECT_EQ(log.lines(), c.lines);
    // The comparison with FALSE turns the gboolean into a bool so it can be compared with the
    // expected flag.
    EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE, c.shown);
  }
}

// Passing a launcher's startup id must not add steps or log lines of its own. Its cases expect
// exactly the lines of the plain focus call.
TEST(FocusMain, ALaunchersTokenGoesThroughTheSameFocusStep) {
  const struct {
    const char* name;
    std::vector<std::string> failing;
    std::vector<std::string> lines;
    bool shown;
  } cases[] = {
      {"a startup id with its timestamp", {}, {}, true},
      {"its failure is reported as the focus step's",
       {"unminimize", "show", "set_focus"},
       {"[qor-desktop/instance] focus step=unminimize failed err=unminimize refused",
        "[qor-desktop/instance] focus step=show failed err=show refused",
        "[qor-desktop/instance] focus step=set_focus failed err=set_focus refused"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World& world = open_world("main", c.failing);
    GtkWindow* window = world.window->gtk_window();
    gtk_widget_hide(GTK_WIDGET(window));
    test::LogCapture log;
    // The same hidden main window and failing steps as above, now focused with a startup id.
    focus_main(world.app, "launcher-1234_TIME5678");
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE, c.shown);
  }
}

// What listeners are handed is a JSON array of absolute URLs; they drop anything else.
TEST(DeepLinkPayload, OnlyArraysOfAbsoluteUrlsCarryLinks) {
  // A payload of nullopt means the whole payload is refused. An empty vector means an accepted
  // array with no links.
  const struct {
    const char* payload;
    std::optional<std::vector<std::string>> links;
  } cases[] = {
      {R"(["ivra-qor://app/a","https://ivra.example/"])",
       std::vector<std::string>{"ivra-qor://app/a", "https://ivra.example/"}},
      {"[]", std::vector<std::string>{}},
      {R"(["ivra-qor://app/a",5])", std::nullopt},
      {R"(["ivra-qor://app/a",null])", std::nullopt},
      {R"([["ivra-qor://app/a"]])", std::nullopt},
      {R"("ivra-qor://app/a")", std::nullopt},
      {R"({"url":"ivra-qor://app/a"})", std::nullopt},
      {R"(["/business/app/a"])", std::nullopt},
      {R"(["ivra-qor://app/a")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto urls = deep_link_payload_urls(c.payload);
    std::optional<std::vector<std::string>> hrefs;
    // Keeping nullopt apart from an empty list is what lets the "[]" case differ from the refused
    // payloads.
    if (urls) {
      hrefs.emplace();
      for (const auto& url : *urls) hrefs->push_back(url.href());
    }
    EXPECT_EQ(hrefs, c.links) << c.payload;
  }
}

}  // namespace
}  // namespace ivra
