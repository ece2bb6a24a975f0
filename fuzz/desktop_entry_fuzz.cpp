// Planning the desktop-entry file from whatever file is found (input: the file, then optionally a
// NUL, the executable path, a NUL and the product name). After a write or an update the file must
// be up to date: planning again keeps it. An update rewrites only our four keys: every other line
// of the user's file survives, in order.
#include <vector>

#include "fuzz_support.hpp"
#include "instance/desktop_entry.hpp"

namespace {

using ivra::DesktopEntryPlan;
using ivra::fuzz::require;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_our_key_line(std::string_view line) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  for (const std::string_view key : {"Exec", "MimeType", "Icon", "StartupNotify"}) {
    if (!line.starts_with(key)) continue;
    const auto rest = line.substr(key.size()).find_first_not_of(" \t");
    if (rest != std::string_view::npos && line[key.size() + rest] == '=') return true;
  }
  return false;
}

// Every line of `before` except our keys appears in `after`, in the same order.
bool keeps_other_lines(std::string_view before, std::string_view after) {
  const auto kept = lines_of(after);
  std::size_t at = 0;
  for (const auto line : lines_of(before)) {
    if (is_our_key_line(line)) continue;
    while (at < kept.size() && kept[at] != line) ++at;
    if (at == kept.size()) return false;
    ++at;
  }
  return true;
}

// Paths and names come from the file system and the configuration: UTF-8 without NUL. ASCII
// (control characters and every quoting character included) stands in for them here.
bool is_plain_text(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [existing, values_text] = ivra::fuzz::split_at_nul(ivra::fuzz::as_text(data, size));
  auto [path, name] = ivra::fuzz::split_at_nul(values_text);
  if (path.empty() || !is_plain_text(path)) path = "/opt/Ivra Business/ivra-qor-desktop";
  if (!is_plain_text(name) || name.find('\0') != std::string_view::npos) name = "Ivra Business";
  const ivra::DesktopEntryValues values{std::string(name), std::string(path), "ivra-qor", "ivra-qor-desktop"};

  const DesktopEntryPlan plan = ivra::plan_desktop_entry(std::string(existing), values);
  if (plan.action == DesktopEntryPlan::Action::Keep) return 0;
  const DesktopEntryPlan again = ivra::plan_desktop_entry(plan.content, values);
  require(again.action == DesktopEntryPlan::Action::Keep, "a written file is up to date", plan.content);
  if (plan.action == DesktopEntryPlan::Action::Update) {
    require(keeps_other_lines(existing, plan.content), "an update keeps the user's lines", plan.content);
  }
  return 0;
}
