/*
 * Turns the argument list into either a filled Cli or the text and status to exit with. The CLI11
 * options write into local variables that several subcommands share, which works because a run
 * accepts exactly one subcommand. For new and keeper the words after "--" are cut off first, so
 * the parser sees only this program's own arguments. Usage errors, help and version leave the
 * parse as exceptions and meet in exit_for; otherwise the parsed subcommand decides which command
 * is built from the variables.
 */
#include "session/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <sstream>

#include "session/utf8_text.h"

namespace qel::session {
namespace {

constexpr const char* kDescription =
    "Persistent local terminal sessions. Early runtime foundation.";
constexpr const char* kCommandWords = "COMMAND";
constexpr const char* kTakeoverHelp =
    "Take control even while another client holds it (a page or another attach); that client's "
    "typing then ends";

// Decimal digits (an optional leading "+") that fit in 64 bits. The parser's own unsigned
// conversion wraps "-1" and saturates values beyond 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits are left here, so what can still fail is the range: 18446744073709551615 converts,
  // while 18446744073709551616 sets an error and gives no value.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// CLI11 takes an empty string from a validator as success and other text as the reason for
// refusal.
const CLI::Validator& text_value() {
  static const CLI::Validator validator(
      [](std::string& value) { return valid_utf8(value) ? std::string() : "not valid UTF-8 text"; },
      "", "UTF-8");
  return validator;
}

const CLI::Validator& u64_value() {
  static const CLI::Validator validator(
      [](std::string& value) {
        // The same function checks here and converts after the parse, so a text accepted for
        // --after cannot fail to convert later.
        return parse_u64(value) ? std::string() : "not an unsigned 64-bit number: " + value;
      },
      "", "U64");
  return validator;
}

// Usage lines that show the command words `new` and `keeper` take after "--".
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    if (app->get_name() == "new" || app->get_name() == "keeper") {
      // Trailing newlines are cut so that the suffix stays on the usage line. If nothing but
      // newlines came back, npos + 1 wraps to 0 and only the suffix remains.
      auto end = usage.find_last_not_of('\n');
      usage = usage.substr(0, end + 1) + " -- COMMAND...\n";
    }
    return usage;
  }
};

// The subcommand named on the command line: the first argument that is neither a global option
// nor its value.
std::string subcommand_name(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") break;
    // The value is skipped with its option, so "--state-dir /tmp/a new" yields new and not /tmp/a;
    // "--state-dir=/tmp/a" is one argument and falls to the dash test. Another global option that
    // takes a value needs the same skip here.
    if (argument == "--state-dir") {
      ++i;
      continue;
    }
    if (argument.starts_with("-")) continue;
    return argument;
  }
  return {};
}

