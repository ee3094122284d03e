// A loaded library's thread-local block of 16 bytes, which glibc allocates with malloc for each
// thread on its first use.
#include <cstdint>

namespace {
thread_local char block[16];
}

extern "C" __attribute__((visibility("default"))) std::uintptr_t qel_thread_local_block() {
  block[0] = 1;
  return reinterpret_cast<std::uintptr_t>(block);
}
