#pragma once
// The desktop-entry file that makes the desktop hand links of our scheme to this program: its name,
// its content for a fresh file, and how an existing file is brought up to date. Pure text work; the
// deep-link facility does the file and process I/O.
#include <optional>
#include <string>
#include <string_view>

namespace ivra {

inline constexpr std::string_view DESKTOP_ENTRY_GROUP = "Desktop Entry";

// "{executable file name}-handler.desktop".
std::string desktop_entry_file_name(std::string_view executable_file_name);

// "x-scheme-handler/{scheme}".
std::string scheme_mime_type(std::string_view scheme);

// Escapes a value of type string (Desktop Entry Specification, "Possible value types"): backslash,
// line feed, tab and carriage return become \\, \n, \t and \r.
std::string escape_string_value(std::string_view text);

// The Exec value exactly as written after "Exec=": the path quoted for the Exec key, "%" doubled,
// then escaped once more as a string value, followed by " %u".
std::string exec_value_for(std::string_view executable_path);

struct DesktopEntryValues {
  std::string name;             // plain text; escaped when written
  std::string executable_path;  // plain path, valid UTF-8
  std::string scheme;
  std::string icon;  // icon theme name; empty: no Icon key
};

// The content of a freshly written file. StartupNotify=true makes launchers obtain an activation
// token for the program, without which it may not take the focus on Wayland.
std::string desktop_entry_template(const DesktopEntryValues& values);

// What registration does with the file it found.
struct DesktopEntryPlan {
  enum class Action {
    WriteNew,  // missing, unreadable or not INI: (re)write the template
    Update,    // our keys were missing or stale: write `content`, which keeps every other line
    Keep,      // already up to date, or a file without a "Desktop Entry" group that is not ours to touch
  };
  Action action = Action::Keep;
  std::string content;  // for WriteNew and Update
};

// `existing` is the file's content, or nullopt when it could not be read.
DesktopEntryPlan plan_desktop_entry(const std::optional<std::string>& existing, const DesktopEntryValues& values);

}  // namespace ivra
