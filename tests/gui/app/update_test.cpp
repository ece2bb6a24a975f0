// The update item of the real menu bar in a real window: its labels, its log lines and what a click
// does, with the release endpoint and the package on loopback HTTPS servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../unit/updater/package_fixture.hpp"
#include "gui_support.hpp"
#include "https_server.hpp"
#include "menu/commands.hpp"
#include "menu/menu.hpp"
#include "shell/app_core.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/menu_bar.hpp"
#include "test_support.hpp"
#include "updater/update_state.hpp"

namespace ivra {
namespace {

using nlohmann::json;
using test::ScriptedServer;

const std::string MINISIGN = std::string(IVRA_TEST_DATA) + "/minisign";
const std::string PAYLOAD = MINISIGN + "/payloads/app.AppImage";  // signed for 1.2.0, not an executable
constexpr const char* MANIFEST_PATH = "/desktop/latest.json";
constexpr const char* PACKAGE_PATH = "/app.AppImage";
constexpr std::string_view UPDATE_AREA = "[qor-desktop/update] ";
// The item's texts as the user reads them.
const std::string CHECK = "업데이트 확인";
const std::string CHECKING = "업데이트 확인 중…";
const std::string UP_TO_DATE = "최신 버전입니다";
const std::string INSTALL_1_2_0 = "업데이트 설치 (v1.2.0)";
const std::string FAILED = "업데이트 확인 실패 — 다시 시도";
const std::string DOWNLOADING = "업데이트 내려받는 중…";

// A stalled body fails within seconds (the client's low-speed check averages over a few seconds
// before this limit starts to count); the connect limit leaves room for a loaded machine.
constexpr HttpLimits SHORT_LIMITS{std::chrono::seconds(5), std::chrono::seconds(1)};
// For servers the test ends itself: the limit must never be what ends the transfer.
constexpr HttpLimits HELD_LIMITS{std::chrono::seconds(5), std::chrono::seconds(120)};

std::string minisign_b64(const std::string& name) { return test::read_file(MINISIGN + "/b64/" + name); }

// The route of a manifest for release 1.2.0 whose package, signed with the fixture key, is
// served at `package_url`.
json manifest(const std::string& package_url, const std::string& signature = minisign_b64("app.AppImage.minisig.b64")) {
  const json document = {
      {"version", "1.2.0"},
      {"platforms", {{"linux-x86_64", {{"url", package_url}, {"signature", signature}}}}},
  };
  return {{"headers", {{"Content-Type", "application/json"}}}, {"body", document.dump()}};
}

// What the front ends of one cancelled installation record: pkexec and sudo -n are refused, the
// first dialog is dismissed and nothing is asked after it.
std::string repeat_calls(int installations) {
  std::string calls;
  for (int i = 0; i < installations; ++i) calls += "pkexec\nsudo\nzenity\n";
  return calls;
}

struct GListFree {
  void operator()(GList* list) const { g_list_free(list); }
};

// The widget that shows a custom item, searched through the menu bar and every submenu.
GtkWidget* find_item_widget(GtkWidget* root, std::string_view id) {
  if (GTK_IS_MENU_ITEM(root)) {
    const auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(root), shell::MENU_ID_KEY));
    if (item_id != nullptr && id == item_id) return root;
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(root));
    return submenu != nullptr ? find_item_widget(submenu, id) : nullptr;
  }
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  const std::unique_ptr<GList, GListFree> children(gtk_container_get_children(GTK_CONTAINER(root)));
  for (GList* child = children.get(); child != nullptr; child = child->next) {
    if (GtkWidget* found = find_item_widget(GTK_WIDGET(child->data), id)) return found;
  }
  return nullptr;
}

using LabelObserver = std::function<void(const std::string& label)>;

// Every text a menu item shows, in order, from the one it had when recording began. The observer
// sees each new text while it is being shown, before the task that set it goes on.
class LabelRecorder {
 public:
  LabelRecorder(GtkWidget* item, LabelObserver observer) : item_(shell::retain(item)), observer_(std::move(observer)) {
    labels_.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
    changed_ = shell::SignalConnection(item, g_signal_connect(item, "notify::label", G_CALLBACK(on_label), this));
  }
  LabelRecorder(const LabelRecorder&) = delete;
  LabelRecorder& operator=(const LabelRecorder&) = delete;
  const std::vector<std::string>& labels() const { return labels_; }

