// The keys, buttons and wheel of a working day, pressed through the X server (XTest, as a user's
// keyboard and mouse would) into the real main window with the real menu bar, on pages served over
// loopback HTTPS: what each does, and that a page that takes a key for itself keeps it.
#include <gtest/gtest.h>

#include "menu/commands.hpp"
#include "menu/menu.hpp"
#include "nav_support.hpp"

// Last: Xlib's macros (None, Status) would break the declarations above.
#include <gdk/gdkx.h>

namespace ivra {
namespace {

using namespace std::chrono_literals;
using test::OWN;

// Every page notes the Ctrl and Alt keys it sees; the editor takes Ctrl+F, P, V and Z for itself,
// as a web spreadsheet or rich-text editor does.
constexpr const char* NOTE_KEYS =
    "<script>window.seen=[];addEventListener('keydown',e=>{if((e.ctrlKey||e.altKey)&&!['Control','Alt','Shift'].includes(e.key))seen.push(e.key)},true);</script>";
constexpr const char* OWN_KEYS =
    "<script>addEventListener('keydown',e=>{if(!e.ctrlKey||!'fpvz'.includes(e.key))return;e.preventDefault();"
    "if(e.key==='v')document.getElementById('t').setRangeText('[own paste]');seen.push('own:'+e.key)});</script>";
constexpr const char* BODY = "<p>apple banana apple cherry</p><textarea id=t spellcheck=true></textarea>";

nlohmann::json routes() {
  return {
      {"/keys/plain", test::html_route("plain", std::string(NOTE_KEYS) + BODY)},
      {"/keys/editor", test::html_route("editor", std::string(NOTE_KEYS) + OWN_KEYS + BODY)},
      {"/keys/second", test::html_route("second", NOTE_KEYS)},
  };
}

// Answers every print dialog with Cancel and counts them. The dialog runs a loop of its own, in
// which this source keeps being called.
struct PrintDialogs {
  int seen = 0;
  guint source = g_timeout_add(20, &PrintDialogs::poll, this);
  ~PrintDialogs() { g_source_remove(source); }
  static gboolean poll(gpointer data) {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
      const bool print_dialog = std::string_view(G_OBJECT_TYPE_NAME(l->data)) == "GtkPrintUnixDialog";
      if (print_dialog && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
        ++static_cast<PrintDialogs*>(data)->seen;
        gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
      }
    }
    g_list_free(toplevels);
    return G_SOURCE_CONTINUE;
  }
};

class ShortcutsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    web_ = new test::OfflineWeb(routes());
    app_ = new shell::App(test::make_test_app([](const shell::App& a, const std::string& id) { handle_menu_event(a, id); }));
    app_->manage(std::make_shared<ExternalThrottle>());
    auto created = shell::Window::create(*app_, test::test_window_config(std::string(MAIN_LABEL)), main_window_options(*app_));
    ASSERT_TRUE(created);
    window_ = new std::shared_ptr<shell::Window>(*created);
    web_->route_web_context();
    auto menu = build_menu(*app_);
    ASSERT_TRUE(menu);
    ASSERT_TRUE(app_->set_menu(*menu));
    dialogs_ = new PrintDialogs;
    (*window_)->page_keys()->add({GDK_KEY_F12, GdkModifierType(0)}, [] { ++settled_; });
  }
  static void TearDownTestSuite() {
    delete dialogs_;
    delete web_;
  }

  static WebKitWebView* view() { return (*window_)->web_view(); }
  static shell::FindBar* find_bar() { return (*window_)->find_bar(); }

  // Gives the window the X input focus, the view GTK's focus and the page's textarea its own.
  static void focus_page() {
    GtkWindow* window = (*window_)->gtk_window();
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
    ASSERT_TRUE(test::run_program({"xdotool", "windowfocus", "--sync", std::to_string(xid)}));
    gtk_widget_grab_focus(GTK_WIDGET(view()));
    ASSERT_EQ(test::run_js(view(), "document.getElementById('t') ? (document.getElementById('t').focus(), 'ok') : 'ok'"),
              "ok");
  }

  static void open(const std::string& path) {
    const std::string uri = OWN + path;
    ASSERT_TRUE(test::load_and_wait(view(), [&] { webkit_web_view_load_uri(view(), uri.c_str()); }, uri));
    webkit_web_view_set_zoom_level(view(), 1.0);
    focus_page();
  }

  static bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return test::run_program(std::move(args));
  }

  // Key events reach the page and come back in order: once a later key that the page leaves alone
  // has come back to the window, every earlier one has had its full course. F12 is such a key, which
  // the test itself listens for after the page.
  static bool settle() {
    const int before = settled_;
    if (!xdotool({"key", "F12"})) return false;
    return test::spin_until([&] { return settled_ > before; });
  }

  static std::string field() { return test::js_string(view(), "document.getElementById('t').value"); }
  static std::string seen() { return test::js_string(view(), "JSON.stringify(seen)"); }

  static inline test::OfflineWeb* web_ = nullptr;
  static inline shell::App* app_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
  static inline PrintDialogs* dialogs_ = nullptr;
  static inline int settled_ = 0;
};

