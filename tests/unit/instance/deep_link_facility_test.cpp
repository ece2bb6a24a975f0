/*
 * Tests DeepLinkFacility from both sides. Registration writes a desktop entry for the URL scheme
 * under a temporary HOME and XDG tree, checked with the real desktop-file-validate and gio, or
 * with fake xdg-mime and update-desktop-database scripts on a controlled PATH. Other tests read
 * schemes from the deep-link JSON section and take a link from the command line. That link is
 * stored for current_links and delivered to every listener, with listen_with_current splitting
 * delivery so a link reaches a new subscriber exactly once.
 */
#include "instance/deep_link_facility.hpp"

#include <gio/gio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

namespace ivra {
namespace {

namespace fs = std::filesystem;
using test::make_temp_dir;
using test::read_file;
using test::write_file;

// Registration writes this file and gio must report it as the scheme's handler.
const std::string ENTRY = "ivra-qor-desktop-handler.desktop";

using test::ScopedEnv;

// Parent directories are created and the mode is 0755 so the script can be run; the default script
// does nothing and exits 0.
std::string make_executable(const std::string& path, const std::string& script = "#!/bin/sh\n") {
  fs::create_directories(fs::path(path).parent_path());
  write_file(path, script, 0755);
  return path;
}

// Undoes the quoting of one Exec argument as the desktop entry format defines it: inside
// double quotes a backslash takes away the meaning of ", `, $ and \; then "%%" is a literal "%".
// g_shell_parse_argv follows shell rules, which differ, so it cannot stand in for this.
std::optional<std::string> unquote_exec_argument(std::string_view exec) {
  // Only the exact form registration writes is accepted, a quoted path followed by " %u"; anything
  // else gives nullopt so a bad entry fails the comparison.
  if (!exec.starts_with('"')) return std::nullopt;
  std::string quoted;
  std::size_t i = 1;
  for (; i < exec.size() && exec[i] != '"'; ++i) {
    if (exec[i] == '\\') {
      // A backslash must be followed by one of the four escapable characters; a trailing or other
      // backslash is refused.
      if (++i == exec.size() || std::string_view("\"`$\\").find(exec[i]) == std::string_view::npos) return std::nullopt;
    }
    quoted += exec[i];
  }
  // A missing closing quote, or anything but " %u" after it, is refused.
  if (i == exec.size() || exec.substr(i + 1) != " %u") return std::nullopt;
  std::string out;
  // The second pass turns "%%" into "%" and refuses a lone "%". Example: "/a\"b%%c" %u gives
  // /a"b%c.
  for (std::size_t j = 0; j < quoted.size(); ++j) {
    if (quoted[j] == '%') {
      if (j + 1 == quoted.size() || quoted[j + 1] != '%') return std::nullopt;
      ++j;
    }
    out += quoted[j];
  }
  return out;
}

// The string value of a key as GLib's key-file reader sees it, i.e. after the string escapes.
std::string key_file_string(const std::string& path, const char* key) {
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  std::string value;
  // Load and lookup failures both leave error set, so one branch below reports either.
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, &error)) {
    gchar* raw = g_key_file_get_string(file, "Desktop Entry", key, &error);
    if (raw) value = raw;
    g_free(raw);
  }
  if (error) {
    // An error becomes visible text instead of an empty value, so a failed comparison shows why.
    value = std::string("<error: ") + error->message + ">";
    g_error_free(error);
  }
  g_key_file_free(file);
  return value;
}

