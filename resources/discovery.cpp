/*
 * Finds the user's services and the TCP listeners, and reports what could not be found as
 * sentences. The service half runs systemctl through read and parses the text in services. The
 * port half, in ports, first collects the listening sockets by inode from the kernel's tables,
 * then walks the descriptors of each process to see who holds those inodes. The two halves share
 * no state, so discover can return one when the other fails.
 */
#include "resources/discovery.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "resources/files.h"
#include "resources/text.h"

namespace qel::resources::discovery {
namespace {

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// inner ones are kept: "a\n\nb\n" gives "a", "" and "b". services relies on those empty lines to
// end a block.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    auto start = at;
    while (at < line.size() && line[at] != ' ') ++at;
    // The tables pad their columns with runs of spaces; the check keeps trailing spaces from
    // adding an empty word.
    if (at > start) out.push_back(line.substr(start, at - start));
  }
  return out;
}

std::string system_error(int error) {
  char buffer[256];
  // This form of strerror_r returns the text, which need not be in `buffer`, so the returned
  // pointer is what counts.
  return ::strerror_r(error, buffer, sizeof buffer);
}

// "0100007F:1F90" → "127.0.0.1:8080"; each 32-bit word of the address is in host order.
std::optional<std::string> address_text(std::string_view hex, bool v6) {
  auto colon = hex.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_number<std::uint16_t>(hex.substr(colon + 1), 16);
  std::string_view address = hex.substr(0, colon);
  std::size_t words_count = v6 ? 4 : 1;
  // Eight hex digits make one word, so an IPv4 address must have 8 and an IPv6 address 32.
  if (!port || address.size() != words_count * 8) return std::nullopt;
  unsigned char bytes[16] = {};
  for (std::size_t i = 0; i < words_count; ++i) {
    auto word = parse_number<std::uint32_t>(address.substr(i * 8, 8), 16);
    if (!word) return std::nullopt;
    // Copying the word's memory restores network byte order. On a little-endian machine 0x0100007F
    // is stored as 7F 00 00 01, which inet_ntop reads as 127.0.0.1.
    std::memcpy(bytes + i * 4, &*word, 4);
  }
  std::string host;
  if (std::all_of(bytes, bytes + words_count * 4, [](unsigned char b) { return b == 0; })) {
    host = "*";
  } else {
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text)) return std::nullopt;
    // Brackets keep the colons of the address apart from the one before the port, as in
    // "[::1]:8080".
    host = v6 ? "[" + std::string(text) + "]" : std::string(text);
  }
  return host + ":" + std::to_string(*port);
}

}  // namespace

qel::Result<std::string> read(const std::string& program, const std::vector<std::string>& args,
                              const RunLimits& limits) {
  auto outcome = run_bounded(program, args, limits);
  if (!outcome) return outcome.error();
  // Death by a signal counts as a failure just like a non-zero exit status, and any output is then
  // dropped.
  if (!WIFEXITED(outcome->wait_status) || WEXITSTATUS(outcome->wait_status) != 0) {
    return fail(program + " returned " + describe_wait_status(outcome->wait_status));
  }
  if (!valid_utf8(outcome->out)) return fail(program + " returned invalid text");
  return std::move(outcome->out);
}

std::vector<Service> services(std::string_view text) {
  std::vector<Service> jobs;
  struct Block {
    std::optional<std::string> id;
    std::optional<std::string> main_pid, status;
  } block;
  auto finish = [&] {
    // A block needs an Id and a readable ExecMainStatus to count. A bad or missing MainPID only
    // leaves the pid none.
    if (block.id && block.status) {
      if (auto status = parse_number<std::int32_t>(*block.status)) {
        std::optional<std::uint32_t> pid;
        if (block.main_pid) pid = parse_number<std::uint32_t>(*block.main_pid);
        // systemd prints MainPID=0 for a unit with no main process, so 0 becomes none.
        if (pid == 0u) pid.reset();
        jobs.push_back({.label = *block.id, .pid = pid, .last_exit = *status});
      }
    }
    block = {};
  };
  for (auto line : lines(text)) {
    if (line.empty()) {
      finish();
      continue;
    }
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    auto key = line.substr(0, equals);
    std::string value(line.substr(equals + 1));
    if (key == "Id") block.id = value;
    if (key == "MainPID") block.main_pid = value;
    if (key == "ExecMainStatus") block.status = value;
  }
  // The last block may have no empty line after it. If it had one, the block is already reset and
  // this adds nothing.
  finish();
  return jobs;
}

qel::Result<PortMap> ports(const std::filesystem::path& proc) {
  std::unordered_map<std::uint64_t, std::string> listening;  // socket inode → address
  for (bool v6 : {false, true}) {
    auto file = proc / "net" / (v6 ? "tcp6" : "tcp");
    std::string text;
    if (int error = read_whole(file.string(), text); error != 0) {
      if (v6 && error == ENOENT) continue;
      return fail(file.string() + ": " + system_error(error));
    }
    for (auto line : lines(text)) {
      auto fields = words(line);
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (fields.size() < 10 || fields[3] != "0A") continue;
      auto inode = parse_number<std::uint64_t>(fields[9]);
      auto address = address_text(fields[1], v6);
      if (inode && *inode != 0 && address) listening.emplace(*inode, *address);
    }
  }
  PortMap map;
  // With nothing listening there is no owner to look for, so the costly walk over the descriptors
  // is skipped.
  if (listening.empty()) return map;

  DIR* dir = ::opendir(proc.c_str());
  if (!dir) return fail(proc.string() + ": " + system_error(errno));
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_number<std::uint32_t>(entry->d_name);
    // Skips the entries of /proc that are not process folders, such as "net".
    if (!pid) continue;
    auto fd_dir = proc / entry->d_name / "fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // ended, or another user's
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      ssize_t length = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target - 1);
      if (length < 9 || std::strncmp(target, "socket:[", 8) != 0) continue;
      target[length] = '\0';
      // For "socket:[12345]" the length is 14, so the digits start at 8 and run for 14 - 9 = 5
      // characters, leaving out the bracket.
      auto inode = parse_number<std::uint64_t>(std::string_view(target + 8, length - 9));
      if (!inode) continue;
      if (auto found = listening.find(*inode); found != listening.end()) {
        map[*pid].push_back(found->second);
      }
    }
    ::closedir(fds);
  }
  ::closedir(dir);
  // Several descriptors can lead to the same address, so each list is sorted to bring equal
  // entries together and then thinned.
  for (auto& [pid, addresses] : map) {
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  }
  return map;
}

// The plain Result is this namespace's struct, not qel::Result. A failed half leaves its list
// empty and adds its sentence.
Result discover(const Sources& sources) {
  Result result;
  auto listing = read(sources.systemctl,
                      {"--user", "show", "--property=Id,MainPID,ExecMainStatus", "*.service"},
                      sources.limits);
  if (listing) {
    result.services = services(*listing);
  } else {
    result.issues.push_back(listing.message());
  }
  auto listeners = ports(sources.proc);
  if (listeners) {
    result.ports = std::move(*listeners);
  } else {
    result.issues.push_back(listeners.message());
  }
  return result;
}

}  // namespace qel::resources::discovery
