// The start-up restore of lost local tabs from their recipes.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "desktop/sessions/keeper_gateway.h"
#include "desktop/sessions/session_command.h"
#include "desktop/workspace/recipes.h"

namespace qel::desktop::recipes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char NO_RECIPE[] = "no recipe (started before recipes were kept)";
constexpr char BUSY[] = "its conversation is running in another session";
constexpr char NOTHING_TO_RUN[] = "no command to run";

// `new` waits up to 5 s for its keeper; this only bounds a session host that hangs.
constexpr std::chrono::seconds RELAUNCH_LIMIT{60};

// Bytes that sh_quote leaves bare. Blanks, quotes, $, ;, ~ and * are missing from the set, so a
// word holding one of them gets quoted.
bool safe_byte(unsigned char c) {
  return std::isalnum(c) || std::string_view("-_./=:@%+,").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

// plan puts the id unquoted into a shell command; hex digits and hyphens mean nothing to the
// shell. A 36-character UUID fits the limit of 64.
bool conversation_safe(const std::string& id) {
  return id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
           return std::isxdigit(c) || c == '-';
         });
}

// Returns a pointer into the object, good only while that object lives unchanged. A value that is
// not an object yields null, so lookups can be chained over recipes of unexpected shape.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> conversation_of(const json& recipe) {
  const json* running = member(recipe, "running");
  return running ? string_member(*running, "conversation") : std::nullopt;
}

// stat follows symbolic links, so a link to a directory counts.
bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The order of the candidates is their priority; a directory that has since vanished falls through
// to the next.
std::optional<std::string> first_directory(std::initializer_list<std::optional<std::string>> candidates) {
  for (const auto& candidate : candidates) {
    if (candidate && is_directory(*candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // The move leaves the word in an unspecified state; the clear below makes it empty again
      // before the next byte.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The agent's words without those that choose a conversation.
std::vector<std::string> without_conversation(const std::vector<std::string>& words) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--continue" || word == "-c") continue;
    if (word == "--resume" || word == "-r" || word == "--session-id") {
      ++i;  // and the id that follows
      continue;
    }
    // The joined form carries its id in the same word, so here nothing after it is skipped.
    if (word.rfind("--resume=", 0) == 0 || word.rfind("--session-id=", 0) == 0) continue;
    kept.push_back(word);
  }
  return kept;
}

// The ids of the local tabs, in order; none when the file is missing or not such a document.
std::vector<std::string> local_tab_ids(const fs::path& state_dir) {
  std::vector<std::string> ids;
  auto document = read_json(state_dir / "workspace-tabs.json");
  if (!document) return ids;
  const json* tabs = member(*document, "tabs");
  if (!tabs || !tabs->is_array()) return ids;
  for (const json& tab : *tabs) {
    auto device = string_member(tab, "device");
    auto id = string_member(tab, "id");
    // An absent device compares unequal to "local", so incomplete entries are passed over rather
    // than ending the read.
    if (device == "local" && id) ids.push_back(*id);
  }
  return ids;
}

// The recipe of a tab; nothing for an id that could name a path outside the state directory.
std::optional<json> recipe_of(const fs::path& state_dir, const std::string& id) {
  if (!valid_session_id(id)) return std::nullopt;
  return read_json(state_dir / (id + ".recipe.json"));
}

json skipped(const std::string& id, const char* why) {
  return json{{"session", id}, {"restored", false}, {"why", why}};
}

bool relaunch(const fs::path& state_dir, const fs::path& session_binary, const std::string& id,
              const Plan& plan) {
  std::vector<std::string> arguments = {"--state-dir", state_dir.string(), "new", "--id", id};
  if (plan.cwd) {
    arguments.push_back("--cwd");
    arguments.push_back(*plan.cwd);
  }
  // Ends the options of the session host, as what follows holds dashes of its own, such as -l.
  arguments.push_back("--");
  arguments.insert(arguments.end(), plan.arguments.begin(), plan.arguments.end());
  CommandLimits limits;
  limits.timeout = RELAUNCH_LIMIT;
  auto ran = run_command(session_binary, arguments, std::nullopt, limits);
  return ran && ran->exit_status == 0;
}

}  // namespace

std::string sh_quote(const std::string& text) {
  // An empty text must still be a word, so it goes on to become ''.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return safe_byte(static_cast<unsigned char>(c));
      })) {
    return text;
  }
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot stand inside single quotes: close, add an escaped one, reopen. The
      // text it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::optional<Plan> plan(const json& recipe, const std::string& shell) {
  const json no_agent;
  const json* running_value = member(recipe, "running");
  const json& running = running_value ? *running_value : no_agent;
  auto cwd_now = string_member(recipe, "cwd_now");
  auto cwd = string_member(recipe, "cwd");
  // A missing program also compares unequal, so a recipe with no agent, a null "running" or
  // another program gets the plain login shell.
  if (string_member(running, "program") != "claude") {
    return Plan{{shell, "-l"}, first_directory({cwd_now, cwd})};
  }
  auto conversation = string_member(running, "conversation");
  if (conversation && !conversation_safe(*conversation)) return std::nullopt;
  // Old conversation choices are dropped so that only the one appended counts. With args "claude
  // --model m -r 12ab", conversation "34cd" and shell /bin/sh, the command becomes: claude --model
  // m --resume 34cd; exec /bin/sh -l
  std::string text;
  for (const std::string& word :
       without_conversation(split_words(string_member(running, "args").value_or("claude")))) {
    text += sh_quote(word) + " ";
  }
  text += conversation ? "--resume " + *conversation : std::string("--continue");
  // The semicolon runs the shell whatever status the agent ends with, and exec puts it in the
  // place of the one that ran the command, so the tab goes on.
  text += "; exec " + sh_quote(shell) + " -l";
  return Plan{{shell, "-lc", text},
              first_directory({string_member(running, "cwd"), cwd_now, cwd})};
}