 private:
  static void on_label(GObject* item, GParamSpec*, gpointer data) {
    auto* self = static_cast<LabelRecorder*>(data);
    self->labels_.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
    if (self->observer_) self->observer_(self->labels_.back());
  }
  shell::GObjectPtr<GtkWidget> item_;
  LabelObserver observer_;
  std::vector<std::string> labels_;
  shell::SignalConnection changed_;
};

// One start of the program as far as the updater sees it: an application with the program's
// menu handler, its main window and menu bar, updater settings, and its log captured.
class ShellUnderTest {
 public:
  ShellUnderTest() : app_(test::make_test_app(handle_menu_event)) {}
  ~ShellUnderTest() {
    recorder_.reset();
    if (window_) window_->destroy();
  }
  ShellUnderTest(const ShellUnderTest&) = delete;
  ShellUnderTest& operator=(const ShellUnderTest&) = delete;

  // Settings, window, the real menu bar and the start-up check, as `setup` does them.
  void start(std::vector<std::string> endpoints, HttpLimits limits = SHORT_LIMITS, LabelObserver observer = {}) {
    register_updater(std::move(endpoints), limits);
    auto bar = build_menu(app_);
    if (!bar) throw std::runtime_error("build_menu: " + bar.error().text);
    open_window(*bar);
    GtkWidget* item = item_widget("update");
    if (item == nullptr) throw std::runtime_error("the window shows no update item");
    recorder_.emplace(item, std::move(observer));
    start_update_check(app_, update_item_label(app_));
  }

  void register_updater(std::vector<std::string> endpoints, HttpLimits limits = SHORT_LIMITS) {
    UpdaterConfig config;
    config.endpoints = std::move(endpoints);
    config.pubkey = minisign_b64("fixture.pub.b64");
    config.require_signed_version = true;
    app_.manage(std::make_shared<UpdaterSettings>(UpdaterSettings{std::move(config), limits}));
  }

  void open_window(const std::shared_ptr<shell::MenuBar>& bar) {
    auto window = shell::Window::create(app_, test::test_window_config("main"), {});
    if (!window) throw std::runtime_error("Window::create: " + window.error().text);
    window_ = *window;
    if (bar && !app_.set_menu(bar)) throw std::runtime_error("set_menu failed");
  }

  GtkWidget* item_widget(std::string_view id) const { return find_item_widget(GTK_WIDGET(window_->gtk_window()), id); }

  // A user's click on the update item, once the work of the click before has ended.
  void click() {
    const auto state = app_.state<UpdateState>();
    if (state && !test::spin_until([&] { return !state->busy.load(); })) throw std::runtime_error("still busy");
    click_now();
  }
  void click_now() { gtk_menu_item_activate(GTK_MENU_ITEM(item_widget("update"))); }

  int count(std::string_view message) const {
    const std::string line = std::string(UPDATE_AREA) + std::string(message);
    int n = 0;
    for (const auto& logged : log_.lines()) n += logged == line ? 1 : 0;
    return n;
  }
  bool wait_for(std::string_view message, int times = 1) const {
    return test::spin_until([&] { return count(message) >= times; });
  }
  // The check logs the release before it stores it and offers it on the item: only the offer
  // says that a click will find it.
  bool wait_for_offer_of_1_2_0() const {
    return wait_for("available current=0.1.0 next=1.2.0 manual=false") && test::spin_until([&] {
             const auto labels = recorder_->labels();
             return std::find(labels.begin(), labels.end(), "업데이트 설치 (v1.2.0)") != labels.end();
           });
  }
  // Waits until the item has shown `n` labels in all and returns them.
  std::vector<std::string> labels_after(std::size_t n) const {
    test::spin_until([&] { return recorder_->labels().size() >= n; });
    return recorder_->labels();
  }
  // The messages of the updater's lines, in order.
  std::vector<std::string> update_lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.starts_with(UPDATE_AREA)) out.push_back(line.substr(UPDATE_AREA.size()));
    }
    return out;
  }

  const shell::App& app() const { return app_; }
  std::shared_ptr<UpdateState> state() const { return app_.state<UpdateState>(); }

 private:
  test::LogCapture log_;
  shell::App app_;
  std::shared_ptr<shell::Window> window_;
  std::optional<LabelRecorder> recorder_;
};