std::string expected_entry(const std::string& exec_path) {
  // No escaping is done here, so it is used only with paths free of quotes, backticks, dollars,
  // backslashes and percent signs.
  return "[Desktop Entry]\nType=Application\nName=Ivra Business\nExec=\"" + exec_path +
         "\" %u\nIcon=ivra-qor-desktop\nTerminal=false\nMimeType=x-scheme-handler/ivra-qor\nNoDisplay=true\n"
         "StartupNotify=true\n";
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own root, so entries and associations from earlier tests cannot affect
    // it.
    root_ = make_temp_dir("deeplink");
    env_.set("HOME", root_ + "/home");
    env_.set("XDG_DATA_HOME", root_ + "/data");
    env_.set("XDG_CONFIG_HOME", root_ + "/config");
    // Without APPIMAGE the entry must run the executable given to the facility.
    env_.set("APPIMAGE", std::nullopt);
    fs::create_directories(root_ + "/config");
  }
  std::string applications() const { return root_ + "/data/applications"; }
  std::string entry_path() const { return applications() + "/" + ENTRY; }
  std::expected<void, Error> register_at(const std::string& executable) {
    // A new facility per call means a second registration sees only what is on disk.
    DeepLinkFacility facility({"ivra-qor"}, "Ivra Business", executable, "ivra-qor-desktop");
    return facility.register_all_schemes();
  }
  // A PATH holding only the given fake tools (shell scripts run by absolute /bin/sh).
  void use_fake_tools(const std::map<std::string, std::string>& tools) {
    const std::string bin = root_ + "/fake-bin";
    fs::create_directories(bin);
    for (const auto& [name, body] : tools) make_executable(bin + "/" + name, "#!/bin/sh\n" + body);
    env_.set("PATH", bin);
  }

  std::string root_;
  ScopedEnv env_;
};

TEST_F(Registration, WritesAnEntryTheDesktopToolsAccept) {
  // The space in the directory name exercises the quoting of Exec.
  const std::string exe = make_executable(root_ + "/with space/ivra-qor-desktop");
  ASSERT_TRUE(register_at(exe).has_value());

  EXPECT_EQ(read_file(entry_path()), expected_entry(exe));
  const auto validate = test::run_program({"desktop-file-validate", entry_path()});
  EXPECT_EQ(validate.exit_code, 0) << validate.out << validate.err;
  const auto mime = test::run_program({"gio", "mime", "x-scheme-handler/ivra-qor"});
  // gio prints the default handler after ": ", so finding the entry name there shows the
  // association took effect.
  EXPECT_NE(mime.out.find(": " + ENTRY), std::string::npos) << mime.out << mime.err;
}

TEST_F(Registration, UnchangedEntryIsNotWrittenAgain) {
  const std::string exe = make_executable(root_ + "/bin/ivra-qor-desktop");
  ASSERT_TRUE(register_at(exe).has_value());
  // Both access and modification times are set to 1000000000 seconds.
  const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, entry_path().c_str(), long_ago, 0), 0);

  ASSERT_TRUE(register_at(exe).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(entry_path().c_str(), &info), 0);
  // The unchanged modification time proves the second registration did not rewrite the file.
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
}

TEST_F(Registration, UpdatesAnExistingEntryInPlace) {
  fs::create_directories(applications());
  write_file(entry_path(),
             "[Desktop Entry]\nType=Application\nName=Custom\nComment=kept\n"
             "Exec=\"/old/place/ivra-qor-desktop\" %u\nMimeType=x-scheme-handler/other;\n");
  const std::string exe = make_executable(root_ + "/new place/ivra-qor-desktop");
  ASSERT_TRUE(register_at(exe).has_value());

  // Existing keys like Name and Comment stay and Exec is replaced. The scheme is put first in
  // MimeType with the other kept, and Icon and StartupNotify are appended; Type, Terminal and
  // NoDisplay are not added.
  EXPECT_EQ(read_file(entry_path()),
            "[Desktop Entry]\nType=Application\nName=Custom\nComment=kept\n"
            "Exec=\"" + exe + "\" %u\nMimeType=x-scheme-handler/ivra-qor;x-scheme-handler/other;\n"
            "Icon=ivra-qor-desktop\nStartupNotify=true\n");
  const auto validate = test::run_program({"desktop-file-validate", entry_path()});
  EXPECT_EQ(validate.exit_code, 0) << validate.out << validate.err;
  const auto mime = test::run_program({"gio", "mime", "x-scheme-handler/ivra-qor"});
  EXPECT_NE(mime.out.find(": " + ENTRY), std::string::npos) << mime.out << mime.err;
}

TEST_F(Registration, PathWithShellAndFieldCodeCharactersRoundTrips) {
  // The path holds a space, quote, backslash, percent, dollar and backtick, every character both
  // escaping levels treat specially.
  const std::string exe = make_executable(root_ + "/a b\"c\\d%e$f`g/ivra-qor-desktop");
  ASSERT_TRUE(register_at(exe).has_value());

  const auto validate = test::run_program({"desktop-file-validate", entry_path()});
  EXPECT_EQ(validate.exit_code, 0) << validate.out << validate.err;
  const std::string exec = key_file_string(entry_path(), "Exec");
  // GLib undoes the string escape and unquote_exec_argument undoes the Exec quoting; only correct
  // handling of both gives the path back.
  EXPECT_EQ(unquote_exec_argument(exec), exe) << exec;
}