std::vector<json> restore(const fs::path& state_dir, const fs::path& lasting,
                          const fs::path& session_binary, const std::string& shell,
                          const std::function<bool(const std::string&)>& alive) {
  const std::vector<std::string> ids = local_tab_ids(lasting);
  // Conversations already in use. All live tabs are gathered before any relaunch, so a lost tab
  // finds its conversation taken even if the live one comes later in tab order.
  std::set<std::string> busy;
  for (const std::string& id : ids) {
    if (!alive(id)) continue;
    if (auto recipe = recipe_of(lasting, id)) {
      if (auto conversation = conversation_of(*recipe)) busy.insert(*conversation);
    }
  }
  std::vector<json> results;
  for (const std::string& id : ids) {
    if (alive(id)) continue;
    auto recipe = recipe_of(lasting, id);
    if (!recipe) {
      results.push_back(skipped(id, NO_RECIPE));
      continue;
    }
    auto conversation = conversation_of(*recipe);
    if (conversation && busy.count(*conversation)) {
      results.push_back(skipped(id, BUSY));
      continue;
    }
    auto planned = plan(*recipe, shell);
    if (!planned) {
      results.push_back(skipped(id, NOTHING_TO_RUN));
      continue;
    }
    const bool restored = relaunch(state_dir, session_binary, id, *planned);
    // Claims the conversation for the rest of the loop: of two lost tabs sharing one, the second
    // is skipped as busy. A failed relaunch claims nothing, so the second may still try.
    if (restored && conversation) busy.insert(*conversation);
    const json* running = member(*recipe, "running");
    const json* program = running ? member(*running, "program") : nullptr;
    results.push_back(json{{"session", id},
                           {"restored", restored},
                           {"program", program ? *program : json(nullptr)},
                           {"cwd", planned->cwd ? json(*planned->cwd) : json(nullptr)}});
  }
  return results;
}

}  // namespace qel::desktop::recipes
