#pragma once
// The menu bar: menus, items, the application actions they send and their keys. Every key is
// Ctrl+Shift+letter, since plain Ctrl letters belong to the terminals in the page.

#include <array>
#include <string_view>

namespace qel::app {

struct MenuItem {
  std::string_view menu;    // the top-level menu's label
  std::string_view label;
  std::string_view action;  // an "app." action name
  std::string_view accelerator;  // empty: none
};

// The first menu is the application menu; GTK needs a label where the Mac shows the
// application's name, so it carries the product's name.
inline constexpr std::array<MenuItem, 10> MENU_ITEMS = {{
    {"QEL Terminal", "Quit QEL Terminal", "quit", "<Control><Shift>q"},
    {"File", "New Tab", "new-tab", "<Control><Shift>t"},
    {"Edit", "Copy", "copy", "<Control><Shift>c"},
    {"Edit", "Paste", "paste", "<Control><Shift>v"},
    {"Edit", "Select All", "select-all", "<Control><Shift>a"},
    {"View", "Reload", "reload", "<Control><Shift>r"},
    {"View", "Bridge Mini Player", "bridge-mini", ""},
    {"Browser", "Open Browser", "open-browser", "<Control><Shift>b"},
    {"Browser", "Search or address", "search-address", "<Control><Shift>l"},
    {"Browser", "Access\u2026", "access", ""},
}};

// The Edit menu's keys act on the focused view of the window they are typed in, not on the
// main window's.
inline constexpr std::string_view EDIT_MENU = "Edit";

// An action with no menu item: back to the terminals.
inline constexpr std::string_view SHOW_TERMINAL_ACTION = "show-terminal";

}  // namespace qel::app
