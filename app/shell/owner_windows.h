#pragma once
// The owner controller on GTK: the browser connection window and the owner approval window,
// their alerts, the grant's save panel and the clipboard copy of the pairing token. Decisions
// are the plain C++ OwnerController's; this file builds widgets and carries out its calls.
// Until the Access window exists, "Access…" opens a small window that leads to both.

#include <gtk/gtk.h>

#include <memory>

namespace qel::app {

class OwnerWindows;

class BrowserOwnerController {
 public:
  BrowserOwnerController();
  ~BrowserOwnerController();
  // "Access…": the windows and the controller are made on first use.
  void show(GtkApplication* application);
  // Closes the helper's input and terminates the helper and the broker.
  void shutdown();

 private:
  std::unique_ptr<OwnerWindows> windows_;
};

}  // namespace qel::app