TEST_F(ShortcutsTest, EachKeyReachesThePageFirstAndActsOnlyWhereThePageLeftIt) {
  struct Row {
    const char* what;
    const char* page;
    std::vector<std::string> keys;  // xdotool key names, pressed in turn
    std::string seen;               // what the page's listener noted (JSON)
    double zoom = 1.0;
    bool find_open = false;
    int print_dialogs = 0;
    std::string field = "";  // the textarea's text afterwards
    const char* clipboard = nullptr;  // put on the clipboard before the keys
  };
  const Row rows[] = {
      {"zoom in", "/keys/plain", {"ctrl+plus"}, R"(["+"])", 1.1},
      {"zoom in by =", "/keys/plain", {"ctrl+equal", "ctrl+equal"}, R"(["=","="])", 1.25},
      {"zoom in on the keypad", "/keys/plain", {"ctrl+KP_Add"}, R"(["+"])", 1.1},
      {"zoom out to the floor", "/keys/plain", std::vector<std::string>(7, "ctrl+minus"),
       R"(["-","-","-","-","-","-","-"])", 0.5},
      {"zoom up to the ceiling", "/keys/plain", std::vector<std::string>(14, "ctrl+plus"),
       R"(["+","+","+","+","+","+","+","+","+","+","+","+","+","+"])", 3.0},
      {"actual size", "/keys/plain", {"ctrl+plus", "ctrl+plus", "ctrl+0"}, R"(["+","+","0"])", 1.0},
      {"find", "/keys/plain", {"ctrl+f"}, R"(["f"])", 1.0, true},
      {"print", "/keys/plain", {"ctrl+p"}, R"(["p"])", 1.0, false, 1},
      {"the page's field undoes by itself", "/keys/plain", {"a", "b", "ctrl+z"}, R"(["z"])", 1.0, false, 0, ""},
      {"the page's field redoes by itself", "/keys/plain", {"a", "b", "ctrl+z", "ctrl+shift+z"}, R"(["z","Z"])", 1.0,
       false, 0, "ab"},
      {"the page's field pastes once", "/keys/plain", {"ctrl+v"}, R"(["v"])", 1.0, false, 0, "붙여넣기 paste",
       "붙여넣기 paste"},
      {"cut and select all stay the page's", "/keys/plain", {"x", "y", "ctrl+a", "ctrl+x"}, R"(["a","x"])", 1.0, false,
       0, ""},
      // The editor's own keys: the page acts, the window does not.
      {"editor keeps find", "/keys/editor", {"ctrl+f"}, R"(["f","own:f"])"},
      {"editor keeps print", "/keys/editor", {"ctrl+p"}, R"(["p","own:p"])"},
      {"editor keeps paste", "/keys/editor", {"ctrl+v"}, R"(["v","own:v"])", 1.0, false, 0, "[own paste]",
       "from the clipboard"},
      {"editor keeps undo", "/keys/editor", {"q", "ctrl+z"}, R"(["z","own:z"])", 1.0, false, 0, "q"},
      {"editor leaves zoom to the window", "/keys/editor", {"ctrl+minus"}, R"(["-"])", 0.9},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    open(row.page);
    if (row.clipboard != nullptr) {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), row.clipboard, -1);
    }
    const int dialogs_before = dialogs_->seen;
    for (const auto& key : row.keys) ASSERT_TRUE(xdotool({"key", key}));
    if (row.print_dialogs > 0) {
      EXPECT_TRUE(test::spin_until([&] { return dialogs_->seen - dialogs_before >= row.print_dialogs; }));
    }
    if (row.find_open) {
      EXPECT_TRUE(test::spin_until([&] { return find_bar()->is_open(); }));
      find_bar()->close();
      focus_page();
    }
    focus_page();  // a dialog that closed may have taken the input focus with it
    ASSERT_TRUE(settle());
    EXPECT_EQ(seen(), row.seen);
    EXPECT_NEAR(webkit_web_view_get_zoom_level(view()), row.zoom, 0.001);
    EXPECT_FALSE(find_bar()->is_open());
    EXPECT_EQ(dialogs_->seen - dialogs_before, row.print_dialogs);
    EXPECT_EQ(field(), row.field);
  }
}

