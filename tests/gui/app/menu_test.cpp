// The menu bar as the user meets it: read back from the live GTK widgets of a real window, and its
// items activated in-process against a real WebKit view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui_support.hpp"
#include "app/main_window.hpp"
#include "menu/commands.hpp"
#include "menu/menu.hpp"
#include "policy/throttle.hpp"
#include "shell/menu_bar.hpp"
#include "test_support.hpp"

namespace ivra {
namespace {

using namespace std::chrono_literals;
using test::HOME_ADDRESS;

constexpr std::string_view INBOX = "https://ivra.example/business/app/inbox?x=1#f";

// --- the fake desktop opener ------------------------------------------------------------------

// Set up while the program starts, before GTK and WebKit start any thread that could read PATH.
const test::FakeOpener* const opener = new test::FakeOpener;

// Loading the very address the view shows, fragment included, can be taken for a same-document
// navigation that commits nothing; going through another address first keeps every call a load.
bool show_html(WebKitWebView* view, const std::string& html) {
  const char* now = webkit_web_view_get_uri(view);
  if (now != nullptr && now == INBOX) {
    constexpr const char* other = "https://ivra.example/business/app/other";
    if (!test::load_and_wait(view, [&] { webkit_web_view_load_html(view, "", other); }, other)) return false;
  }
  return test::load_and_wait(view, [&] { webkit_web_view_load_html(view, html.c_str(), std::string(INBOX).c_str()); }, INBOX);
}

// --- a shell assembled as start-up assembles it ------------------------------------------------

struct MenuShell {
  shell::App app;
  std::shared_ptr<shell::Window> window;
  std::shared_ptr<std::vector<std::string>> handled;  // every identifier that reached the handler
};

enum class WindowKind { Main, NotMain };

// Every shell opened, held through a global so that LeakSanitizer counts them as reachable while a
// leak inside the window or menu code is still reported.
std::vector<std::unique_ptr<MenuShell>>* const open_shells = new std::vector<std::unique_ptr<MenuShell>>;

// The throttle, a window (the real main window, or one labelled otherwise) and the real menu bar,
// with the real handler behind a recorder. Shells live until the process ends, as the program's do.
MenuShell& open_shell(WindowKind kind) {
  auto handled = std::make_shared<std::vector<std::string>>();
  auto app = test::make_test_app([handled](const shell::App& a, const std::string& id) {
    handled->push_back(id);
    handle_menu_event(a, id);
  });
  app.manage(std::make_shared<ExternalThrottle>());
  std::shared_ptr<shell::Window> window;
  if (kind == WindowKind::Main) {
    EXPECT_TRUE(create_main_window(app));
    window = main_window(app);
    // The window starts loading the home address as it is created; offline the shell's own error
    // page ends that load under the same address.
    EXPECT_TRUE(test::load_and_wait(window->web_view(), [] {}, HOME_ADDRESS));
  } else {
    window = shell::Window::create(app, test::test_window_config("other"), {}).value();
  }
  auto menu = build_menu(app);
  EXPECT_TRUE(menu);
  EXPECT_TRUE(app.set_menu(*menu));
  return *open_shells->emplace_back(std::make_unique<MenuShell>(MenuShell{app, window, handled}));
}

MenuShell& main_shell() {
  static MenuShell& shell = open_shell(WindowKind::Main);
  return shell;
}

// --- reading the live widgets -------------------------------------------------------------------

GtkWidget* find_menu_bar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) found = find_menu_bar(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

std::vector<GtkWidget*> children_of(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  return out;
}

std::string data_text(GtkWidget* widget, const char* key) {
  const auto* text = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), key));
  return text ? text : "";
}

