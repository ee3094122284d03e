#pragma once
// The command line of `qel-terminal`: one global option (`--state-dir`, before or after the
// subcommand) and one subcommand. Parsing does no I/O: a usage error, help or the version comes
// back as the text to print and the exit status.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qel::session {

inline constexpr std::string_view kProgramName = "qel-terminal";
inline constexpr std::string_view kProgramVersion = "0.1.0-dev";

namespace command {
struct New {
  std::optional<std::string> id;
  std::optional<std::string> cwd;
  std::vector<std::string> words;
  // Hidden `--holds-secrets`: the environment holds secrets the vault released, so `new` and
  // the keeper close their /proc entries to the account's other programs (see
  // protocol/not_dumpable.h).
  bool holds_secrets = false;
};
struct List {};
struct Status {
  std::string id;
};
struct Read {
  std::string id;
  std::uint64_t after = 0;
};
struct Attach {
  std::string id;
  bool takeover = false;
  std::optional<std::string> handoff_file;
};
struct Handoff {
  std::string id;
  std::string node_id;
  std::string qr;
  bool takeover = false;
};
struct Stop {
  std::string id;
};
struct Keeper {
  std::string id;
  std::optional<std::string> cwd;
  std::vector<std::string> words;
  bool holds_secrets = false;  // as for `new`
};
}  // namespace command

using Command = std::variant<command::New, command::List, command::Status, command::Read,
                             command::Attach, command::Handoff, command::Stop, command::Keeper>;

struct Cli {
  std::optional<std::string> state_dir;
  Command command;
};

// What to print instead of running a command: help or version (status 0, standard output),
// a usage error or help for an empty command line (status 2, standard error).
struct ParseExit {
  int status = 2;
  std::string out;
  std::string err;
};

// The arguments after the program name.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& arguments);

}  // namespace qel::session
