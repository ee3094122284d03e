#include "desktop/http/thread_arena.h"

#include <cstdlib>

namespace qel::desktop {

void take_an_arena_now() {
  // Through a volatile pointer, or the compiler drops the pair. Freed at once, into this
  // thread's cache.
  void* volatile block = std::malloc(1);
  std::free(block);
}

}  // namespace qel::desktop