TEST_F(Registration, DesktopToolOutcomes) {
  // The fake xdg-mime records its arguments, whether SIGPIPE is ignored (bit 13 of SigIgn) and
  // where its standard error goes.
  const std::string log = root_ + "/xdg-mime.log";
  // The log's first line holds the arguments, the second the SigIgn mask in hex, the third where
  // descriptor 2 points.
  const std::string recording_xdg_mime =
      "echo \"$@\" > '" + log + "'\n"
      "while read -r key value; do [ \"$key\" = SigIgn: ] && echo \"$value\" >> '" + log + "'; done < /proc/$$/status\n"
      "/bin/readlink /proc/$$/fd/2 >> '" + log + "'\nexit 0\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> tools;
    const char* error_word;  // nullptr: success
    bool xdg_mime_runs;
  };
  // In the last row xdg-mime exists but never runs, which shows update-desktop-database runs first
  // and its failure stops registration. A missing update-desktop-database alone is not an error.
  const Case cases[] = {
      {"update-desktop-database missing is fine", {{"xdg-mime", recording_xdg_mime}}, nullptr, true},
      {"xdg-mime missing", {}, "io:NotFound", false},
      {"xdg-mime fails", {{"xdg-mime", "exit 3\n"}}, "io:Other", false},
      {"update-desktop-database fails",
       {{"update-desktop-database", "exit 1\n"}, {"xdg-mime", recording_xdg_mime}},
       "io:Other",
       false},
  };
  // The shell ignores SIGPIPE; its children must not inherit that.
  const auto old_handler = std::signal(SIGPIPE, SIG_IGN);
  const std::string exe = make_executable(root_ + "/bin/ivra-qor-desktop");
  for (const auto& c : cases) {
    // Clearing fake-bin keeps a tool from the previous row from lingering on PATH.
    fs::remove_all(root_ + "/fake-bin");
    fs::remove(log);
    use_fake_tools(c.tools);
    const auto result = register_at(exe);
    if (c.error_word) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(error_word(result.error()), c.error_word) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().text;
    }
    ASSERT_EQ(fs::exists(log), c.xdg_mime_runs) << c.name;
    if (!c.xdg_mime_runs) continue;
    const std::string recorded = read_file(log);
    // xdg-mime must be asked to make this entry the default for the scheme.
    EXPECT_EQ(recorded.substr(0, recorded.find('\n')), "default " + ENTRY + " x-scheme-handler/ivra-qor");
    // The mask is hexadecimal; a set SIGPIPE bit would mean the child inherited the test's ignore.
    const unsigned long ignored = std::stoul(recorded.substr(recorded.find('\n') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1UL << (SIGPIPE - 1)), 0UL) << c.name;
    // The tools' warnings stay out of the program's log on standard error.
    EXPECT_TRUE(recorded.ends_with("\n/dev/null\n")) << recorded;
  }
  // Puts back the handler saved before the loop, so later tests run with the usual SIGPIPE
  // behaviour.
  std::signal(SIGPIPE, old_handler);
}