// Every accelerator bound to the item's activation, as "Control+R".
std::vector<std::string> accelerators(GtkWidget* item) {
  std::vector<std::string> out;
  GList* closures = gtk_widget_list_accel_closures(item);
  for (GList* l = closures; l != nullptr; l = l->next) {
    auto* closure = static_cast<GClosure*>(l->data);
    GtkAccelKey* key = gtk_accel_group_find(
        gtk_accel_group_from_accel_closure(closure),
        +[](GtkAccelKey*, GClosure* candidate, gpointer wanted) -> gboolean { return candidate == wanted; }, closure);
    if (key == nullptr) continue;
    std::string text;
    if (key->accel_mods & GDK_CONTROL_MASK) text += "Control+";
    if (key->accel_mods & GDK_SHIFT_MASK) text += "Shift+";
    if (key->accel_mods & GDK_MOD1_MASK) text += "Alt+";
    if (key->accel_mods & GDK_SUPER_MASK) text += "Super+";
    out.push_back(text + gdk_keyval_name(gdk_keyval_to_upper(key->accel_key)));
  }
  g_list_free(closures);
  return out;
}

// The key an item's label shows without an accelerator of its own: one the page gets first.
std::string page_first_key(GtkWidget* item) {
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (!GTK_IS_ACCEL_LABEL(label) || !accelerators(item).empty()) return "";
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
  if (key == 0) return "";
  gchar* text = gtk_accelerator_get_label(key, mods);
  std::string out = std::string(" page-first:") + text;
  g_free(text);
  return out;
}

// One widget in a line: its kind (with the identifier of custom items), its label, its accelerators
// (or the page-first key it shows) and "disabled" when it cannot be chosen.
std::string describe(GtkWidget* item) {
  const std::string kind = data_text(item, shell::MENU_KIND_KEY);
  if (kind == "separator") return GTK_IS_SEPARATOR_MENU_ITEM(item) ? "separator" : "separator?";
  std::string line = kind;
  if (kind == "custom") line += ":" + data_text(item, shell::MENU_ID_KEY);
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  line += " '" + std::string(label ? label : "") + "'";
  for (const auto& accel : accelerators(item)) line += " " + accel;
  line += page_first_key(item);
  if (!gtk_widget_get_sensitive(item)) line += " disabled";
  return line;
}

// The bar's items, each followed by its submenu's entries indented.
std::vector<std::string> read_menu_tree(GtkWidget* bar) {
  std::vector<std::string> out;
  for (GtkWidget* top : children_of(bar)) {
    out.push_back(describe(top));
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top));
    if (submenu == nullptr) continue;
    for (GtkWidget* entry : children_of(submenu)) {
      out.push_back("  " + describe(entry));
      if (gtk_menu_item_get_submenu(GTK_MENU_ITEM(entry)) != nullptr) out.back() += " (has submenu)";
    }
  }
  return out;
}

GtkWidget* menu_bar_of(const MenuShell& shell) { return find_menu_bar(GTK_WIDGET(shell.window->gtk_window())); }

// The item of the live menu whose identifier (custom items) or label (the others) is `key`.
GtkMenuItem* live_item(const MenuShell& shell, std::string_view key) {
  for (GtkWidget* top : children_of(menu_bar_of(shell))) {
    for (GtkWidget* entry : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)))) {
      if (GTK_IS_SEPARATOR_MENU_ITEM(entry)) continue;
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(entry));
      if (data_text(entry, shell::MENU_ID_KEY) == key || (label != nullptr && key == label)) {
        return GTK_MENU_ITEM(entry);
      }
    }
  }
  ADD_FAILURE() << "no menu item " << key;
  return nullptr;
}

void activate(const MenuShell& shell, std::string_view key) {
  if (GtkMenuItem* item = live_item(shell, key)) gtk_menu_item_activate(item);
}

// The messages of one log area, without the "[qor-desktop/<area>] " tag.
std::vector<std::string> area_lines(const test::LogCapture& log, std::string_view area) {
  const std::string tag = "[qor-desktop/" + std::string(area) + "] ";
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.starts_with(tag)) out.push_back(line.substr(tag.size()));
  }
  return out;
}

std::string last_handled(const MenuShell& shell) { return shell.handled->empty() ? "" : shell.handled->back(); }

std::string current_uri(const MenuShell& shell) {
  const char* uri = webkit_web_view_get_uri(shell.window->web_view());
  return uri ? uri : "";
}

