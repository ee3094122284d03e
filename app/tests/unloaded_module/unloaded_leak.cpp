// A GIO module for the window tests: GIO loads the modules of GIO_EXTRA_MODULES at the first
// use of an extension point and unloads them again, as it does with the system's own. This one
// loses 1357 bytes as it loads, from a thread of its own, so that the leak's stack holds the
// module's frames alone. By the program's exit the module is gone and LeakSanitizer cannot name
// it: the leak of a library that is no longer there.
#include <gio/gio.h>
#include <pthread.h>

#include <cstdlib>

namespace {

void* volatile lost_block;

void* lose_memory(void*) {
  lost_block = std::malloc(1357);
  lost_block = nullptr;
  return nullptr;
}

}  // namespace

extern "C" G_MODULE_EXPORT void g_io_module_load(GIOModule*) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, lose_memory, nullptr) == 0) pthread_join(thread, nullptr);
}

extern "C" G_MODULE_EXPORT void g_io_module_unload(GIOModule*) {}
