// Loads a library with thread-local storage, uses it from threads until enough of their blocks
// start 16 bytes past a page boundary (where GCC 12's runtime misreads a block's bounds unless
// told not to follow __tls_get_addr), and exits while those threads still run, so that the leak
// check at exit scans their blocks. Exits 0 when it ran so; the sanitizer's own failure otherwise.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int BLOCKS_WANTED = 8;
constexpr int THREADS_AT_MOST = 512;
constexpr std::uintptr_t MISREAD_OFFSET = 16;

using BlockOf = std::uintptr_t (*)();

// Outlive main: the threads still use them while the program exits.
std::atomic<int> misread{0};
std::atomic<int> used{0};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <module>\n", argv[0]);
    return 2;
  }
  void* module = ::dlopen(argv[1], RTLD_NOW);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  auto block_of = reinterpret_cast<BlockOf>(::dlsym(module, "qel_thread_local_block"));
  if (block_of == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  for (int started = 0; started < THREADS_AT_MOST && misread.load() < BLOCKS_WANTED; ++started) {
    // Detached and parked for good: the exit finds them running.
    std::thread([block_of] {
      if (block_of() % 4096 == MISREAD_OFFSET) ++misread;
      ++used;
      used.notify_one();
      for (;;) ::pause();
    }).detach();
    for (int now = used.load(); now <= started; now = used.load()) used.wait(now);
  }
  std::printf("%d thread-local blocks 16 bytes past a page boundary\n", misread.load());
  return misread.load() < BLOCKS_WANTED ? 77 : 0;
}