// --- the tree -------------------------------------------------------------------------------------

TEST(MenuBar, LiveWidgetsShowTheModelInOrderWithOnlyReloadTakingItsKeyBeforeThePage) {
  GtkWidget* bar = menu_bar_of(main_shell());
  ASSERT_NE(bar, nullptr);
  const std::vector<std::string> expected = {
      "submenu 'Ivra Business'",
      "  about 'Ivra Business 정보'",
      "  separator",
      "  custom:update '업데이트 확인'",
      "  separator",
      "  quit 'Ivra Business 종료' page-first:Ctrl+Q",
      "submenu '편집'",
      "  undo '실행 취소' page-first:Ctrl+Z",
      "  redo '다시 실행' page-first:Shift+Ctrl+Z",
      "  separator",
      "  cut '잘라내기' page-first:Ctrl+X",
      "  copy '복사' page-first:Ctrl+C",
      "  paste '붙여넣기' page-first:Ctrl+V",
      "  select_all '모두 선택' page-first:Ctrl+A",
      "submenu '보기'",
      "  custom:home '홈'",
      "  custom:reload '새로고침' Control+R",
      "  separator",
      "  custom:open_in_browser '브라우저에서 열기'",
      "  separator",
      "  custom:zoom_in '확대' page-first:Ctrl++",
      "  custom:zoom_out '축소' page-first:Ctrl+-",
      "  custom:zoom_reset '실제 크기' page-first:Ctrl+0",
      "submenu '창'",
      "  minimize '최소화'",
      "  maximize '확대/축소'",
      "  separator",
      "  close_window '창 닫기' page-first:Ctrl+W",
  };
  EXPECT_EQ(read_menu_tree(bar), expected);

  // The updater relabels the item it finds in the model: it must be the one the bar shows.
  auto update = find_menu_item(main_shell().app, "update");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->text(), "업데이트 확인");
  EXPECT_EQ(find_menu_item(main_shell().app, "Update"), nullptr);
}

// --- the commands ---------------------------------------------------------------------------------

