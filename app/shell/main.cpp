// QELTerminal: the window in which a person works with the workspace.
#include "app/shell/application.h"

int main(int argc, char** argv) {
  static qel::app::Application application;  // lives until the process ends
  return application.run(argc, argv);
}