GtkWidget* named_child(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) found = named_child(GTK_WIDGET(l->data), name);
  g_list_free(children);
  return found;
}

TEST_F(ShortcutsTest, FindBarSearchesAsTypedStepsThroughMatchesAndGivesTheKeyboardBack) {
  open("/keys/plain");
  GtkWidget* window = GTK_WIDGET((*window_)->gtk_window());
  GtkWidget* entry = named_child(window, shell::FindBar::ENTRY_NAME);
  auto* count = GTK_LABEL(named_child(window, shell::FindBar::COUNT_NAME));
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(count, nullptr);
  const auto count_is = [&](const std::string& text) {
    return test::spin_until([&] { return gtk_label_get_text(count) == text; });
  };
  // Where the page's selection starts: the find controller selects the current match.
  const auto match_at = [&] { return test::js_string(view(), "String(getSelection().anchorOffset)"); };

  ASSERT_TRUE(xdotool({"key", "ctrl+f"}));
  ASSERT_TRUE(test::spin_until([&] { return find_bar()->is_open() && gtk_widget_has_focus(entry); }));
  ASSERT_TRUE(xdotool({"type", "APPLE"}));
  EXPECT_TRUE(count_is("2개 일치")) << gtk_label_get_text(count);
  EXPECT_TRUE(test::spin_until([&] { return match_at() == "0"; })) << match_at();
  ASSERT_TRUE(xdotool({"key", "Return"}));
  EXPECT_TRUE(test::spin_until([&] { return match_at() == "13"; })) << match_at();
  ASSERT_TRUE(xdotool({"key", "shift+Return"}));
  EXPECT_TRUE(test::spin_until([&] { return match_at() == "0"; })) << match_at();
  ASSERT_TRUE(xdotool({"key", "z", "z"}));
  EXPECT_TRUE(count_is("일치 항목 없음")) << gtk_label_get_text(count);

  // Ctrl+F again keeps the bar and selects its text; Escape closes it and hands the keyboard back
  // to the page, where the match stays selected.
  ASSERT_TRUE(xdotool({"key", "ctrl+f", "BackSpace"}));
  EXPECT_TRUE(test::spin_until([&] { return *gtk_entry_get_text(GTK_ENTRY(entry)) == '\0'; }));
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  ASSERT_TRUE(test::spin_until([&] { return !find_bar()->is_open() && gtk_widget_has_focus(GTK_WIDGET(view())); }));
  EXPECT_TRUE(test::spin_until([&] { return test::js_string(view(), "String(document.hasFocus())") == "true"; }));
}

// Records the navigations the view asks about, before any handler sees the question.
struct PolicyQuestions {
  std::vector<std::pair<std::string, WebKitNavigationType>> asked;
  guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  gulong hook = g_signal_add_emission_hook(signal, 0, &PolicyQuestions::record, this, nullptr);
  ~PolicyQuestions() { g_signal_remove_emission_hook(signal, hook); }
  static gboolean record(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    if (g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    auto* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    static_cast<PolicyQuestions*>(data)->asked.emplace_back(
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)),
        webkit_navigation_action_get_navigation_type(action));
    return TRUE;
  }
};

TEST_F(ShortcutsTest, HistoryKeysAndMouseButtonsGoBackAndForthThroughTheNavigationPolicy) {
  open("/keys/plain");
  const std::string second = OWN + "/keys/second";
  ASSERT_TRUE(test::load_and_wait(view(), [&] { webkit_web_view_load_uri(view(), second.c_str()); }, second));
  focus_page();
  GtkAllocation area;
  gtk_widget_get_allocation(GTK_WIDGET(view()), &area);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view())), &x, &y);
  if (!gtk_widget_get_has_window(GTK_WIDGET(view()))) {
    x += area.x;
    y += area.y;
  }
  const std::vector<std::string> over_view{"mousemove", std::to_string(x + area.width / 2),
                                           std::to_string(y + area.height / 2)};
  const auto with = [&](std::vector<std::string> tail) {
    auto args = over_view;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  const struct {
    std::vector<std::string> press;
    const char* title;
  } steps[] = {
      {{"key", "alt+Left"}, "plain"},   {{"key", "alt+Right"}, "second"},
      {with({"click", "8"}), "plain"},  {with({"click", "9"}), "second"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.press.back());
    PolicyQuestions questions;
    const std::string target = OWN + "/keys/" + step.title;
    ASSERT_TRUE(test::load_and_wait(view(), [&] { ASSERT_TRUE(xdotool(step.press)); }, target));
    EXPECT_EQ(test::title_of(view()), step.title);
    ASSERT_EQ(questions.asked.size(), 1u);
    EXPECT_EQ(questions.asked[0].first, target);
    EXPECT_EQ(questions.asked[0].second, WEBKIT_NAVIGATION_TYPE_BACK_FORWARD);
  }
}

