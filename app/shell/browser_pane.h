#pragma once
// A stand-in for the owner-access window until it is built: the owner controller opens a
// placeholder window and has nothing to shut down.

#include <gtk/gtk.h>

namespace qel::app {

class BrowserOwnerControllerStub {
 public:
  void show(GtkApplication* application);
  void shutdown() {}

 private:
  GtkWidget* window_ = nullptr;
};

}  // namespace qel::app