TEST_F(Registration, WhereTheEntryGoesAndWhatItRuns) {
  // An empty body makes xdg-mime exit 0; update-desktop-database is absent, which is allowed.
  use_fake_tools({{"xdg-mime", ""}});
  struct Case {
    const char* name;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<std::string> appimage;
    std::string entry;  // relative to the test's root; empty: expect the error below
    std::string exec_path;
    const char* error_word = nullptr;
  };
  const std::string exe = root_ + "/bin/ivra-qor-desktop";
  // An absolute XDG_DATA_HOME is used; a relative or empty one falls back to HOME/.local/share,
  // and with neither set registration fails with "shell". With APPIMAGE set, Exec points at the
  // AppImage but the file name still comes from the executable's name.
  const Case cases[] = {
      {"absolute XDG_DATA_HOME", root_ + "/xdg", root_ + "/h1", std::nullopt, "/xdg/applications/" + ENTRY, exe},
      {"relative XDG_DATA_HOME is ignored", "relative/data", root_ + "/h2", std::nullopt,
       "/h2/.local/share/applications/" + ENTRY, exe},
      {"empty XDG_DATA_HOME", "", root_ + "/h3", std::nullopt, "/h3/.local/share/applications/" + ENTRY, exe},
      {"no home", std::nullopt, std::nullopt, std::nullopt, "", "", "shell"},
      // The entry keeps the running executable's name but starts the AppImage, which survives updates.
      {"AppImage", root_ + "/app", root_ + "/h4", "/apps/Ivra Business.AppImage", "/app/applications/" + ENTRY,
       "/apps/Ivra Business.AppImage"},
  };
  for (const auto& c : cases) {
    // nullopt unsets a variable; all three are reset in every row so the previous row's values
    // cannot leak in.
    env_.set("XDG_DATA_HOME", c.xdg_data_home);
    env_.set("HOME", c.home);
    env_.set("APPIMAGE", c.appimage);
    const auto result = register_at(exe);
    if (c.error_word) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(error_word(result.error()), c.error_word) << c.name;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text;
    EXPECT_EQ(read_file(root_ + c.entry), expected_entry(c.exec_path)) << c.name;
  }
}

TEST(ConfiguredSchemes, ReadsObjectOrListOfProtocols) {
  using nlohmann::json;
  struct Case {
    json section;
    std::vector<std::string> schemes;
  };
  const Case cases[] = {
      {json::parse(R"({"desktop": {"schemes": ["ivra-qor"]}, "mobile": [{"scheme": ["x"]}]})"), {"ivra-qor"}},
      {json::parse(R"({"desktop": [{"schemes": ["a", "b"], "name": "n"}, {"schemes": ["c"]}, {"domains": []}]})"),
       {"a", "b", "c"}},
      {json::parse(R"({"desktop": {"schemes": "ivra-qor"}})"), {}},
      {json::parse(R"({"desktop": {"schemes": [1, "ok"]}})"), {"ok"}},
      {json::parse(R"({"mobile": []})"), {}},
      {json(), {}},
  };
  // "desktop" may be one object or a list of objects, and their schemes are joined in order. A
  // non-array schemes value or a non-string item is skipped, "mobile" is ignored, and a null
  // section gives none.
  for (const auto& c : cases) EXPECT_EQ(configured_schemes(c.section), c.schemes) << c.section.dump();
}

// Records what a listener received.
struct Received {
  std::vector<std::string> payloads;
  DeepLinkFacility::Listener listener() {
    // The lambda captures this, so the Received object must outlive any call the facility makes
    // with it.
    return [this](const std::string& payload) { payloads.push_back(payload); };
  }
};

