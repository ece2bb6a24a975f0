#pragma once
// The program's menu bar: four Korean submenus, the desktop's predefined items and four commands.
#include <expected>
#include <memory>

#include "base/error.hpp"
#include "shell/app.hpp"
#include "shell/menu_bar.hpp"

namespace ivra {

std::expected<std::shared_ptr<shell::MenuBar>, Error> build_menu(const shell::App& app);

// The custom item with this identifier among the direct children of the top-level submenus of the
// installed menu bar; nothing when there is no menu bar or no such item.
std::shared_ptr<shell::MenuItem> find_menu_item(const shell::App& app, std::string_view id);

}  // namespace ivra
