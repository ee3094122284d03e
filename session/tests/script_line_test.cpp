// A script's "#!" line read as the kernel reads it, for a program that the kernel may not start
// itself: the words the keeper starts, or the refusal of a line that names no interpreter whole.
#include "session/script_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "session/tests/support/keeper_harness.h"
#include "session/unix_socket.h"

namespace qel::session {
namespace {

using testing::TempDir;

// The file `content` with `mode`, open for reading.
Fd file_of(const TempDir& temp, const std::string& content, mode_t mode) {
  const std::string path = temp.path() + "/program";
  ::unlink(path.c_str());
  Fd written(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  EXPECT_EQ(::write(written.get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  ::fchmod(written.get(), mode);
  return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(ScriptLine, WordsOfTheInterpreterAsTheKernelBuildsThem) {
  const std::string long_name = "#!/" + std::string(300, 'x') + "\n";
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> words;  // before "/dev/fd/N" and the arguments; empty: refused
  };
  const Case cases[] = {
      {"plain", "#!/bin/sh\necho hi\n", {"/bin/sh"}},
      {"spaces and an argument",
       "#!  /usr/bin/env  python3 -u \t\nprint()\n",
       {"/usr/bin/env", "python3 -u"}},
      {"no newline, the name ends", "#!/bin/sh -e", {"/bin/sh", "-e"}},
      {"a name cut by the buffer", long_name, {}},
      {"no interpreter", "#!   \nexit\n", {}},
      {"not a script",
       "\x7f"
       "ELF",
       {}},
  };
  TempDir temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd program = file_of(temp, c.content, 0600);
    auto words = interpreter_words(program.get(), {"name", "first", "second"});
    if (c.words.empty()) {
      EXPECT_FALSE(words);
      continue;
    }
    ASSERT_TRUE(words) << words.message();
    ASSERT_TRUE(words->has_value());
    auto expected = c.words;
    for (std::string word : {"/dev/fd/" + std::to_string(program.get()), std::string("first"),
                             std::string("second")}) {
      expected.push_back(word);
    }
    EXPECT_EQ(**words, expected);
  }
}

TEST(ScriptLine, AFileThatMayBeStartedIsStartedAsItIs) {
  TempDir temp;
  Fd program = file_of(temp, "#!/bin/sh\necho hi\n", 0700);
  auto words = interpreter_words(program.get(), {"name"});
  ASSERT_TRUE(words) << words.message();
  EXPECT_FALSE(words->has_value());
}

}  // namespace
}  // namespace qel::session
