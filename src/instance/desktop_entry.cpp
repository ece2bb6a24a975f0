#include "instance/desktop_entry.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace ivra {
namespace {

constexpr std::string_view BLANKS = " \t";

std::string_view trim_front(std::string_view text) {
  const auto first = text.find_first_not_of(BLANKS);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view trim_back(std::string_view text) {
  const auto last = text.find_last_not_of(BLANKS);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// Inside a quoted Exec argument these four characters must carry a backslash (Desktop Entry
// Specification, "The Exec key"); "%" is doubled because it would otherwise start a field code.
std::string quote_exec_argument(std::string_view path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  out += '"';
  return out;
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// One line of an INI file. Lines are kept as written so that an update rewrites only our keys.
struct IniLine {
  enum class Kind { Other, Group, Entry };
  Kind kind = Kind::Other;
  std::string text;   // the line as written, without its line feed
  std::string name;   // group name or key
  std::string value;  // entry value, leading blanks removed
};

std::optional<IniLine> parse_ini_line(std::string_view raw) {
  IniLine line{IniLine::Kind::Other, std::string(raw), {}, {}};
  std::string_view text = raw;
  if (text.ends_with('\r')) text.remove_suffix(1);
  const std::string_view body = trim_back(trim_front(text));
  if (body.empty() || body.starts_with('#') || body.starts_with(';')) return line;
  if (body.starts_with('[')) {
    if (!body.ends_with(']') || body.size() < 3) return std::nullopt;
    const std::string_view name = body.substr(1, body.size() - 2);
    if (name.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    line.kind = IniLine::Kind::Group;
    line.name = name;
    return line;
  }
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view key = trim_back(trim_front(text.substr(0, equals)));
  if (key.empty()) return std::nullopt;
  line.kind = IniLine::Kind::Entry;
  line.name = key;
  line.value = trim_front(text.substr(equals + 1));
  return line;
}

// nullopt when any line is neither blank, comment, group header nor key=value.
std::optional<std::vector<IniLine>> parse_ini(std::string_view text) {
  std::vector<IniLine> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = parse_ini_line(text.substr(0, end));
    if (!line) return std::nullopt;
    lines.push_back(std::move(*line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Where our keys live inside the file: the last occurrence wins, as it does for readers that
// tolerate repeated keys, and a group that appears twice counts as one.
struct EntryGroupView {
  bool found = false;
  std::map<std::string, std::size_t, std::less<>> keys;  // key → line
  std::size_t insert_at = 0;  // after the group's last entry (or its header)

  std::optional<std::size_t> line_of(std::string_view key) const {
    const auto at = keys.find(key);
    return at == keys.end() ? std::nullopt : std::optional(at->second);
  }
};

EntryGroupView find_entry_group(const std::vector<IniLine>& lines) {
  EntryGroupView view;
  bool inside = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const IniLine& line = lines[i];
    if (line.kind == IniLine::Kind::Group) {
      inside = line.name == DESKTOP_ENTRY_GROUP;
      if (inside) {
        view.found = true;
        view.insert_at = i + 1;
      }
      continue;
    }
    if (!inside || line.kind != IniLine::Kind::Entry) continue;
    view.insert_at = i + 1;
    view.keys[line.name] = i;
  }
  return view;
}

// The MimeType list with ours in front, or nullopt when ours is already listed.
std::optional<std::string> merged_mime_types(std::string_view present, std::string_view ours) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto end = present.find(';');
    const std::string_view piece = present.substr(0, end);
    if (piece == ours) return std::nullopt;
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    present.remove_prefix(end + 1);
  }
  std::string out(ours);
  out += ';';
  for (const auto piece : pieces) {
    out += piece;
    out += ';';
  }
  return out;
}

// Sets one key: rewrites its line in place, or queues it for insertion when absent.
void set_entry(std::vector<IniLine>& lines, std::optional<std::size_t> at, std::string_view key,
               const std::string& value, std::vector<std::string>& inserts) {
  std::string text = std::string(key) + "=" + value;
  if (at) {
    lines[*at].text = std::move(text);
  } else {
    inserts.push_back(std::move(text));
  }
}

std::string join_lines(const std::vector<IniLine>& lines, std::size_t insert_at, const std::vector<std::string>& inserts) {
  std::string out;
  for (std::size_t i = 0; i <= lines.size(); ++i) {
    if (i == insert_at) {
      for (const auto& text : inserts) out += text + '\n';
    }
    if (i < lines.size()) out += lines[i].text + '\n';
  }
  return out;
}

}  // namespace

std::string desktop_entry_file_name(std::string_view executable_file_name) {
  return std::string(executable_file_name) + "-handler.desktop";
}

std::string scheme_mime_type(std::string_view scheme) { return "x-scheme-handler/" + std::string(scheme); }

std::string escape_string_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string exec_value_for(std::string_view executable_path) {
  // The quoting rule is undone after the string escapes, so it is applied first here.
  return escape_string_value(quote_exec_argument(executable_path)) + " %u";
}

std::string desktop_entry_template(const DesktopEntryValues& values) {
  const std::string icon = values.icon.empty() ? "" : "Icon=" + escape_string_value(values.icon) + "\n";
  return "[Desktop Entry]\nType=Application\nName=" + escape_string_value(values.name) +
         "\nExec=" + exec_value_for(values.executable_path) + "\n" + icon + "Terminal=false\nMimeType=" +
         scheme_mime_type(values.scheme) + "\nNoDisplay=true\nStartupNotify=true\n";
}

DesktopEntryPlan plan_desktop_entry(const std::optional<std::string>& existing, const DesktopEntryValues& values) {
  using Action = DesktopEntryPlan::Action;
  auto lines = existing ? parse_ini(*existing) : std::nullopt;
  // A file with nothing in it is what an interrupted earlier write leaves behind; keeping it would
  // leave the scheme without a handler for good.
  if (!lines || is_blank(*existing)) return {Action::WriteNew, desktop_entry_template(values)};

  const EntryGroupView group = find_entry_group(*lines);
  // A file without the group is someone else's; overwriting it could destroy their work.
  if (!group.found) return {Action::Keep, {}};

  std::vector<std::string> inserts;
  bool changed = false;
  // Keys whose value is ours alone: set when absent or different, as a file of an older version
  // lacks the later ones.
  std::vector<std::pair<std::string_view, std::string>> owned = {{"Exec", exec_value_for(values.executable_path)}};
  if (!values.icon.empty()) owned.emplace_back("Icon", escape_string_value(values.icon));
  owned.emplace_back("StartupNotify", "true");
  for (const auto& [key, value] : owned) {
    const auto at = group.line_of(key);
    if (at && (*lines)[*at].value == value) continue;
    set_entry(*lines, at, key, value, inserts);
    changed = true;
  }

  const auto mime_at = group.line_of("MimeType");
  const std::string present_mime = mime_at ? (*lines)[*mime_at].value : std::string();
  if (const auto mime = merged_mime_types(present_mime, scheme_mime_type(values.scheme))) {
    set_entry(*lines, mime_at, "MimeType", *mime, inserts);
    changed = true;
  }

  if (!changed) return {Action::Keep, {}};
  return {Action::Update, join_lines(*lines, group.insert_at, inserts)};
}

}  // namespace ivra
