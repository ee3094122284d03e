/*
 * Styles a widget subtree through one CSS provider registered for the whole default display, with
 * its selectors scoped to a class so that other widgets keep their theme. The first call builds
 * and registers the sheet; each call then only tags its root with the class.
 */
#include "app/browser/pane/pane_look.h"

#include <cstdio>
#include <string>

#include "app/shell/first_frame.h"

namespace qel::app::browser {
namespace {

// RULES spells this name out in its selectors, so a rename must change both.
constexpr const char* LOOK_CLASS = "qel-workspace-look";

// The web client's palette (its panels, lines, text, muted text and accent) on the workspace's
// ground.
constexpr const char* RULES =
    ".qel-workspace-look label { color: #d8dee9; }"
    ".qel-workspace-look scrolledwindow { background: none; }"
    ".qel-workspace-look button { color: #d8dee9; background-image: none;"
    " background-color: #1c222a; border: 1px solid #262e38; box-shadow: none; text-shadow: none; }"
    ".qel-workspace-look button:hover { background-color: #212933; border-color: #3a4654; }"
    ".qel-workspace-look button:active, .qel-workspace-look button:checked"
    " { background-color: #1a2433; border-color: #34507a; }"
    ".qel-workspace-look button:disabled, .qel-workspace-look button:disabled label"
    " { color: #5c6673; background-color: #161b21; }"
    ".qel-workspace-look entry { color: #d8dee9; background-color: #0d1115;"
    " border: 1px solid #262e38; box-shadow: none; caret-color: #d8dee9; }"
    ".qel-workspace-look entry:focus-within { border-color: #3d7be0; }"
    ".qel-workspace-look entry placeholder { color: #8a96a8; }"
    ".qel-workspace-look entry selection { background-color: #3d7be0; color: #ffffff; }"
    ".qel-workspace-look check { background-image: none; background-color: #0d1115;"
    " border: 1px solid #3a4654; box-shadow: none; color: #ffffff; }"
    ".qel-workspace-look check:checked { background-color: #3d7be0; border-color: #3d7be0; }"
    ".qel-workspace-look popover > contents, .qel-workspace-look popover > arrow"
    " { background-color: #161b21; color: #d8dee9; border-color: #262e38; }"
    ".qel-workspace-look popover listview { background-color: #161b21; color: #d8dee9; }"
    ".qel-workspace-look popover modelbutton:hover,"
    " .qel-workspace-look popover modelbutton:selected, .qel-workspace-look popover row:hover,"
    " .qel-workspace-look popover row:selected"
    " { background-color: #212933; color: #d8dee9; }";

// The flag is set before the work, so GTK must already have its display open at the first call:
// later calls return at once.
void install_look() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  char ground[96];
  // Zero padding keeps six hex digits: 0x1115 gives #001115, where #1115 would be another colour.
  // A class name too long for the buffer would cut off the closing brace.
  std::snprintf(ground, sizeof ground, ".%s { background-color: #%06x; color: #d8dee9; }",
                LOOK_CLASS, WORKSPACE_GROUND);
  const std::string rules = ground + std::string(RULES);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, rules.c_str(), -1);
  // Application priority outranks the theme's own rules, which is why the look holds in light and
  // dark themes.
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display holds its own reference, so the provider outlives this one.
  g_object_unref(css);
}

}  // namespace

void use_workspace_look(GtkWidget* root) {
  install_look();
  gtk_widget_add_css_class(root, LOOK_CLASS);
}

}  // namespace qel::app::browser