using Labels = std::vector<std::string>;

class UpdateItemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Whatever an installation would replace is a scratch file, never this test program.
    scratch_ = test::make_temp_dir("installed") + "/app.AppImage";
    test::write_file(scratch_, SCRATCH_CONTENT, 0755);
    ::setenv("APPIMAGE", scratch_.c_str(), 1);
    capture_executable_path();
  }
  static constexpr const char* SCRATCH_CONTENT = "the installed program";
  static inline std::string scratch_;
  test::LoopbackHttpsEnv env_;
};

TEST_F(UpdateItemTest, UpToDateAtStartUpAndAfterAClick) {
  const auto endpoint = ScriptedServer::https({{MANIFEST_PATH, {{"status", 204}}}});
  ShellUnderTest shell;
  shell.start({endpoint.url(MANIFEST_PATH)});

  ASSERT_TRUE(shell.wait_for("up_to_date manual=false"));
  EXPECT_EQ(shell.labels_after(3), (Labels{CHECK, CHECKING, CHECK}));

  shell.click();
  ASSERT_TRUE(shell.wait_for("up_to_date manual=true"));
  EXPECT_EQ(shell.labels_after(5), (Labels{CHECK, CHECKING, CHECK, CHECKING, UP_TO_DATE}));
  EXPECT_EQ(endpoint.requests().size(), 2u);
}

// A release found at start-up is installed by the first click; these packages fail at different
// stages, and the line reports the bytes received up to the failure.
TEST_F(UpdateItemTest, OneClickInstallsTheReleaseFoundAtStartUp) {
  const struct {
    const char* name;
    const char* path;  // where the package is served, and below it the manifest that names it
    json package_route;
    const char* outcome;
  } cases[] = {
      {"body stalls midway", "/stalls", {{"body_file", PAYLOAD}, {"stall_after", 1000}},
       "install failed next=1.2.0 bytes=1000 err=http"},
      {"signed but not an installable file", "/whole", {{"body_file", PAYLOAD}},
       "install failed next=1.2.0 bytes=65536 err=other"},
  };
  json package_routes, manifest_routes;
  for (const auto& c : cases) package_routes[c.path] = c.package_route;
  const auto packages = ScriptedServer::https(package_routes);
  for (const auto& c : cases) manifest_routes[c.path + std::string(MANIFEST_PATH)] = manifest(packages.url(c.path));
  const auto endpoints = ScriptedServer::https(manifest_routes);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellUnderTest shell;
    // A click on the offer must find the release, however soon it comes.
    std::vector<bool> pending_when_offered;
    shell.start({endpoints.url(c.path + std::string(MANIFEST_PATH))}, SHORT_LIMITS, [&](const std::string& label) {
      if (label == INSTALL_1_2_0) pending_when_offered.push_back(shell.state()->pending.lock()->has_value());
    });

    ASSERT_TRUE(shell.wait_for_offer_of_1_2_0());
    EXPECT_EQ(shell.labels_after(3), (Labels{CHECK, CHECKING, INSTALL_1_2_0}));
    EXPECT_EQ(pending_when_offered, std::vector<bool>{true});

    const std::string installed = test::read_file(scratch_);
    shell.click();
    ASSERT_TRUE(shell.wait_for(c.outcome)) << testing::PrintToString(shell.update_lines());
    EXPECT_EQ(shell.labels_after(5), (Labels{CHECK, CHECKING, INSTALL_1_2_0, DOWNLOADING, FAILED}));
    EXPECT_EQ(test::read_file(scratch_), installed);
  }
  EXPECT_EQ(endpoints.requests().size(), std::size(cases)) << "each click installed without checking again";
}

