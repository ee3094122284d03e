/*
 * Turns the command line into an Args value, or into an exit status with the text to print; it
 * neither prints nor exits itself. One option table drives the recognition of names, the help text
 * and the check for required options. parse_args first collects the values in a map by name and
 * stops at the first unknown, repeated or malformed option. It then checks the required ones,
 * fills Args and parses the listen address last.
 */
#include "desktop/args.h"

#include <arpa/inet.h>

#include <cstring>
#include <map>

namespace qel::desktop {

namespace {

struct OptionSpec {
  std::string_view name;        // without "--"
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  // Shown in the help but not applied from here: the defaults for name and kind are set in Args,
  // the one for listen in parse_args. A changed default must be changed there too.
  std::string_view default_value;
  bool required = false;
};

constexpr std::string_view LISTEN_DEFAULT = "127.0.0.1:0";

// The order of the entries is the order of the help text, and decides which missing required
// option is reported first.
const std::vector<OptionSpec>& option_specs() {
  static const std::vector<OptionSpec> specs = {
      {"assets", "ASSETS", "", "", true},
      {"session-binary", "SESSION_BINARY", "", "", true},
      {"state-dir", "STATE_DIR", "", ""},
      {"iterm-python", "ITERM_PYTHON", "", ""},
      {"iterm-bridge", "ITERM_BRIDGE", "", ""},
      {"resource-binary", "RESOURCE_BINARY", "", ""},
      {"disable-vault", "", "Disable access to the owner vault in isolated UI previews", ""},
      {"attach-only", "", "Attach to existing sessions without creating keepers from this bundle",
       ""},
      {"listen", "LISTEN",
       "Address to serve on. Loopback, or a private overlay (Tailscale/Headscale 100.64.0.0/10) "
       "address so another of the owner's nodes can reach this one. Nothing else is accepted",
       LISTEN_DEFAULT},
      {"capability-file", "CAPABILITY_FILE",
       "Read the capability from this private file instead of minting one per start, so a "
       "long-running node keeps the capability its peers were given. 64 hex characters",
       ""},
      {"name", "NAME", "What people call this device, and what it is: laptop, server or phone",
       "This device"},
      {"kind", "KIND", "", "laptop"},
      {"host-read-socket", "HOST_READ_SOCKET",
       "On the node that hosts MIRSK: its host-read socket, so paired devices read Code and "
       "voice through QEL",
       ""},
  };
  return specs;
}

constexpr std::string_view USAGE =
    "Usage: qel-terminal-desktop [OPTIONS] --assets <ASSETS> --session-binary <SESSION_BINARY>";

std::string help_text() {
  std::string text = std::string(USAGE) + "\n\nOptions:\n";
  for (const auto& spec : option_specs()) {
    std::string left = "      --" + std::string(spec.name);
    if (!spec.value_name.empty()) left += " <" + std::string(spec.value_name) + ">";
    text += left;
    std::string help(spec.help);
    if (!spec.default_value.empty()) {
      // The space is added only after existing text: kind, which has no help, shows just
      // "[default: laptop]".
      help += (help.empty() ? "" : " ") + std::string("[default: ") +
              std::string(spec.default_value) + "]";
    }
    if (!help.empty()) text += "\n          " + help;
    text += "\n";
  }
  // Help has no entry in the table, so it is added here and recognised by a separate test in
  // parse_args.
  text += "      --help\n          Print help\n";
  return text;
}

ArgsExit usage_error(const std::string& message) {
  return ArgsExit{2, "error: " + message + "\n\n" + std::string(USAGE) +
                         "\n\nFor more information, try '--help'.\n"};
}

// Accepts decimal digits only, so no sign or space. The limit of five characters keeps the sum at
// 99999 or less, which cannot overflow; 65536 is then refused by the range check. Port 0 is
// accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Brackets decide the family: text starting with "[" must be IPv6, anything else IPv4. The port is
// mandatory in both forms.
std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  ListenAddress result;
  char printed[INET6_ADDRSTRLEN] = {};
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" the closing bracket is at 4, so the address is the 3 characters from 1 and
    // the port starts at 6.
    std::string ip(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    sockaddr_in6 v6{};
    // inet_pton takes numeric addresses only and does no name lookup, so a host name fails here.
    if (!port || ::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    std::memcpy(&result.address, &v6, sizeof v6);
    // The storage is larger than either address type, so the length records how much of it is in
    // use.
    result.length = sizeof v6;
    ::inet_ntop(AF_INET6, &v6.sin6_addr, printed, sizeof printed);
  } else {
    // An IPv6 address without brackets, such as "::1:80", splits into "::1" and 80 and then fails
    // as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string ip(text.substr(0, colon));
    auto port = parse_port(text.substr(colon + 1));
    sockaddr_in v4{};
    if (!port || ::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) != 1) return std::nullopt;
    v4.sin_family = AF_INET;
    v4.sin_port = htons(*port);
    std::memcpy(&result.address, &v4, sizeof v4);
    result.length = sizeof v4;
    ::inet_ntop(AF_INET, &v4.sin_addr, printed, sizeof printed);
  }
  // Printed back from the binary form, so different spellings of one address give the same text:
  // "[0:0:0:0:0:0:0:1]:80" yields "::1".
  result.ip = printed;
  return result;
}

std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& arguments) {
  // An empty command line gets the help as an error: status 2, and `to_stdout` stays false, unlike
  // with --help.
  if (arguments.empty()) return ArgsExit{2, help_text()};
  // The transparent comparator lets the map be searched with the table's string views; with the
  // default one those lookups would not compile.
  std::map<std::string, std::string, std::less<>> values;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Takes effect when the loop reaches it, so an error in an earlier argument is reported
    // instead of the help.
    if (argument == "--help") return ArgsExit{0, help_text(), true};
    if (!argument.starts_with("--") || argument.size() == 2) {
      return usage_error("unexpected argument '" + argument + "' found");
    }
    std::string name = argument.substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first equals sign: "--name=a=b" gives the value "a=b". "--name=" supplies an
    // empty value, which counts as given. The value is copied before the name is cut, since the
    // cut discards it.
    if (auto equals = name.find('='); equals != std::string::npos) {
      inline_value = name.substr(equals + 1);
      name.resize(equals);
    }
    const OptionSpec* spec = nullptr;
    for (const auto& candidate : option_specs()) {
      if (candidate.name == name) spec = &candidate;
    }
    if (!spec) return usage_error("unexpected argument '--" + name + "' found");
    if (values.contains(name)) {
      return usage_error("the argument '--" + name + "' cannot be used multiple times");
    }
    if (spec->value_name.empty()) {
      if (inline_value) {
        return usage_error("unexpected value '" + *inline_value + "' for '--" + name +
                           "' found; no more were expected");
      }
      // For a flag, presence in the map is what counts; the empty text is never read.
      values[name] = "";
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= arguments.size()) {
        return usage_error("a value is required for '--" + name + " <" +
                           std::string(spec->value_name) + ">' but none was supplied");
      }
      // Takes the next argument as it stands, even with leading dashes, and moves the index past
      // it: "--name --help" sets the name to "--help".
      inline_value = arguments[++i];
    }
    values[name] = *inline_value;
  }
  for (const auto& spec : option_specs()) {
    if (spec.required && !values.contains(spec.name)) {
      return usage_error("the following required arguments were not provided:\n  --" +
                         std::string(spec.name) + " <" + std::string(spec.value_name) + ">");
    }
  }

  Args args;
  // An option that was not given becomes nullopt, which differs from one given with an empty
  // value.
  auto path = [&](std::string_view name) -> std::optional<std::filesystem::path> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return std::filesystem::path(found->second);
  };
  // Sessions are created from the user's home directory, so a program named by a relative
  // path is pinned to the directory the service started in; a bare name still goes through
  // PATH.
  auto program = [&](std::string_view name) -> std::optional<std::filesystem::path> {
    auto given = path(name);
    if (!given || !given->has_parent_path()) return given;
    std::error_code error;
    auto absolute = std::filesystem::absolute(*given, error);
    return error ? given : absolute;
  };
  // The dereferences here and on the next line rely on the check for required options above, which
  // has returned already if either is missing.
  args.assets = *path("assets");
  args.session_binary = *program("session-binary");
  args.state_dir = path("state-dir");
  args.iterm_python = path("iterm-python");
  args.iterm_bridge = path("iterm-bridge");
  args.resource_binary = program("resource-binary");
  args.disable_vault = values.contains("disable-vault");
  args.attach_only = values.contains("attach-only");
  args.capability_file = path("capability-file");
  args.host_read_socket = path("host-read-socket");
  // Without the option the default set in Args stays.
  if (auto found = values.find("name"); found != values.end()) args.name = found->second;
  if (auto found = values.find("kind"); found != values.end()) args.kind = found->second;
  std::string listen(LISTEN_DEFAULT);
  if (auto found = values.find("listen"); found != values.end()) listen = found->second;
  // The default goes through the same parser as a given value. Only the syntax is checked here; an
  // address outside the ranges named in the help still parses.
  auto address = parse_listen_address(listen);
  if (!address) {
    return usage_error("invalid value '" + listen +
                       "' for '--listen <LISTEN>': invalid socket address syntax");
  }
  args.listen = *address;
  return args;
}

}  // namespace qel::desktop