TEST_F(ShortcutsTest, ControlWithTheWheelZoomsInBrowserSteps) {
  open("/keys/plain");
  GtkAllocation area;
  gtk_widget_get_allocation(GTK_WIDGET(view()), &area);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view())), &x, &y);
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(x + area.width / 2), std::to_string(y + area.height / 2)}));
  const struct {
    const char* button;  // 4 up, 5 down
    double zoom;
  } steps[] = {{"4", 1.1}, {"4", 1.25}, {"5", 1.1}, {"5", 1.0}, {"5", 0.9}};
  for (const auto& step : steps) {
    ASSERT_TRUE(xdotool({"keydown", "ctrl", "click", step.button, "keyup", "ctrl"}));
    EXPECT_TRUE(test::spin_until([&] { return std::abs(webkit_web_view_get_zoom_level(view()) - step.zoom) < 0.001; }))
        << step.button << " → " << webkit_web_view_get_zoom_level(view());
  }
  // Without Control the wheel is the page's: it scrolls and leaves the zoom alone.
  ASSERT_TRUE(xdotool({"click", "5"}));
  ASSERT_TRUE(settle());
  EXPECT_NEAR(webkit_web_view_get_zoom_level(view()), 0.9, 0.001);
}

TEST_F(ShortcutsTest, MisspelledWordsGetSuggestionsInTheContextMenu) {
  // The Korean dictionary takes every word in Latin letters for correct, and a word counts as
  // misspelled only when no dictionary knows it: the misspelling shown is a Korean one.
  open("/keys/plain");
  ASSERT_EQ(test::run_js(view(), "document.execCommand('insertText', false, '안넝하세요 '), 'typed'"), "typed");
  ASSERT_EQ(field(), "안넝하세요 ");
  const auto box = nlohmann::json::parse(*test::run_js(
      view(), "JSON.stringify((r=>[Math.round(r.left+8),Math.round(r.top+8)])(document.getElementById('t').getBoundingClientRect()))"));
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view())), &x, &y);
  const std::vector<std::string> to_word{"mousemove", std::to_string(x + box[0].get<int>()),
                                         std::to_string(y + box[1].get<int>())};

  // The dictionaries are read once the user first points at a field (or presses a key in the page,
  // as the suite's earlier tests did); both are installed here, and WebKit keeps only the languages
  // it found a dictionary for.
  const auto languages = [] {
    std::vector<std::string> out;
    for (const gchar* const* l = webkit_web_context_get_spell_checking_languages(shell::web_context()); l && *l; ++l) {
      out.emplace_back(*l);
    }
    return out;
  };
  ASSERT_TRUE(xdotool(to_word));
  EXPECT_TRUE(test::spin_until([&] { return languages().size() >= 2; }));
  const auto loaded = languages();
  EXPECT_NE(std::ranges::find(loaded, "ko_KR"), loaded.end());
  EXPECT_NE(std::ranges::find(loaded, "en_US"), loaded.end());
  EXPECT_TRUE(webkit_web_context_get_spell_checking_enabled(shell::web_context()));

  std::vector<std::string> guesses;
  bool shown = false;
  struct Menu {
    std::vector<std::string>* guesses;
    bool* shown;
  } menu{&guesses, &shown};
  const gulong id = g_signal_connect(
      view(), "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* m, GdkEvent*, WebKitHitTestResult*, gpointer d) {
        auto* seen = static_cast<Menu*>(d);
        for (GList* l = webkit_context_menu_get_items(m); l != nullptr; l = l->next) {
          auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
          if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS) continue;
          // The item's label is reachable only through its GtkAction.
          G_GNUC_BEGIN_IGNORE_DEPRECATIONS
          seen->guesses->emplace_back(gtk_action_get_label(webkit_context_menu_item_get_action(item)));
          G_GNUC_END_IGNORE_DEPRECATIONS
        }
        *seen->shown = true;
        return TRUE;  // no menu on the screen
      }),
      &menu);
  auto right_click = to_word;
  right_click.insert(right_click.end(), {"click", "3"});
  ASSERT_TRUE(xdotool(right_click));
  EXPECT_TRUE(test::spin_until([&] { return shown; }));
  g_signal_handler_disconnect(view(), id);
  EXPECT_NE(std::ranges::find(guesses, "안녕하세요"), guesses.end()) << testing::PrintToString(guesses);
}

}  // namespace
}  // namespace ivra