// The second check stands for a click during a slow start-up check: it fails after the first found
// 1.2.0. The next click installs that find; after the failed installation nothing is pending.
TEST_F(UpdateItemTest, FailedCheckKeepsTheEarlierReleaseForTheNextClick) {
  const auto package = ScriptedServer::https({{PACKAGE_PATH, {{"status", 404}, {"body", "missing"}}}});
  std::optional<ScriptedServer> endpoint(ScriptedServer::https({{MANIFEST_PATH, manifest(package.url(PACKAGE_PATH))}}));
  ShellUnderTest shell;
  shell.start({endpoint->url(MANIFEST_PATH)});
  ASSERT_TRUE(shell.wait_for_offer_of_1_2_0());

  endpoint.reset();  // from now on the endpoint refuses connections
  const shell::App app = shell.app();
  app.spawn([app] { check_for_update(app, true); });
  ASSERT_TRUE(shell.wait_for("check failed stage=fetch err=http manual=true"));
  EXPECT_EQ(shell.labels_after(5), (Labels{CHECK, CHECKING, INSTALL_1_2_0, CHECKING, FAILED}));

  shell.click();
  ASSERT_TRUE(shell.wait_for("install failed next=1.2.0 bytes=0 err=network"));
  EXPECT_EQ(shell.labels_after(7),
            (Labels{CHECK, CHECKING, INSTALL_1_2_0, CHECKING, FAILED, DOWNLOADING, FAILED}));
  ASSERT_EQ(package.requests().size(), 1u);
  EXPECT_EQ(package.requests()[0]["path"], PACKAGE_PATH);

  shell.click();
  ASSERT_TRUE(shell.wait_for("check failed stage=fetch err=http manual=true", 2));
  EXPECT_EQ(package.requests().size(), 1u) << "a failed installation is not attempted again";
}

// The package replaces the installed file, but its ELF header is broken, so the restart cannot
// start it: this process keeps running, puts the old program back, reports why, and the item
// works on.
TEST_F(UpdateItemTest, RestartThatCannotStartTheNewProgramKeepsThisOneRunning) {
  const std::string broken = std::string(IVRA_TEST_DATA) + "/update/broken.AppImage";
  const auto packages = ScriptedServer::https({{PACKAGE_PATH, {{"body_file", broken}}}});
  const auto endpoint = ScriptedServer::https(
      {{MANIFEST_PATH, manifest(packages.url(PACKAGE_PATH), test::read_file(broken + ".minisig.b64"))}});
  ShellUnderTest shell;
  shell.start({endpoint.url(MANIFEST_PATH)});
  ASSERT_TRUE(shell.wait_for_offer_of_1_2_0());

  shell.click();
  ASSERT_TRUE(test::spin_until([&] { return shell.update_lines().size() >= 3; }));
  const auto lines = shell.update_lines();
  EXPECT_EQ(lines[1], "installed next=1.2.0 bytes=64 → restart");
  EXPECT_TRUE(lines[2].starts_with("restart failed err=io:")) << lines[2];
  EXPECT_EQ(shell.labels_after(5), (Labels{CHECK, CHECKING, INSTALL_1_2_0, DOWNLOADING, FAILED}));
  EXPECT_EQ(test::read_file(scratch_), SCRATCH_CONTENT);

  shell.click();
  EXPECT_TRUE(shell.wait_for("available current=0.1.0 next=1.2.0 manual=true"));
  test::write_file(scratch_, SCRATCH_CONTENT, 0755);  // for the later tests, whatever happened here
}

