// The options every program of the AddressSanitizer build starts with; ASAN_OPTIONS and
// LSAN_OPTIONS in the environment add to them and may override them.
//
// intercept_tls_get_addr=0: GCC 12's runtime follows __tls_get_addr to learn where each loaded
// library's thread-local block lies, and takes a block that starts 16 bytes past a page boundary
// for one laid out as glibc did before 2.25: it reads the two words before the block as the
// block's address and size. Those words are another allocation's, so the leak check at exit scans
// a range that is no memory and dies ("Tracer caught signal 11"), failing a program that exits
// cleanly. The application loads such libraries (GIO's modules, Mesa's drivers), and where their
// blocks land is chance. Without it the leak check still reaches every block through the thread's
// vector of them, which glibc allocates with malloc.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
