/*
 * Tests the pure pieces of the URL handler's desktop entry: quoting the executable into Exec, the
 * file name, the entry written from scratch, and the plan for an existing file. plan_desktop_entry
 * returns WriteNew with the template when the file is unreadable, malformed or blank, and Keep
 * with no content when nothing needs changing. It returns Update with the file edited in place
 * otherwise.
 */
#include "instance/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ivra {
namespace {

TEST(DesktopEntry, ExecValueEscapesBothLevels) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/ivra-qor-desktop", R"("/usr/bin/ivra-qor-desktop" %u)"},
      {"/opt/with space/x", R"("/opt/with space/x" %u)"},
      // Quoting puts one backslash before ", `, $ and \; the string escape doubles every backslash.
      {R"(/a"b)", R"("/a\\"b" %u)"},
      {"/a`b", R"("/a\\`b" %u)"},
      {"/a$b", R"("/a\\$b" %u)"},
      {R"(/a\b)", R"("/a\\\\b" %u)"},
      {"/100%/x", R"("/100%%/x" %u)"},
      {"/a\nb\tc", R"("/a\nb\tc" %u)"},
  };
  // Example: /a"b gets a backslash before the quote for Exec, then the string escape doubles that
  // backslash, giving "/a\\"b" %u. A line feed and a tab become \n and \t, and % becomes %%.
  for (const auto& c : cases) EXPECT_EQ(exec_value_for(c.path), c.exec) << c.path;
}

TEST(DesktopEntry, TemplateForAnOrdinaryExecutable) {
  // The name is the given base name plus "-handler.desktop".
  EXPECT_EQ(desktop_entry_file_name("ivra-qor-desktop"), "ivra-qor-desktop-handler.desktop");
  // Values are name, executable path, scheme and icon, in that order.
  EXPECT_EQ(desktop_entry_template({"Ivra Business", "/usr/bin/ivra-qor-desktop", "ivra-qor", "ivra-qor-desktop"}),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Ivra Business\n"
            "Exec=\"/usr/bin/ivra-qor-desktop\" %u\n"
            "Icon=ivra-qor-desktop\n"
            "Terminal=false\n"
            "MimeType=x-scheme-handler/ivra-qor\n"
            "NoDisplay=true\n"
            "StartupNotify=true\n");
}

TEST(DesktopEntry, PlanForExistingFiles) {
  using Action = DesktopEntryPlan::Action;
  // An empty icon means no Icon key is required, so updates with these values never add one.
  const DesktopEntryValues values{"Ivra Business", "/usr/bin/ivra-qor-desktop", "ivra-qor", ""};
  const std::string fresh = desktop_entry_template(values);
  const std::string exec = "Exec=\"/usr/bin/ivra-qor-desktop\" %u\n";
  const std::string notify = "StartupNotify=true\n";
  DesktopEntryValues with_icon = values;
  with_icon.icon = "ivra-qor-desktop";
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    DesktopEntryPlan expected;
    const DesktopEntryValues* values = nullptr;  // nullptr: `values`
  };
  // A file with no [Desktop Entry] group is left alone. Updates change only what differs: Exec is
  // replaced where it stands, and an existing MimeType gets our scheme first with empty pieces
  // dropped. StartupNotify=false becomes true in place. Missing keys go after the group's last
  // key, ahead of blank and comment lines, and a newly written MimeType ends in ';'.
  const Case cases[] = {
      {"unreadable", std::nullopt, {Action::WriteNew, fresh}},
      {"not INI", "[Desktop Entry]\nthis is no key\n", {Action::WriteNew, fresh}},
      {"unclosed group", "[Desktop Entry\nExec=x\n", {Action::WriteNew, fresh}},
      // An empty file is what an interrupted earlier write leaves behind; it belongs to nobody.
      {"empty", "", {Action::WriteNew, fresh}},
      {"blank lines only", "\n  \n", {Action::WriteNew, fresh}},
      {"up to date", fresh, {Action::Keep, {}}},
      {"someone else's INI", "# mine\n[Other]\nExec=x\n", {Action::Keep, {}}},
      {"ours listed among others, Exec current",
       "[Desktop Entry]\n" + exec + notify + "MimeType=text/html;x-scheme-handler/ivra-qor;\n",
       {Action::Keep, {}}},
      {"moved executable: only Exec changes",
       "[Desktop Entry]\nName=Mine\nExec=\"/old/ivra-qor-desktop\" %u\nMimeType=x-scheme-handler/ivra-qor\nX-Extra=1\n" + notify,
       {Action::Update,
        "[Desktop Entry]\nName=Mine\n" + exec + "MimeType=x-scheme-handler/ivra-qor\nX-Extra=1\n" + notify}},
      {"another scheme stays after ours, empty pieces dropped",
       "[Desktop Entry]\n" + exec + notify + "MimeType=x-scheme-handler/other;;text/html\n",
       {Action::Update,
        "[Desktop Entry]\n" + exec + notify + "MimeType=x-scheme-handler/ivra-qor;x-scheme-handler/other;text/html;\n"}},
      {"missing keys go after the group's last entry, other groups untouched",
       "# head\n[Desktop Entry]\nName=Mine\n\n# tail\n[Other]\nExec=keep\nMimeType=keep\n",
       {Action::Update,
        "# head\n[Desktop Entry]\nName=Mine\n" + exec + notify +
            "MimeType=x-scheme-handler/ivra-qor;\n\n# tail\n[Other]\nExec=keep\nMimeType=keep\n"}},
      {"an older version's file gets the icon and asks for startup notification",
       "[Desktop Entry]\n" + exec + "StartupNotify=false\nMimeType=x-scheme-handler/ivra-qor\n",
       {Action::Update, "[Desktop Entry]\n" + exec + notify + "MimeType=x-scheme-handler/ivra-qor\nIcon=ivra-qor-desktop\n"},
       &with_icon},
      {"a current file with the icon is kept",
       "[Desktop Entry]\n" + exec + "Icon=ivra-qor-desktop\n" + notify + "MimeType=x-scheme-handler/ivra-qor\n",
       {Action::Keep, {}},
       &with_icon},
      {"blanks around = are not a difference",
       "[Desktop Entry]\nExec = \"/usr/bin/ivra-qor-desktop\" %u\nMimeType= x-scheme-handler/ivra-qor\nStartupNotify = true\n",
       {Action::Keep, {}}},
      {"the last of repeated keys counts",
       "[Desktop Entry]\nExec=\"/usr/bin/ivra-qor-desktop\" %u\nExec=old\nMimeType=x-scheme-handler/ivra-qor\n" + notify,
       {Action::Update,
        "[Desktop Entry]\nExec=\"/usr/bin/ivra-qor-desktop\" %u\n" + exec + "MimeType=x-scheme-handler/ivra-qor\n" + notify}},
      {"a file without a final line feed gets one",
       "[Desktop Entry]\nExec=old",
       {Action::Update, "[Desktop Entry]\n" + exec + notify + "MimeType=x-scheme-handler/ivra-qor;\n"}},
  };
  for (const auto& c : cases) {
    // A null values pointer means the row uses the shared values without an icon.
    const DesktopEntryPlan plan = plan_desktop_entry(c.existing, c.values ? *c.values : values);
    EXPECT_EQ(plan.action, c.expected.action) << c.name;
    // Content is checked too, so Keep must carry no content and WriteNew the full template.
    EXPECT_EQ(plan.content, c.expected.content) << c.name;
  }
}

}  // namespace
}  // namespace ivra
