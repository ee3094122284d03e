// The pure parts of recipes: the relaunch plan, shell quoting, the process table and the agent
// test.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/workspace/process_table.h"
#include "desktop/workspace/recipes.h"

namespace qel::desktop::recipes {
namespace {

using nlohmann::json;
using Arguments = std::vector<std::string>;

// A second directory sure to exist, so that a case can tell which of two candidates was chosen.
const std::string HERE = std::filesystem::current_path().string();

// `args` and `conversation` are JSON values, so tests can pass null or a wrong type such as 5.
json agent(const json& args, const json& conversation, const json& cwd = nullptr) {
  return json{{"running",
               {{"program", "claude"}, {"args", args}, {"conversation", conversation}, {"cwd", cwd}}}};
}

TEST(Plan, PlainShellInTheFirstDirectoryThatStillExists) {
  const std::string gone = "/nonexistent/qel-recipe-dir";
  // `cwd_now` wins over `cwd` when it exists; a missing directory, a null or a number is passed
  // over, and with none left the plan has no directory. A program other than claude, or a recipe
  // that is no object, still gives a plain login shell.
  struct Case {
    json recipe;
    std::optional<std::string> cwd;
  } cases[] = {
      {json{{"running", nullptr}, {"cwd_now", "/tmp"}, {"cwd", HERE}}, "/tmp"},
      {json{{"cwd_now", gone}, {"cwd", HERE}}, HERE},
      {json{{"cwd_now", gone}, {"cwd", nullptr}}, std::nullopt},
      {json{{"running", {{"program", "codex"}}}, {"cwd", 7}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto planned = plan(c.recipe, "/bin/bash");
    ASSERT_TRUE(planned) << c.recipe;
    EXPECT_EQ(planned->arguments, (Arguments{"/bin/bash", "-l"}));
    EXPECT_EQ(planned->cwd, c.cwd) << c.recipe;
  }
}

TEST(Plan, AgentResumesItsConversationInALoginShell) {
  auto resumed = plan(agent("claude --model opus --resume 0a1b", "9f2e-77"), "/bin/zsh");
  ASSERT_TRUE(resumed);
  // The old id 0a1b gives way to the recorded conversation. The trailing exec leaves the user in a
  // login shell once the agent ends.
  EXPECT_EQ(resumed->arguments,
            (Arguments{"/bin/zsh", "-lc", "claude --model opus --resume 9f2e-77; exec /bin/zsh -l"}));
  // With no recorded conversation the old id is still dropped, and --continue takes its place.
  auto continued = plan(agent("claude --model opus --resume 0a1b", nullptr), "/bin/zsh");
  EXPECT_EQ(continued->arguments[2], "claude --model opus --continue; exec /bin/zsh -l");

  // Words that choose a conversation go, with the id after them; the rest keep their order.
  auto stripped = plan(agent("/opt/bin/claude -c --session-id x -r y --resume=z --verbose "
                             "--session-id=w --continue it's $HOME",
                             "ab"),
                       "/bin/my shell");
  EXPECT_EQ(stripped->arguments[2],
            "/opt/bin/claude --verbose 'it'\\''s' '$HOME' --resume ab; exec '/bin/my shell' -l");
  // Arguments that are not text fall back to the bare program name.
  EXPECT_EQ(plan(agent(5, nullptr), "/bin/sh")->arguments[2], "claude --continue; exec /bin/sh -l");

  // The agent's own directory comes first.
  EXPECT_EQ(plan(agent("claude", nullptr, "/tmp"), "/bin/sh")->cwd, "/tmp");
  json both = agent("claude", nullptr, "/nonexistent/x");
  both["cwd_now"] = HERE;
  EXPECT_EQ(plan(both, "/bin/sh")->cwd, HERE);
}

TEST(Plan, UnsafeConversationIdsGiveNothing) {
  // The id goes into a shell command, so it is held to hex digits and "-", up to 64 characters:
  // "abcg" fails for its g and 65 a's for their length.
  for (std::string id : {std::string("a b"), std::string("a'b"), std::string("abcg"), std::string(65, 'a'), std::string("$(x)")}) {
    EXPECT_FALSE(plan(agent("claude", id), "/bin/sh")) << id;
  }
  EXPECT_TRUE(plan(agent("claude", std::string(64, 'F')), "/bin/sh"));
}

TEST(ShQuote, SafeWordsStayAndOthersAreSingleQuoted) {
  EXPECT_EQ(sh_quote("/usr/bin/x-y_z.1=a:b@c%d+e,f"), "/usr/bin/x-y_z.1=a:b@c%d+e,f");
  EXPECT_EQ(sh_quote(""), "''");
  EXPECT_EQ(sh_quote("a b"), "'a b'");
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word opened again.
  EXPECT_EQ(sh_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(sh_quote("$HOME;`x`"), "'$HOME;`x`'");
  EXPECT_EQ(sh_quote("caf\xc3\xa9"), "'caf\xc3\xa9'");
}

TEST(ProcessTable, ParsesPsLinesAndJoinsWordsWithSingleSpaces) {
  // Lines without two leading numbers are skipped, and so is 4294967296, which is 2^32 and does
  // not fit a 32-bit pid. Pid 301 has no command but is kept, since its parent link still matters
  // when descendants are searched.
  auto table = parse_process_table(
      "    1     0 /sbin/init  splash\n"
      "  200     1 claude\t--resume   x\n"
      "junk line\n"
      "  300\n"
      "  301   200\n"
      "4294967296 1 too-big\n");
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].command_line, "/sbin/init splash");
  EXPECT_EQ(table[1].pid, 200u);
  EXPECT_EQ(table[1].parent, 1u);
  EXPECT_EQ(table[1].command_line, "claude --resume x");
  EXPECT_EQ(table[2].command_line, "");
}

TEST(IsClaude, LooksAtTheFirstWordsLastComponent) {
  for (const char* yes : {"claude", "claude --resume x", "/usr/local/bin/claude -c", "./claude"}) {
    EXPECT_TRUE(is_claude(yes)) << yes;
  }
  // A script path after an interpreter does not count, and the component has to match whole, so
  // "claude-code" and "xclaude" fail.
  for (const char* no : {"", "claude-code", "node /usr/lib/claude", "python3 claude", "xclaude"}) {
    EXPECT_FALSE(is_claude(no)) << no;
  }
}

}  // namespace
}  // namespace qel::desktop::recipes
