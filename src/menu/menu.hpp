#pragma once
// The program's menu bar: four Korean submenus, the desktop's predefined items and four commands.
#include <expected>
#include <memory>

#include "base/error.hpp"
#include "shell/app.hpp"
#include "shell/menu_bar.hpp"
#include "updater/update_state.hpp"

namespace ivra {

std::expected<std::shared_ptr<shell::MenuBar>, Error> build_menu(const shell::App& app);

// The custom item with this identifier among the direct children of the top-level submenus of the
// installed menu bar; nothing when there is no menu bar or no such item.
std::shared_ptr<shell::MenuItem> find_menu_item(const shell::App& app, std::string_view id);

// The text handle of the installed menu bar's update item for the updater; empty without that item.
UpdateLabel update_item_label(const shell::App& app);

}  // namespace ivra