TEST(CommandLineLinks, OnlyASingleLinkOfAConfiguredSchemeIsTaken) {
  struct Case {
    std::vector<std::string> schemes;
    std::vector<std::string> argv;
    const char* payload;  // nullptr: nothing taken
  };
  // The scheme matches case-insensitively and is lowercased, and a space becomes %20 in the href.
  // Only exactly one argument after the program name is taken, and it must be an absolute link of
  // a configured scheme.
  const Case cases[] = {
      {{"ivra-qor"}, {"ivra-qor-desktop", "ivra-qor://app/inbox"}, R"(["ivra-qor://app/inbox"])"},
      {{"ivra-qor"}, {"ivra-qor-desktop", "IVRA-QOR://app/x y"}, R"(["ivra-qor://app/x%20y"])"},
      {{"other", "ivra-qor"}, {"p", "ivra-qor://app/"}, R"(["ivra-qor://app/"])"},
      {{"ivra-qor"}, {"ivra-qor-desktop"}, nullptr},
      {{"ivra-qor"}, {}, nullptr},
      {{"ivra-qor"}, {"ivra-qor-desktop", "ivra-qor://app/inbox", "--extra"}, nullptr},
      {{"ivra-qor"}, {"ivra-qor-desktop", "https://ivra.example/business/app/"}, nullptr},
      {{"ivra-qor"}, {"ivra-qor-desktop", "app/inbox"}, nullptr},
      {{}, {"ivra-qor-desktop", "ivra-qor://app/inbox"}, nullptr},
  };
  for (const auto& c : cases) {
    DeepLinkFacility facility(c.schemes, "Ivra Business", "/usr/bin/ivra-qor-desktop");
    Received first, second;
    facility.listen(first.listener());
    facility.listen(second.listener());
    facility.take_link_from_command_line(c.argv);

    // The outer value is the store's lock result; the inner optional is empty when no link was
    // taken.
    const auto links = facility.current_links();
    ASSERT_TRUE(links.has_value());
    const std::string label = c.argv.empty() ? "(empty)" : c.argv.back();
    if (!c.payload) {
      EXPECT_TRUE(first.payloads.empty()) << label;
      EXPECT_FALSE(links->has_value()) << label;
      continue;
    }
    EXPECT_EQ(first.payloads, std::vector<std::string>{c.payload}) << label;
    // Every listener gets the same payload, not just the first one subscribed.
    EXPECT_EQ(second.payloads, first.payloads) << label;
    ASSERT_TRUE(links->has_value()) << label;
    ASSERT_EQ((*links)->size(), 1u) << label;
    // The stored link, as a one-element JSON array of its href, must equal what listeners
    // received.
    EXPECT_EQ(nlohmann::json::array({(*links)->front().href()}).dump(), c.payload) << label;
  }
}

TEST(CommandLineLinks, ALaterLinkReplacesTheStoreAndReadingKeepsIt) {
  DeepLinkFacility facility({"ivra-qor"}, "Ivra Business", "/usr/bin/ivra-qor-desktop");
  facility.take_link_from_command_line({"p", "ivra-qor://app/one"});
  facility.take_link_from_command_line({"p", "ivra-qor://app/two"});
  // An argument that is no link leaves the stored link alone rather than clearing it.
  facility.take_link_from_command_line({"p", "not a link"});
  // Reading twice shows current_links does not consume the stored link.
  for (int read = 0; read < 2; ++read) {
    const auto links = facility.current_links();
    ASSERT_TRUE(links.has_value() && links->has_value());
    ASSERT_EQ((*links)->size(), 1u);
    EXPECT_EQ((*links)->front().href(), "ivra-qor://app/two");
  }
}

// The answer is a snapshot taken at subscription, so a link is either in it or delivered
// afterwards, never both and never neither.
TEST(CommandLineLinks, ALinkTakenAroundTheSubscriptionIsDeliveredOnce) {
  const std::vector<std::string> argv{"p", "ivra-qor://app/once"};
  const auto links_in = [](const auto& answer) {
    // Counts zero both for a lock error and for no stored link.
    return answer.has_value() && answer->has_value() ? (*answer)->size() : std::size_t{0};
  };
  {
    SCOPED_TRACE("taken before: in the answer only");
    DeepLinkFacility facility({"ivra-qor"}, "Ivra Business", "/usr/bin/ivra-qor-desktop");
    facility.take_link_from_command_line(argv);
    Received listener;
    const auto answer = facility.listen_with_current(listener.listener());
    EXPECT_EQ(links_in(answer), 1u);
    EXPECT_TRUE(listener.payloads.empty());
  }
  {
    SCOPED_TRACE("taken after: to the listener only");
    DeepLinkFacility facility({"ivra-qor"}, "Ivra Business", "/usr/bin/ivra-qor-desktop");
    Received listener;
    const auto answer = facility.listen_with_current(listener.listener());
    facility.take_link_from_command_line(argv);
    EXPECT_EQ(links_in(answer), 0u);
    EXPECT_EQ(listener.payloads, std::vector<std::string>{R"(["ivra-qor://app/once"])"});
  }
}

TEST(CommandLineLinks, AListenerFailingUnderTheLockPoisonsTheStore) {
  DeepLinkFacility facility({"ivra-qor"}, "Ivra Business", "/usr/bin/ivra-qor-desktop");
  facility.listen([](const std::string&) { throw std::runtime_error("listener broke"); });
  // Listeners run while the store is locked, so the throw escapes take_link_from_command_line and
  // poisons the store.
  EXPECT_THROW(facility.take_link_from_command_line({"p", "ivra-qor://app/x"}), std::runtime_error);
  // A poisoned store answers with an error rather than the possibly half-updated link.
  EXPECT_FALSE(facility.current_links().has_value());
}

}  // namespace
}  // namespace ivra
