/*
 * Builds small C programs for vault runs and collects what programs leave behind. Written holds
 * the reading end of a FIFO from its construction, and wait() gathers text until the writer
 * closes. The builders write their sources to files and compile them through output_of, whose
 * empty result stands for failure as well as for silence; each build therefore ends in an echo
 * that they compare with.
 */
#include "desktop/vault/tests/support/test_programs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "desktop/tests/support/service_process.h"

namespace qel::desktop::vault::testing {

using std::chrono::steady_clock;

Written::Written(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) == 0) {
    // Without O_NONBLOCK this open would wait for a writer, which the test has not started yet.
    // When the FIFO cannot be made, fd_ stays -1 and wait() returns "" at once.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
}

Written::~Written() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Written::wait() {
  std::string content;
  const auto give_up = steady_clock::now() + std::chrono::seconds(60);
  while (fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - steady_clock::now());
    pollfd entry{fd_, POLLIN, 0};
    // At the limit, text that has already come is dropped: it counts only once its writer has
    // closed.
    if (left.count() <= 0) return "";
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return "";
    if (ready <= 0) continue;
    char buffer[256];
    // Linux reports no hang-up on a FIFO that has had no writer since it was opened, so poll
    // sleeps until the program comes, and a read of 0 bytes means that it has come and closed.
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got > 0) {
      content.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EAGAIN) {
      return content;  // the writer has closed it
    }
  }
  return content;
}

std::string output_of(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, got);
  }
  return ::pclose(pipe) == 0 ? output : "";
}

// Keeps a path with spaces one shell word; the path must not hold a single quote.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

bool build_greeting_library(const std::filesystem::path& path, const std::string& prefix) {
  const auto source = path.parent_path() / (path.filename().string() + ".c");
  // `prefix` goes into a C string literal as it is, so a quote or backslash in it must come
  // already escaped.
  desktop::testing::write_file(source, "const char* prefix(void) { return \"" + prefix + "\"; }\n");
  return output_of("cc -shared -fPIC -o " + quoted(path) + " " + quoted(source) +
                   " && echo built") == "built\n";
}

bool build_origin_binary(const std::filesystem::path& folder, const std::string& prefix) {
  std::filesystem::create_directories(folder / "lib");
  if (!build_greeting_library(folder / "lib" / "libgreet.so", prefix)) return false;
  desktop::testing::write_file(
      folder / "main.c",
      "#include <stdio.h>\n#include <stdlib.h>\n#include <unistd.h>\n"
      "const char* prefix(void);\n"
      "int main(int argc, char** argv) {\n"
      "  FILE* out = fopen(argv[1], \"w\");\n"
      "  fprintf(out, \"%s%s %d\", prefix(), getenv(\"A\"), (int)getpid());\n"
      "  fclose(out);\n  sleep(60);\n  return 0;\n}\n");
  // The library has to exist by now, since -lgreet links against it. The single quotes keep the
  // shell from expanding $ORIGIN, which would leave only "/lib" as the search path.
  return output_of("cc -o " + quoted(folder / "tool") + " " + quoted(folder / "main.c") + " -L" +
                   quoted(folder / "lib") + " -lgreet -Wl,-rpath,'$ORIGIN/lib' && echo built") ==
         "built\n";
}

}  // namespace qel::desktop::vault::testing
