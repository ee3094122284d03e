/*
 * Turns the owner's JSON list into checked Host values and answers lookups on it. load opens the
 * file, judges the opened descriptor and passes the text to parse, which decodes it into FileHost
 * records, fills in the default port and validates each host before comparing its id with those
 * already accepted. The first failure ends the whole load, so one bad entry yields no list at all.
 * validate and url_port both rely on check_url, so the port handed out comes from the same test
 * that accepted the URL.
 */
#include "desktop/external/hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "desktop/app.h"
#include "desktop/storage/private_file.h"
#include "desktop/peers/devices.h"
#include "desktop/storage/system_error.h"
#include "desktop/text/utf8.h"
#include "protocol/strict_json.h"

namespace qel::desktop::external {
namespace {

// One entry as written: `remote_port` stays absent until the default fills it.
struct FileHost {
  std::string id;
  std::optional<std::string> device_id;
  std::string name;
  std::string url;
  std::string token;
  std::optional<std::string> ssh_alias;
  std::optional<std::uint16_t> remote_port;
};

constexpr std::string_view NOT_PRIVATE = "external-hosts.json must be owner-private";
constexpr std::string_view NOT_LOOPBACK = "external host requires explicit IPv4 loopback tunnel";

bool lower_digit_dash(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The limit of 32 counts the 9 characters of the prefix, so at most 23 may follow it.
bool valid_host_id(std::string_view id) {
  if (!id.starts_with("external-") || id.size() > 32) return false;
  for (char c : id) {
    if (!lower_digit_dash(c)) return false;
  }
  return true;
}

bool valid_device_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    if (!lower_digit_dash(c)) return false;
  }
  return true;
}

// A leading "-" is refused because a command line would take such an alias for an option; letters
// outside ASCII fail the ranges below.
bool valid_alias(std::string_view alias) {
  if (alias.empty() || alias.size() > 80 || alias.front() == '-') return false;
  for (char c : alias) {
    const bool alphanumeric =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool valid_token(std::string_view token) {
  return token.size() == 64 &&
         token.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// No general URL parser is at hand, so the rule is checked directly: what a URL parser would
// accept but normalise into something else (upper-case scheme, "127.1", a port with leading
// zeros) is refused, which is the safe side. "relative URL without a base" stands for text
// that has no scheme at all.
enum class UrlCheck { loopback, not_loopback, not_a_url, bad_port };

UrlCheck check_url(std::string_view url, std::uint16_t* port_out) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return UrlCheck::not_a_url;
  std::string_view rest = url;
  if (!rest.starts_with("http://127.0.0.1:")) return UrlCheck::not_loopback;
  rest.remove_prefix(std::string_view("http://127.0.0.1:").size());
  // Just one slash is dropped: "7431//" keeps a slash, which counts as a path and is refused
  // below.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  const std::size_t digits = rest.find_first_not_of("0123456789");
  if (digits != std::string_view::npos) {
    // Something after the port: a path, a query, a fragment, or a port that is no number.
    const char after = rest[digits];
    // With "7431/x" the first non-digit is at 4, so text follows a real port: not_loopback. With
    // "x1" it is at 0 and the port itself is no number: bad_port.
    if (digits == 0 && after != '/' && after != '?' && after != '#') return UrlCheck::bad_port;
    return UrlCheck::not_loopback;
  }
  // Catches an empty port, port 0 and leading zeros such as "080" in one test.
  if (rest.empty() || rest.front() == '0') return UrlCheck::not_loopback;
  // This must come before the conversion: five digits give at most 99999, which fits 32 bits, so
  // from_chars cannot overflow and its result needs no check.
  if (rest.size() > 5) return UrlCheck::bad_port;
  std::uint32_t port = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (port > 65535) return UrlCheck::bad_port;
  // A parser drops the scheme's default port, which leaves no explicit port.
  if (port == 0 || port == 80) return UrlCheck::not_loopback;
  if (port_out != nullptr) *port_out = static_cast<std::uint16_t>(port);
  return UrlCheck::loopback;
}

}  // namespace
}  // namespace qel::desktop::external

namespace qel::protocol::json {

// Must stand before parse, whose decode call instantiates Record for FileHost; a specialization
// declared after that use is ill-formed.
template <>
struct Record<desktop::external::FileHost> {
  static constexpr std::string_view name = "Host";
  template <class Visit, class Self>
  static void fields(Visit& visit, Self& self) {
    visit("id", self.id);
    visit("device_id", self.device_id);
    visit("name", self.name);
    visit("url", self.url);
    visit("token", self.token);
    visit("ssh_alias", self.ssh_alias);
    visit("remote_port", self.remote_port);
  }
};

}  // namespace qel::protocol::json

namespace qel::desktop::external {

Status Host::validate() const {
  if (!valid_host_id(id)) return fail("invalid external id");
  if (!devices::valid_name(name)) return fail("invalid external name");
  // The type already caps the port at 65535, so zero is the one value left to refuse.
  if (remote_port == 0) return fail("invalid remote port");
  if (device_id && !valid_device_id(*device_id)) return fail("invalid parent device");
  if (ssh_alias && !valid_alias(*ssh_alias)) return fail("invalid SSH alias");
  switch (check_url(url, nullptr)) {
    case UrlCheck::not_a_url:
      return fail("relative URL without a base");
    case UrlCheck::bad_port:
      return fail("invalid port number");
    case UrlCheck::not_loopback:
      return fail(std::string(NOT_LOOPBACK));
    case UrlCheck::loopback:
      break;
  }
  if (!valid_token(token)) return fail("invalid external credential");
  return {};
}

std::uint16_t url_port(std::string_view url) {
  std::uint16_t port = 0;
  return check_url(url, &port) == UrlCheck::loopback ? port : 0;
}

std::string authority(const Host& host) {
  std::string_view rest = host.url;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return std::string(rest);
}

Result<std::vector<Host>> load(const std::filesystem::path& state_dir) {
  const auto path = state_dir / "external-hosts.json";
  // Open the path itself, never what a link names, and judge the opened file, so the file
  // checked is the file read.
  OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // O_NOFOLLOW turns a link at the path into ELOOP, handled below. O_NONBLOCK keeps the open from
  // waiting for a writer when the path is a FIFO.
  if (file.get() < 0) {
    // Kept at once, since the stat call below may overwrite errno.
    const int error = errno;
    if (error == ENOENT) return std::vector<Host>{};
    if (error == ELOOP) {
      // A link: one that names nothing counts as no file, any other is refused.
      struct stat target {};
      if (::stat(path.c_str(), &target) != 0 && errno == ENOENT) return std::vector<Host>{};
      return fail(std::string(NOT_PRIVATE));
    }
    return fail(system_error_text(error));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(system_error_text(errno));
  if (!is_private_file(status)) return fail(std::string(NOT_PRIVATE));
  auto text = read_descriptor(file.get());
  if (!text) return text.error();
  if (!valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return parse(*text);
}

Result<std::vector<Host>> parse(std::string_view text) {
  auto entries = protocol::json::decode<std::vector<FileHost>>(text);
  if (!entries) return entries.error();
  if (entries->size() > MOST_HOSTS) return fail("too many external hosts");
  std::vector<Host> hosts;
  for (FileHost& entry : *entries) {
    // Filled by position, so the order must match Host's members. An absent remote_port becomes
    // 7431, while an explicit 0 is kept and then refused by validate.
    Host host{std::move(entry.id),  std::move(entry.device_id), std::move(entry.name),
              std::move(entry.url), std::move(entry.token),     std::move(entry.ssh_alias),
              entry.remote_port.value_or(default_remote_port())};
    QEL_TRY(host.validate());
    // At most 8 hosts get here, so comparing each with all earlier ones costs 28 comparisons at
    // worst.
    for (const Host& earlier : hosts) {
      if (earlier.id == host.id) return fail("duplicate external host");
    }
    hosts.push_back(std::move(host));
  }
  return hosts;
}

// parse refuses repeated ids, so the first match is the only one in a list it built.
Result<Host, HttpResponse> host(const App& app, std::string_view id) {
  for (const Host& candidate : app.hosts) {
    if (candidate.id == id) return candidate;
  }
  return HttpResponse::text(404, "Unknown external host");
}

bool valid_session(std::string_view id) {
  if (id.size() < 8 || id.size() > 80) return false;
  for (char c : id) {
    const bool alphanumeric =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace qel::desktop::external
