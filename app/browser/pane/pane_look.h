#pragma once
// The pane's own controls in the workspace's dark look (its ground, text and controls as the
// page around them draws its own), whichever theme GTK uses: in the light one they were a light
// box inside the dark workspace.

#include <gtk/gtk.h>

namespace qel::app::browser {

// Styles `root` (the pane's root, named "qel-browser") and everything inside it.
void use_workspace_look(GtkWidget* root);

}  // namespace qel::app::browser