// The page commands load in the main view; the update item is left to the updater, which here has
// no state and says so from a thread of its own.
TEST(MenuCommands, EachCustomItemReachesItsCommand) {
  MenuShell& shell = main_shell();
  WebKitWebView* view = shell.window->web_view();
  const struct {
    const char* id;
    std::optional<std::string_view> loads;  // the address the view is given, for a page command
    std::vector<std::string> menu_lines;
    std::vector<std::string> update_lines;
  } cases[] = {
      {"home", HOME_ADDRESS, {"done id=home"}, {}},
      {"reload", INBOX, {"done id=reload"}, {}},
      {"update", std::nullopt, {}, {"menu dropped reason=no_state"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(show_html(view, "<p>inbox</p>"));
    ASSERT_EQ(test::run_js(view, "window.beforeReload = 1; 'set'"), "set");
    test::LogCapture log;
    if (c.loads) {
      // Offline the load ends in the shell's error page; what matters is the address the view was
      // given, and that a fresh document has lost what the old one's script left behind.
      EXPECT_TRUE(test::load_and_wait(view, [&] { activate(shell, c.id); }, *c.loads)) << current_uri(shell);
      EXPECT_EQ(test::run_js(view, "typeof window.beforeReload"), "undefined");
    } else {
      activate(shell, c.id);
      EXPECT_TRUE(test::spin_until([&] { return !area_lines(log, "update").empty(); }, 10s));
    }
    EXPECT_EQ(last_handled(shell), c.id);
    EXPECT_EQ(area_lines(log, "menu"), c.menu_lines);
    EXPECT_EQ(area_lines(log, "update"), c.update_lines);
  }
}

TEST(MenuCommands, EveryOtherIdentifierIsIgnoredSilently) {
  MenuShell& shell = main_shell();
  ASSERT_TRUE(show_html(shell.window->web_view(), "<p>inbox</p>"));
  const auto launches = opener->calls();
  test::LogCapture log;
  for (const char* id : {"Home", "HOME", "Reload", "open-in-browser", "home ", " update", "", "about", "quit", "copy",
                         "close_window", "homepage"}) {
    handle_menu_event(shell.app, id);
  }
  // A task started for any of them would write from a thread of its own, later than this loop. The
  // real update item's task, started after them all, is waited for: a wrongly started task would
  // have had as long as it to write its line.
  handle_menu_event(shell.app, "update");
  ASSERT_TRUE(test::spin_until([&] { return !log.text().empty(); }, 10s));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[qor-desktop/update] menu dropped reason=no_state"});
  EXPECT_EQ(current_uri(shell), INBOX);
  EXPECT_EQ(opener->calls(), launches);
}

TEST(MenuCommands, OpenInBrowserHandsTheOwnPageOutOnceForTwoQuickChoices) {
  MenuShell& shell = main_shell();
  ASSERT_TRUE(show_html(shell.window->web_view(), "<p>inbox</p>"));
  const auto before = opener->calls().size();
  test::LogCapture log;
  activate(shell, "open_in_browser");
  activate(shell, "open_in_browser");
  EXPECT_EQ(area_lines(log, "menu"), (std::vector<std::string>{"done id=open_in_browser", "done id=open_in_browser"}));
  EXPECT_EQ(area_lines(log, "browser"), std::vector<std::string>{"skipped reason=repeat_within_window"});
  ASSERT_TRUE(test::spin_until([&] { return opener->calls().size() > before; }, 10s));
  const auto launches = opener->calls();
  EXPECT_EQ(std::vector<std::vector<std::string>>(launches.begin() + static_cast<long>(before), launches.end()),
            std::vector<std::vector<std::string>>{{std::string(INBOX)}});
}

TEST(MenuCommands, OpenInBrowserTargetKeepsOnlyOwnOriginPages) {
  const std::string home(HOME_ADDRESS);
  const struct {
    std::optional<std::string> current;
    std::string target;
  } cases[] = {
      {std::string(INBOX), std::string(INBOX)},
      {"https://www.ivra.example/business/app/x", "https://www.ivra.example/business/app/x"},
      // The hand-over is the parsed, normalized form, not the text the view reported.
      {"https://IVRA.example:443/business/app/./a/../inbox?x=1#f", std::string(INBOX)},
      {"https://ivra.example", "https://ivra.example/"},
      {"about:blank", home},
      {"https://challenges.cloudflare.com/cdn-cgi/challenge-platform/h/b", home},
      {"https://www.google.com/recaptcha/api2/anchor?k=1", home},
      {"https://newassets.hcaptcha.com/captcha/v1/x", home},
      {"http://ivra.example/business/app/inbox", home},
      {"https://ivra.example:8443/business/app/inbox", home},
      {"https://download.qor.ivra.example/desktop/latest.json", home},
      {"https://ivra.example.evil.test/business/app/", home},
      {"not an address", home},
      {"/business/app/inbox", home},
      {"", home},
      {std::nullopt, home},
  };
  for (const auto& c : cases) {
    const auto target = open_in_browser_target(c.current, Url::parse(home).value());
    ASSERT_TRUE(target) << c.current.value_or("(none)");
    EXPECT_EQ(target->href(), c.target) << c.current.value_or("(none)");
  }
}

TEST(MenuCommands, RefusedRequestsAreReportedAndAnUnreadableAddressFallsBackHome) {
  MenuShell& shell = open_shell(WindowKind::Main);
  ASSERT_TRUE(show_html(shell.window->web_view(), "<p>inbox</p>"));
  shell.window->fail_for_testing("load_url", Error::shell("load refused for the test"));
  shell.window->fail_for_testing("reload", Error::shell("reload refused for the test"));
  shell.window->fail_for_testing("current_url", Error::shell("no address for the test"));
  const auto before = opener->calls().size();
  test::LogCapture log;
  for (const char* id : {"home", "reload", "open_in_browser"}) activate(shell, id);
  EXPECT_EQ(area_lines(log, "menu"), (std::vector<std::string>{"failed id=home err=load refused for the test",
                                                               "failed id=reload err=reload refused for the test",
                                                               "done id=open_in_browser"}));
  EXPECT_EQ(current_uri(shell), INBOX);
  ASSERT_TRUE(test::spin_until([&] { return opener->calls().size() > before; }, 10s));
  EXPECT_EQ(opener->calls().back(), std::vector<std::string>{std::string(HOME_ADDRESS)});
}

TEST(MenuCommands, WithoutAMainWindowPageCommandsAreDroppedAndUpdateStillRuns) {
  MenuShell& shell = open_shell(WindowKind::NotMain);
  const auto launches = opener->calls();
  test::LogCapture log;
  for (const char* id : {"home", "reload", "open_in_browser", "update"}) activate(shell, id);
  EXPECT_EQ(*shell.handled, (std::vector<std::string>{"home", "reload", "open_in_browser", "update"}));
  EXPECT_TRUE(test::spin_until([&] { return !area_lines(log, "update").empty(); }, 10s));
  EXPECT_EQ(area_lines(log, "menu"), (std::vector<std::string>{"dropped id=home reason=no_main_window",
                                                               "dropped id=reload reason=no_main_window",
                                                               "dropped id=open_in_browser reason=no_main_window"}));
  EXPECT_EQ(area_lines(log, "update"), std::vector<std::string>{"menu dropped reason=no_state"});
  EXPECT_EQ(opener->calls(), launches);
}

// --- the predefined items -------------------------------------------------------------------------

GtkAboutDialog* open_about_dialog() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkAboutDialog* found = nullptr;
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    if (GTK_IS_ABOUT_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_ABOUT_DIALOG(l->data);
  }
  g_list_free(toplevels);
  return found;
}

TEST(PredefinedItems, AboutShowsTheProductNameAndVersionAndNothingElse) {
  MenuShell& shell = main_shell();
  const auto handled = shell.handled->size();
  activate(shell, "Ivra Business 정보");
  GtkAboutDialog* about = open_about_dialog();
  ASSERT_NE(about, nullptr);
  EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Ivra Business");
  EXPECT_STREQ(gtk_about_dialog_get_version(about), "0.1.0");
  EXPECT_EQ(gtk_about_dialog_get_comments(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_copyright(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_website(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_website_label(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_license(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_license_type(about), GTK_LICENSE_UNKNOWN);
  EXPECT_EQ(gtk_about_dialog_get_authors(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_documenters(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_artists(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_translator_credits(about), nullptr);
  EXPECT_EQ(gtk_about_dialog_get_logo(about), nullptr);
  const char* icon = gtk_about_dialog_get_logo_icon_name(about);
  EXPECT_TRUE(icon == nullptr || *icon == '\0') << (icon ? icon : "");
  EXPECT_EQ(shell.handled->size(), handled);  // the desktop acts on its own; the handler never hears of it

  gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_CLOSE);
  EXPECT_TRUE(test::spin_until([] { return open_about_dialog() == nullptr; }, 5s));
}

TEST(PredefinedItems, SelectAllThenCopyPutsTheFocusedFieldsTextOnTheClipboard) {
  MenuShell& shell = main_shell();
  WebKitWebView* view = shell.window->web_view();
  const std::string text = "복사할 글 copy me";
  ASSERT_TRUE(show_html(view, "<input id=field>"));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  ASSERT_EQ(test::run_js(view, "var f = document.getElementById('field'); f.value = '" + text +
                                   "'; f.focus(); String(document.activeElement === f)"),
            "true");
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "old", -1);
  const auto handled = shell.handled->size();

  activate(shell, "모두 선택");
  activate(shell, "복사");
  std::string copied;
  EXPECT_TRUE(test::spin_until(
      [&] {
        gchar* now = gtk_clipboard_wait_for_text(clipboard);
        copied = now ? now : "";
        g_free(now);
        return copied == text;
      },
      10s))
      << copied;
  EXPECT_EQ(shell.handled->size(), handled);
}

}  // namespace
}  // namespace ivra