TEST_F(UpdateItemTest, ClickWhileAClickIsCheckingIsDropped) {
  // The endpoint holds every request open until the test ends the server.
  std::optional<ScriptedServer> endpoint(ScriptedServer::https({{MANIFEST_PATH, {{"stall_before_head", true}}}}));
  ShellUnderTest shell;
  shell.start({endpoint->url(MANIFEST_PATH)}, HELD_LIMITS);
  ASSERT_TRUE(test::spin_until([&] { return endpoint->requests().size() == 1; }));

  // The start-up check does not make the item busy: the first click checks alongside it.
  shell.click_now();
  shell.click_now();
  ASSERT_TRUE(shell.wait_for("menu dropped reason=busy"));
  ASSERT_TRUE(test::spin_until([&] { return endpoint->requests().size() == 2; }));

  endpoint.reset();
  ASSERT_TRUE(shell.wait_for("check failed stage=fetch err=http manual=false"));
  ASSERT_TRUE(shell.wait_for("check failed stage=fetch err=http manual=true"));
  EXPECT_EQ(shell.labels_after(4).back(), FAILED);

  shell.click();  // the dropped click left nothing behind: the next one checks again
  ASSERT_TRUE(shell.wait_for("check failed stage=fetch err=http manual=true", 2));
  EXPECT_EQ(shell.count("menu dropped reason=busy"), 1);
}

// The first click's download is held open by the package server: a second click is turned away.
// Every label change, whichever task asked for it, is made on the main thread.
TEST_F(UpdateItemTest, ClickDuringADownloadIsDroppedAndLabelsChangeOnTheMainThread) {
  std::optional<ScriptedServer> packages(ScriptedServer::https({{PACKAGE_PATH, {{"stall_before_head", true}}}}));
  const auto endpoint = ScriptedServer::https({{MANIFEST_PATH, manifest(packages->url(PACKAGE_PATH))}});
  ShellUnderTest shell;
  std::vector<bool> on_main_thread;
  shell.start({endpoint.url(MANIFEST_PATH)}, HELD_LIMITS,
              [&](const std::string&) { on_main_thread.push_back(shell.app().on_main_thread()); });
  ASSERT_TRUE(shell.wait_for_offer_of_1_2_0());

  shell.click();
  ASSERT_TRUE(test::spin_until([&] { return packages->requests().size() == 1; }));
  EXPECT_EQ(shell.labels_after(4).back(), DOWNLOADING);
  shell.click_now();
  ASSERT_TRUE(shell.wait_for("menu dropped reason=busy"));

  packages.reset();
  ASSERT_TRUE(test::spin_until([&] { return !shell.state()->busy.load(); }));
  EXPECT_EQ(shell.labels_after(5), (Labels{CHECK, CHECKING, INSTALL_1_2_0, DOWNLOADING, FAILED}));
  EXPECT_EQ(on_main_thread, std::vector<bool>(4, true));
  EXPECT_EQ(endpoint.requests().size(), 1u) << "the dropped click did not check";
}

