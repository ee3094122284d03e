#pragma once
// The command line of qel-terminal-desktop: long options only, no positional argument, no
// subcommand, no environment fallback.

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qel::desktop {

// An IPv4 address and port, or a bracketed IPv6 address and port; no host names.
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string ip;  // the address alone, as the system writes it ("100.64.0.7", "::1")
};

std::optional<ListenAddress> parse_listen_address(std::string_view text);

struct Args {
  std::filesystem::path assets;
  std::filesystem::path session_binary;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> iterm_python;
  std::optional<std::filesystem::path> iterm_bridge;
  std::optional<std::filesystem::path> resource_binary;
  bool disable_vault = false;
  bool attach_only = false;
  ListenAddress listen;
  std::optional<std::filesystem::path> capability_file;
  std::string name = "This device";
  std::string kind = "laptop";
  std::optional<std::filesystem::path> host_read_socket;
};

// What the parser decided: the arguments, or an exit status with what to print.
struct ArgsExit {
  int status = 2;
  std::string text;  // the help (status 0) or the usage message (status 2)
  bool to_stdout = false;
};

std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& arguments);

}  // namespace qel::desktop
