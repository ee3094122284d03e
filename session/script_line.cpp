/*
 * Builds the words that run a file through the interpreter on its "#!" line. A file with an
 * execute bit gets an empty optional and its content is not read. Otherwise the first 256 bytes
 * are read, cut at the newline, and split into a name and at most one argument.
 */
#include "session/script_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::session {
namespace {

// As much of a file as the kernel looks at for its "#!" line.
constexpr std::size_t kLineBuffer = 256;

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

Error cannot_start(int error) { return fail(std::strerror(error)); }

}  // namespace

Result<std::optional<std::vector<std::string>>> interpreter_words(
    int program, const std::vector<std::string>& command) {
  struct stat status {};
  if (::fstat(program, &status) != 0) return cannot_start(errno);
  if ((status.st_mode & 0111) != 0) return std::optional<std::vector<std::string>>();
  // Zeroed, so that a short file without a newline still ends its name with a null byte.
  char line[kLineBuffer] = {};
  ssize_t got;
  do {
    got = ::pread(program, line, sizeof line, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return cannot_start(errno);
  if (line[0] != '#' || line[1] != '!') return cannot_start(ENOEXEC);
  // Without a newline the interpreter's name must end within the buffer: a cut name never runs.
  char* const last = line + sizeof line - 1;
  char* end = static_cast<char*>(std::memchr(line, '\n', sizeof line));
  if (!end) {
    char* name = line + 2;
    while (name < last && space_or_tab(*name)) ++name;
    if (name == last) return cannot_start(ENOEXEC);
    char* after = name;
    while (after < last && !space_or_tab(*after) && *after != '\0') ++after;
    // The name ran to the end of the buffer and may be longer than what was read.
    if (after == last) return cannot_start(ENOEXEC);
    end = last;
  }
  *end = '\0';
  while (end > line && space_or_tab(end[-1])) *--end = '\0';
  char* name = line + 2;
  while (space_or_tab(*name)) ++name;
  if (*name == '\0') return cannot_start(ENOEXEC);
  char* argument = name;
  while (*argument != '\0' && !space_or_tab(*argument)) ++argument;
  std::vector<std::string> words = {std::string(name, argument)};
  while (space_or_tab(*argument)) ++argument;
  // The rest of the line stays one word, inner spaces included.
  if (*argument != '\0') words.emplace_back(argument);
  words.push_back("/dev/fd/" + std::to_string(program));
  // The command's own first word gives way to the descriptor's path: "#!/bin/sh -e" on descriptor
  // 5 with {"run", "a"} gives {"/bin/sh", "-e", "/dev/fd/5", "a"}.
  if (!command.empty()) words.insert(words.end(), command.begin() + 1, command.end());
  return std::optional<std::vector<std::string>>(std::move(words));
}

}  // namespace qel::session
