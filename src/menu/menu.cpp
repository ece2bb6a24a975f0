/*
 * Builds the menu bar from a list of submenus, each made from entries that may already have failed
 * to create. The first failure anywhere stops the build and is returned. Custom items carry the
 * identifiers that handle_menu_event dispatches on, and predefined items are the desktop's own
 * actions. Once the bar is installed, find_menu_item and update_item_label look items up in the
 * app's current bar.
 */
#include "menu/menu.hpp"

namespace ivra {
namespace {

using shell::MenuEntry;
using shell::PredefinedItem;
using shell::PredefinedKind;
using shell::Separator;

// Passes any creation error on as the entry itself, so that submenu can stop at it.
std::expected<MenuEntry, Error> custom(const char* id, const char* label, std::optional<std::string> accel = {},
                                       shell::PageShortcuts shortcuts = {}) {
  auto item = shell::MenuItem::create(id, label, true, std::move(accel), std::move(shortcuts));
  if (!item) return std::unexpected(item.error());
  return MenuEntry(*item);
}

// Every shortcut but Control+R reaches the focused page first (see shell::PageKeys), so that a page
// that uses Ctrl+Z or Ctrl+V itself keeps doing so.
MenuEntry predefined(PredefinedKind kind, const char* label, shell::PageShortcuts shortcuts = {}) {
  return PredefinedItem{kind, label, std::nullopt, std::move(shortcuts)};
}

// Entries arrive already created, so the loop walks them in order and returns the earliest error;
// later entries are not inspected.
std::expected<MenuEntry, Error> submenu(const char* label, std::vector<std::expected<MenuEntry, Error>> entries) {
  std::vector<MenuEntry> built;
  for (auto& entry : entries) {
    if (!entry) return std::unexpected(entry.error());  // the first failing creation stops the build
    built.push_back(std::move(*entry));
  }
  auto made = shell::Submenu::create(label, true, std::move(built));
  if (!made) return std::unexpected(made.error());
  return MenuEntry(*made);
}

}  // namespace

std::expected<std::shared_ptr<shell::MenuBar>, Error> build_menu(const shell::App& app) {
  const auto& config = app.config();
  // The About item shows the product name and version taken from the app's config.
  PredefinedItem about{PredefinedKind::About, "Ivra Business 정보",
                       shell::AboutMetadata{config.product_name, config.version}, {}};
  std::vector<std::expected<MenuEntry, Error>> menus;
  menus.push_back(submenu("Ivra Business", {
                                               MenuEntry(about),
                                               MenuEntry(Separator{}),
                                               custom("update", "업데이트 확인"),
                                               MenuEntry(Separator{}),
                                               predefined(PredefinedKind::Quit, "Ivra Business 종료", {"Ctrl+Q"}),
                                           }));
  // Each submenu is checked as soon as it is built, so a failure keeps the later submenus from
  // being created at all.
  if (!menus.back()) return std::unexpected(menus.back().error());
  menus.push_back(submenu("편집", {
                                      predefined(PredefinedKind::Undo, "실행 취소", {"Ctrl+Z"}),
                                      predefined(PredefinedKind::Redo, "다시 실행", {"Ctrl+Shift+Z"}),
                                      MenuEntry(Separator{}),
                                      predefined(PredefinedKind::Cut, "잘라내기", {"Ctrl+X"}),
                                      predefined(PredefinedKind::Copy, "복사", {"Ctrl+C"}),
                                      predefined(PredefinedKind::Paste, "붙여넣기", {"Ctrl+V"}),
                                      predefined(PredefinedKind::SelectAll, "모두 선택", {"Ctrl+A"}),
                                  }));
  if (!menus.back()) return std::unexpected(menus.back().error());
  menus.push_back(submenu("보기", {
                                      custom("home", "홈"),
                                      custom("reload", "새로고침", "CmdOrCtrl+R"),
                                      MenuEntry(Separator{}),
                                      custom("open_in_browser", "브라우저에서 열기"),
                                      MenuEntry(Separator{}),
                                      custom("zoom_in", "확대", {}, {"Ctrl++", "Ctrl+=", "Ctrl+KP_Add"}),
                                      custom("zoom_out", "축소", {}, {"Ctrl+-", "Ctrl+KP_Subtract"}),
                                      custom("zoom_reset", "실제 크기", {}, {"Ctrl+0", "Ctrl+KP_0"}),
                                  }));
  if (!menus.back()) return std::unexpected(menus.back().error());
  menus.push_back(submenu("창", {
                                    predefined(PredefinedKind::Minimize, "최소화"),
                                    predefined(PredefinedKind::Maximize, "확대/축소"),
                                    MenuEntry(Separator{}),
                                    predefined(PredefinedKind::CloseWindow, "창 닫기", {"Ctrl+W"}),
                                }));
  if (!menus.back()) return std::unexpected(menus.back().error());

  std::vector<MenuEntry> bar;
  // Every element was checked after its submenu was built, so each one holds a value here.
  for (auto& menu : menus) bar.push_back(std::move(*menu));
  return shell::MenuBar::create(std::move(bar));
}

std::shared_ptr<shell::MenuItem> find_menu_item(const shell::App& app, std::string_view id) {
  auto bar = app.menu();
  // Gives null when no menu bar is installed.
  return bar ? bar->find_item(id) : nullptr;
}

UpdateLabel update_item_label(const shell::App& app) {
  auto item = find_menu_item(app, "update");
  if (!item) return {};
  // The lambda holds its own shared_ptr to the item, so the item stays reachable as long as the
  // label handle lives. The owning app is passed through to set_text on each call.
  return [item](const shell::App& owner, const std::string& text) { return item->set_text(owner, text); };
}

}  // namespace ivra
