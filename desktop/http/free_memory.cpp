#include "desktop/http/free_memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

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
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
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

namespace {

// The pad as the service keeps it, and how many NoTopPad live.
struct Pad {
  std::mutex mutex;
  std::optional<int> serving;  // none: the allocator's own
  int dropped = 0;
};

Pad& pad() {
  static auto* shared = new Pad;  // never destroyed: threads may still trim at the exit
  return *shared;
}

}  // namespace

void keep_a_top_pad() {
  Pad& shared = pad();
  const std::lock_guard lock(shared.mutex);
  shared.serving = static_cast<int>(TOP_PAD_WHILE_SERVING);
  if (shared.dropped == 0) ::mallopt(M_TOP_PAD, *shared.serving);
}

NoTopPad::NoTopPad() {
  Pad& shared = pad();
  const std::lock_guard lock(shared.mutex);
  if (shared.dropped++ == 0) ::mallopt(M_TOP_PAD, 0);
}

NoTopPad::~NoTopPad() {
  Pad& shared = pad();
  const std::lock_guard lock(shared.mutex);
  if (--shared.dropped == 0) ::mallopt(M_TOP_PAD, shared.serving.value_or(DEFAULT_TOP_PAD));
}

void give_back_this_threads_top() {
  const NoTopPad no_pad;
  // A block this large, once freed, has its arena give back what lies free at its top beyond the
  // pad (below the size that is mapped on its own). Through a volatile pointer, or the compiler
  // drops the pair.
  void* volatile block = std::malloc(64 * 1024);
  std::free(block);
}

namespace {

std::optional<std::size_t> resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return std::nullopt;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t allocated_bytes() {
#ifdef QEL_ADDRESS_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace

std::optional<std::size_t> resident_beyond_allocated() {
  const auto resident = resident_bytes();
  if (!resident) return std::nullopt;
  const std::size_t allocated = allocated_bytes();
  return *resident > allocated ? *resident - allocated : 0;
}

}  // namespace qel::desktop