// Whatever breaks a task (a throw from deep inside, a thread the system refuses) ends it as a
// failure the user can retry: one failed line, the failure label, and the item free again.
TEST_F(UpdateItemTest, TaskThatThrowsOrCannotStartEndsAsARetryableFailure) {
  enum class Fault { Throw, NoThread };
  enum class When { StartUp, Click };
  const struct {
    const char* name;
    const char* endpoint;  // "/none" answers that there is no update, "/release" offers 1.2.0
    Fault fault;
    When when;
    const char* failed;
    const char* retried;  // the next click's outcome
  } cases[] = {
      {"start-up check throws", "/none", Fault::Throw, When::StartUp, "check failed stage=task err=other manual=false",
       "up_to_date manual=true"},
      {"clicked check throws", "/none", Fault::Throw, When::Click, "check failed stage=task err=other manual=true",
       "up_to_date manual=true"},
      {"installation throws", "/release", Fault::Throw, When::Click, "install failed next=1.2.0 bytes=0 err=other",
       "available current=0.1.0 next=1.2.0 manual=true"},
      {"start-up check has no thread", "/none", Fault::NoThread, When::StartUp,
       "check failed stage=spawn err=other manual=false", "up_to_date manual=true"},
      {"clicked check has no thread", "/none", Fault::NoThread, When::Click,
       "check failed stage=spawn err=other manual=true", "up_to_date manual=true"},
      {"clicked installation has no thread", "/release", Fault::NoThread, When::Click,
       "check failed stage=spawn err=other manual=true", "install failed next=1.2.0 bytes=0 err=http"},
  };
  // Nothing listens at the package's address: an installation that gets going fails there.
  const std::string package_url = "https://127.0.0.1:" + std::to_string(test::unused_port()) + PACKAGE_PATH;
  const auto endpoints = ScriptedServer::https({
      {std::string("/none") + MANIFEST_PATH, {{"status", 204}}},
      {std::string("/release") + MANIFEST_PATH, manifest(package_url)},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellUnderTest shell;
    const auto arm = [&] {
      if (c.fault == Fault::NoThread) {
        shell.app().core().fail_next_spawn.store(true);
      } else {
        shell.state()->throw_in_next_task.store(true);
      }
    };
    const std::string url = endpoints.url(c.endpoint + std::string(MANIFEST_PATH));
    if (c.when == When::StartUp) {
      if (c.fault == Fault::NoThread) arm();
      shell.start({url});
      // The start-up check waits for the main loop to show its first label: armed in time.
      if (c.fault == Fault::Throw) arm();
    } else {
      shell.start({url});
      ASSERT_TRUE(c.endpoint == std::string("/none") ? shell.wait_for("up_to_date manual=false")
                                                     : shell.wait_for_offer_of_1_2_0());
      arm();
      shell.click();
    }

    ASSERT_TRUE(shell.wait_for(c.failed)) << testing::PrintToString(shell.update_lines());
    EXPECT_TRUE(test::spin_until([&] { return !shell.state()->busy.load(); }));
    EXPECT_TRUE(test::spin_until([&] { return shell.labels_after(0).back() == FAILED; }))
        << testing::PrintToString(shell.labels_after(0));
    const auto lines = shell.update_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.contains("failed"); }), 1)
        << testing::PrintToString(lines);

    shell.click();
    EXPECT_TRUE(shell.wait_for(c.retried)) << testing::PrintToString(shell.update_lines());
    EXPECT_EQ(shell.count("menu dropped reason=busy"), 0);
  }
}

TEST_F(UpdateItemTest, PoisonedPendingStoreKeepsEveryClickAtChecking) {
  // Nothing listens at the package's address: an installation attempt would log its failure.
  const auto endpoint =
      ScriptedServer::https({{MANIFEST_PATH, manifest("https://127.0.0.1:" + std::to_string(test::unused_port()) + PACKAGE_PATH)}});
  ShellUnderTest shell;
  shell.start({endpoint.url(MANIFEST_PATH)});
  // The check waits for the main loop to show its first label, so the store is poisoned before
  // the check can reach it.
  try {
    auto held = shell.state()->pending.lock();
    throw std::runtime_error("a holder ends abnormally");
  } catch (const std::runtime_error&) {
  }

  ASSERT_TRUE(shell.wait_for("pending store failed reason=poisoned"));
  EXPECT_EQ(shell.labels_after(3).back(), INSTALL_1_2_0);

  shell.click();
  ASSERT_TRUE(shell.wait_for("pending store failed reason=poisoned", 2));
  EXPECT_EQ(shell.update_lines(), (Labels{"available current=0.1.0 next=1.2.0 manual=false",
                                          "pending store failed reason=poisoned",
                                          "available current=0.1.0 next=1.2.0 manual=true",
                                          "pending store failed reason=poisoned"}));
  EXPECT_EQ(shell.labels_after(5).back(), INSTALL_1_2_0);
}

TEST_F(UpdateItemTest, EmptyEndpointListFailsAtInitWithoutManualField) {
  ShellUnderTest shell;
  shell.start({});
  ASSERT_TRUE(shell.wait_for("check failed stage=init err=empty_endpoints"));
  EXPECT_EQ(shell.labels_after(3), (Labels{CHECK, CHECKING, FAILED}));

  shell.click();
  ASSERT_TRUE(shell.wait_for("check failed stage=init err=empty_endpoints", 2));
  EXPECT_EQ(shell.update_lines().size(), 2u);
}

