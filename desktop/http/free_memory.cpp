#include "desktop/http/free_memory.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define QEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef QEL_ADDRESS_SANITIZER
// The address sanitizer's runtime exports it; GCC ships no header that declares it.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace qel::desktop {

void give_back_free_memory() {
  ::malloc_trim(0);
#ifdef QEL_ADDRESS_SANITIZER
  // Under the address sanitizer every block comes from its own allocator, which keeps freed
  // blocks in quarantine and their pages for good: this is its trim.
  __sanitizer_purge_allocator();
#endif
}

}  // namespace qel::desktop