ParseExit exit_for(CLI::App& app, const CLI::Error& error) {
  std::ostringstream out;
  std::ostringstream err;
  // CLI11 treats help and version as errors with code 0 and writes them to out; its various
  // nonzero codes are reduced to 2 for the caller.
  int status = app.exit(error, out, err);
  return ParseExit{status == 0 ? 0 : 2, out.str(), err.str()};
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& arguments) {
  CLI::App app{kDescription, std::string(kProgramName)};
  app.formatter(std::make_shared<Formatter>());
  app.set_help_flag("--help", "Print this help and exit");
  app.set_version_flag("--version", std::string(kProgramName) + " " + std::string(kProgramVersion),
                       "Print the version and exit");
  app.require_subcommand(1);

  std::string state_dir;
  // The option is kept because its truth value tells whether it was given, which the bound string
  // alone does not show.
  CLI::Option* state_dir_option =
      app.add_option("--state-dir", state_dir,
                     "The folder of the session sockets, private to you (by default "
                     "/tmp/qel-terminal-<your user id>, whose recipes go to "
                     "$XDG_STATE_HOME/qel-terminal; a folder named here keeps them too)")
          ->type_name("STATE_DIR");

  // The options hold references to these, so they must outlive the parse. The variable id serves
  // both the optional --id of new and the required ID of other subcommands.
  std::string id;
  std::string cwd;
  std::string after = "0";
  std::string handoff_file;
  std::string node_id;
  std::string qr;
  bool takeover = false;
  auto session_id = [&](CLI::App* sub) {
    sub->add_option("ID", id)->required()->type_name("")->check(text_value());
  };

  // Fallthrough hands options that a subcommand does not know to the parent, so --state-dir may
  // also follow the subcommand.
  CLI::App* new_command =
      app.add_subcommand("new", "Start a detached PTY session; prints its ID")->fallthrough();
  CLI::Option* new_id =
      new_command
          ->add_option("--id", id,
                       "Start it under this ID (a session coming back after a restart "
                       "keeps its tab). Refused while a keeper answers on it; a socket left "
                       "by a keeper that died with the machine is removed first")
          ->type_name("ID")
          ->check(text_value());
  CLI::Option* new_cwd =
      new_command->add_option("--cwd", cwd, "The directory the command starts in")
          ->type_name("CWD");
  // Hidden from the help: the desktop service's vault run, whose environment holds secrets.
  bool holds_secrets = false;
  new_command->add_flag("--holds-secrets", holds_secrets)->group("");

  CLI::App* list_command =
      app.add_subcommand("list",
                         "List reachable sessions (including exited sessions until stopped)")
          ->fallthrough();

  CLI::App* status_command = app.add_subcommand("status", "Inspect a live keeper")->fallthrough();
  session_id(status_command);

  CLI::App* read_command =
      app.add_subcommand("read",
                         "Fetch bounded output as JSON, without executing terminal escape "
                         "sequences")
          ->fallthrough();
  session_id(read_command);
  read_command
      ->add_option("--after", after,
                   "Output position to read from: 0 (the default) is the oldest output kept, a "
                   "reply's \"next\" goes on after it")
      ->type_name("AFTER")
      ->check(u64_value());

  CLI::App* attach_command =
      app.add_subcommand("attach",
                         "Interact with a session. Ctrl-] detaches. Current client replays bytes, "
                         "not a full screen snapshot")
          ->fallthrough();
  session_id(attach_command);
  CLI::Option* attach_takeover = attach_command->add_flag("--takeover", takeover, kTakeoverHelp);
  CLI::Option* attach_handoff =
      attach_command->add_option("--handoff-file", handoff_file)->type_name("HANDOFF_FILE");
  // Giving both options makes the parse fail, so an Attach carries a takeover or a handoff file,
  // not both.
  attach_handoff->excludes(attach_takeover);

  CLI::App* handoff_command =
      app.add_subcommand("handoff",
                         "Offer a two-minute handoff QR for a device already paired to this host")
          ->fallthrough();
  session_id(handoff_command);
  handoff_command->add_option("--node-id", node_id)
      ->required()
      ->type_name("NODE_ID")
      ->check(text_value());
  handoff_command->add_option("--qr", qr)->required()->type_name("QR");
  handoff_command->add_flag("--takeover", takeover, kTakeoverHelp);

  CLI::App* stop_command =
      app.add_subcommand("stop", "Terminate a session keeper and its direct child")->fallthrough();
  session_id(stop_command);

  CLI::App* keeper_command = app.add_subcommand("keeper", "")->group("")->fallthrough();
  session_id(keeper_command);
  CLI::Option* keeper_cwd = keeper_command->add_option("--cwd", cwd)->type_name("CWD");
  keeper_command->add_flag("--holds-secrets", holds_secrets)->group("");

  if (arguments.empty()) return ParseExit{2, "", app.help()};

  // `new` and `keeper` take their command words only after the first "--"; everything after
  // it, "--state-dir" included, is a command word.
  std::vector<std::string> options = arguments;
  // Unset means that no "--" was present, an empty list that nothing followed it. Both are
  // refused, but only the unset case can earn the hint about "--" below. For example, "new --cwd
  // /tmp -- ls -l" splits into the options "new --cwd /tmp" and the words "ls -l".
  std::optional<std::vector<std::string>> words;
  std::string name = subcommand_name(arguments);
  if (name == "new" || name == "keeper") {
    auto separator = std::find(arguments.begin(), arguments.end(), "--");
    if (separator != arguments.end()) {
      options.assign(arguments.begin(), separator);
      words.emplace(separator + 1, arguments.end());
    }
  }

  try {
    auto subcommands = app.get_subcommands([](CLI::App*) { return true; });
    bool known = std::any_of(subcommands.begin(), subcommands.end(),
                             [&](CLI::App* sub) { return sub->get_name() == name; });
    // Thrown before parsing so that the message names the unknown word; "bogus --help" therefore
    // reports bogus instead of showing the help.
    if (!name.empty() && !known) {
      throw CLI::ExtrasError({name});
    }
    // This overload of parse consumes its vector from the back, so the first argument has to come
    // last.
    std::vector<std::string> reversed(options.rbegin(), options.rend());
    app.parse(reversed);
    if (new_command->parsed() || keeper_command->parsed()) {
      // Checked after the parse, so "new --help" still prints the help although no words were
      // given.
      if (!words || words->empty()) throw CLI::RequiredError("COMMAND after --");
      for (const auto& word : *words) {
        if (!valid_utf8(word)) throw CLI::ValidationError(kCommandWords, "not valid UTF-8 text");
      }
    }
  } catch (const CLI::ExtrasError& error) {
    // This handler must stand before the one for ParseError, its base class. "new bash" lands here
    // because new declares no positional argument, and the message then gains the hint about "--".
    if ((name == "new" || name == "keeper") && !words) {
      return exit_for(app, CLI::ParseError(std::string(error.what()) +
                                               " (the program to start and its arguments go "
                                               "after --, as in: qel-terminal new -- bash -l)",
                                           CLI::ExitCodes::ExtrasError));
    }
    return exit_for(app, error);
  } catch (const CLI::ParseError& error) {
    return exit_for(app, error);
  }

  Cli cli;
  if (*state_dir_option) cli.state_dir = state_dir;
  if (new_command->parsed()) {
    // The parse block has refused a missing or empty list, so words holds a value here.
    command::New parsed{std::nullopt, std::nullopt, std::move(*words), holds_secrets};
    if (*new_id) parsed.id = id;
    if (*new_cwd) parsed.cwd = cwd;
    cli.command = std::move(parsed);
  } else if (list_command->parsed()) {
    cli.command = command::List{};
  } else if (status_command->parsed()) {
    cli.command = command::Status{id};
  } else if (read_command->parsed()) {
    cli.command = command::Read{id, parse_u64(after).value_or(0)};
  } else if (attach_command->parsed()) {
    std::optional<std::string> file;
    if (*attach_handoff) file = handoff_file;
    cli.command = command::Attach{id, takeover, file};
  } else if (handoff_command->parsed()) {
    cli.command = command::Handoff{id, node_id, qr, takeover};
  } else if (stop_command->parsed()) {
    cli.command = command::Stop{id};
  } else {
    // Reached only for keeper, as the other seven subcommands are tested above. A new subcommand
    // needs its own branch before this one, or it would be built as a Keeper from unset words.
    command::Keeper parsed{id, std::nullopt, std::move(*words), holds_secrets};
    if (*keeper_cwd) parsed.cwd = cwd;
    cli.command = std::move(parsed);
  }
  return cli;
}

}  // namespace qel::session