// Only a plain item among the direct children of a top-level submenu is the update item.
TEST_F(UpdateItemTest, WithoutTheUpdateItemThereIsNoStateAndClicksAreDropped) {
  auto nested_update = [] {
    auto item = shell::MenuItem::create("update", CHECK, true, std::nullopt);
    auto inner = shell::Submenu::create("더 보기", true, {*item});
    auto outer = shell::Submenu::create("Ivra Business", true, {*inner});
    return *shell::MenuBar::create({*outer});
  };
  const struct {
    const char* name;
    std::shared_ptr<shell::MenuBar> bar;
  } cases[] = {
      {"no menu bar", nullptr},
      {"update item one level too deep", nested_update()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellUnderTest shell;
    shell.register_updater({"https://127.0.0.1:1/desktop/latest.json"});
    shell.open_window(c.bar);
    start_update_check(shell.app(), update_item_label(shell.app()));
    EXPECT_EQ(shell.update_lines(), Labels{"start skipped reason=no_menu_item"});
    EXPECT_EQ(shell.state(), nullptr);

    GtkWidget* item = shell.item_widget("update");
    if (item != nullptr) {
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
    } else {
      handle_menu_event(shell.app(), "update");
    }
    ASSERT_TRUE(shell.wait_for("menu dropped reason=no_state"));
    if (item != nullptr) {
      EXPECT_EQ(std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(item))), CHECK);
    }
  }
}

// The user dismisses the password dialog: the installation ends as a failure the user can retry,
// no further prompt appears, and the next click installs the same release without checking again.
// The release is offered as to a deb build; pkexec and sudo want a password nobody gives.
TEST_F(UpdateItemTest, ACancelledPasswordDialogKeepsTheReleaseForTheNextClick) {
  const std::string deb = std::string("!<arch>\ndebian-binary   ") + "2.0\n";
  const std::vector<std::uint8_t> deb_bytes(deb.begin(), deb.end());
  const auto packages = ScriptedServer::https({{"/app.deb", {{"body", deb}}}});
  const auto endpoint =
      ScriptedServer::https({{MANIFEST_PATH, manifest(packages.url("/app.deb"), test::fixture_signature(deb_bytes, "1.2.0"))}});
  const std::filesystem::path tools = test::make_temp_dir("cancelled-tools");
  for (const char* tool : {"pkexec", "sudo", "zenity", "kdialog"}) {
    test::write_file((tools / tool).string(),
                     std::string("#!/bin/sh\necho ") + tool + " >> " + (tools / "calls").string() + "\nexit 1\n", 0755);
  }
  ShellUnderTest shell;
  shell.start({endpoint.url(MANIFEST_PATH)});
  ASSERT_TRUE(shell.wait_for_offer_of_1_2_0());
  shell.state()->pending.lock()->value().bundle = BundleKind::Deb;
  env_.set("PATH", tools.string());

  for (int click = 1; click <= 2; ++click) {
    SCOPED_TRACE(click);
    shell.click();
    ASSERT_TRUE(shell.wait_for("install failed next=1.2.0 bytes=" + std::to_string(deb.size()) + " err=other", click))
        << testing::PrintToString(shell.update_lines());
    ASSERT_TRUE(test::spin_until([&] { return !shell.state()->busy.load(); }));
    EXPECT_EQ(shell.labels_after(3 + 2 * click).back(), FAILED);
    EXPECT_EQ(test::read_file((tools / "calls").string()), repeat_calls(click));
    EXPECT_TRUE(shell.state()->pending.lock()->has_value()) << "the release is no longer on offer";
  }
  EXPECT_EQ(endpoint.requests().size(), 1u) << "the click after the cancel checked again";
  EXPECT_EQ(packages.requests().size(), 2u);
}

