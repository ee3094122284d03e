/*
 * Builds the window on the first call to show and keeps it, so later calls only present it again.
 */
#include "app/shell/browser_pane.h"

namespace qel::app {

void BrowserOwnerControllerStub::show(GtkApplication* application) {
  if (!window_) {
    window_ = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window_), "Access");
    gtk_window_set_default_size(GTK_WINDOW(window_), 420, 240);
    // Closing hides the window instead of destroying it, which keeps window_ usable for the next
    // show.
    gtk_window_set_hide_on_close(GTK_WINDOW(window_), TRUE);
    gtk_window_set_child(GTK_WINDOW(window_), gtk_label_new("Browser access for agents is not available yet."));
  }
  gtk_window_present(GTK_WINDOW(window_));
}

}  // namespace qel::app
