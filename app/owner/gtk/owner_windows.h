#pragma once
// The owner controller on GTK: the browser connection window and the owner approval window,
// their alerts, the grant's save panel and the clipboard copy of the pairing token. Decisions
// are the plain C++ OwnerController's; this file builds widgets and carries out its calls.
// "Access…" opens the Access window (app/owner/access/), which leads to both.

#include <gtk/gtk.h>

#include <memory>

namespace qel::app {

class OwnerWindows;

class BrowserOwnerController {
 public:
  BrowserOwnerController();
  ~BrowserOwnerController();
  // "Access…": the windows and the controller are made on first use; the Access window is
  // centred on `main_window` when it is built.
  void show(GtkApplication* application, GtkWindow* main_window);
  // Closes the helper's input and terminates the helper and the broker.
  void shutdown();

 private:
  std::unique_ptr<OwnerWindows> windows_;
};

}  // namespace qel::app