// A quit while root's dpkg installs the package: dpkg reads the sealed copy through this process's
// /proc entry, several times, so the exit waits until pkexec and dpkg have ended. The pkexec here
// stands in for the person who answers its prompt; dpkg is the real one, in a root of its own.
TEST(PackageRouteQuit, AQuitWhileDpkgInstallsWaitsForIt) {
  const std::filesystem::path work = test::make_temp_dir("dpkg-quit");
  const std::filesystem::path root = work / "root";
  for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "bin", "tmp"}) {
    std::filesystem::create_directories((std::string(dir).starts_with("var") ? root : work) / dir);
  }
  test::write_file((root / "var/lib/dpkg/status").string(), "");
  test::write_file((root / "var/lib/dpkg/available").string(), "");
  const std::filesystem::path tree = work / "package";
  std::filesystem::create_directories(tree / "DEBIAN");
  std::filesystem::create_directories(tree / "usr/share/ivra-quit-probe");
  test::write_file((tree / "DEBIAN/control").string(),
                   "Package: ivra-quit-probe\nVersion: 1.2.0\nArchitecture: all\n"
                   "Maintainer: Test <test@ivra.example>\nDescription: installed while the program quits\n");
  test::write_file((tree / "usr/share/ivra-quit-probe/marker").string(), "the new release\n");
  const auto built = test::run_program({"dpkg-deb", "--root-owner-group", "--build", tree.string(),
                                        (work / "probe.deb").string()});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  const std::string deb = test::read_file((work / "probe.deb").string());
  const std::vector<std::uint8_t> bytes(deb.begin(), deb.end());

  // pkexec starts, says so, and waits for the test before it hands over to dpkg.
  test::write_file((work / "bin/pkexec").string(),
                   "#!/bin/sh\n"
                   ": > " + (work / "started").string() + "\n"
                   "while [ ! -e " + (work / "go").string() + " ]; do sleep 0.05; done\n"
                   "shift\n"
                   "PATH=/usr/sbin:/usr/bin:/sbin:/bin exec /usr/bin/dpkg --root=" + root.string() + " --force-not-root --force-bad-path --log=" +
                       (work / "dpkg.log").string() + " \"$@\" > " + (work / "dpkg.out").string() + " 2>&1\n",
                   0755);
  AvailableUpdate update;
  update.version = "1.2.0";
  update.bundle = BundleKind::Deb;
  update.executable_path = (work / "bin/ivra-qor-desktop").string();
  update.pubkey = test::fixture_public_key();
  update.signature = test::fixture_signature(bytes, "1.2.0");
  update.require_signed_version = true;

  auto child = test::ChildProcess::fork([&](int fd) {
    dup2(fd, STDERR_FILENO);
    ::setenv("PATH", (work / "bin").c_str(), 1);
    shell::App app = test::make_test_app();
    // The step reports its end while it still holds the exit.
    const HoldExit hold = [inner = install_step_hold(app), fd]() -> std::shared_ptr<void> {
      return std::shared_ptr<void>(new int(0), [guard = inner(), fd](int* token) {
        delete token;
        test::write_report(fd, "step ended\n");
      });
    };
    app.spawn([hold, &update, &bytes, &work] {
      (void)apply_package(update, test::verified_package_of(bytes, work / "tmp", "ivra-qor-deb-"), hold);
    });
    // The quit comes while pkexec runs.
    app.spawn([app, &work] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!std::filesystem::exists(work / "started") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      app.exit();
    });
    app.add_cleanup([fd] { test::write_report(fd, "cleanup\n"); });
    shell::run_event_loop(app);
  });
  bool released = false;
  const auto result = child.wait([&](const std::string& text) {
    if (!released && text.find("exit deferred reason=install_step\n") != std::string::npos) {
      test::write_file((work / "go").string(), "");
      released = true;
    }
  });
  const std::string& text = result.out;

  const auto deferred = text.find("[qor-desktop/boot] exit deferred reason=install_step\n");
  const auto ended = text.find("step ended\n");
  ASSERT_NE(deferred, std::string::npos) << text;
  ASSERT_NE(ended, std::string::npos) << text;
  EXPECT_LT(deferred, ended) << text;
  EXPECT_LT(ended, text.find("cleanup\n")) << text;
  EXPECT_EQ(result.exit_code, 0) << result.status;
  const std::filesystem::path installed = root / "usr/share/ivra-quit-probe/marker";
  ASSERT_TRUE(std::filesystem::exists(installed)) << test::read_file((work / "dpkg.out").string());
  EXPECT_EQ(test::read_file(installed.string()), "the new release\n");
  EXPECT_NE(test::read_file((root / "var/lib/dpkg/status").string()).find("Status: install ok installed"),
            std::string::npos);
}

}  // namespace
}  // namespace ivra
