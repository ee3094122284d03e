/*
 * Reads, checks and writes the names users give to sessions, one JSON file per label. read_label
 * only settles the shape of the text; Label::valid then decides whether the values are acceptable,
 * and both save and the listing call it before using a label. The listing skips files that are no
 * valid label but fails on a shortage of descriptors or memory. Text is examined by code point
 * through decode, which relies on the JSON reader having refused malformed UTF-8.
 */
#include "desktop/sessions/labels.h"

#include "desktop/storage/private_file.h"
#include "desktop/storage/system_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace qel::desktop::session_summary {
namespace {

// Counts directory entries looked at, not labels found, so files that are no label use up the
// allowance too.
constexpr std::size_t LABEL_LISTING_LIMIT = 6'400;
// A label file is well under a kilobyte; a bigger file in the folder is no label.
constexpr std::size_t LABEL_FILE_LIMIT = 65'536;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool identifier(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool hex32(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// Decodes one code point of valid UTF-8 (the JSON reader has checked it); returns its length.
std::size_t decode(std::string_view text, std::size_t at, char32_t& code_point) {
  // The first byte gives the length and the top bits, and each further byte adds six. For the
  // bytes C3 A9 the length is 2, C3 & 1F is 3, and (3 << 6) | 29 gives E9, the letter é.
  auto byte = static_cast<unsigned char>(text[at]);
  std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is shortened to what is there, so the loop below
  // stays inside the view.
  if (at + length > text.size()) length = text.size() - at;
  code_point = length == 1 ? byte : byte & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return length;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Parses JSON, and tells a repeated key in any object apart: the library keeps the last one.
nlohmann::json parse_without_repeated_keys(std::string_view text, bool& repeated) {
  // One set of keys per open object, the innermost last. {"a":{"a":1}} therefore has no repeat,
  // since the inner "a" goes into a new set, while {"a":1,"a":2} fails its second insert.
  std::vector<std::set<std::string>> keys;
  repeated = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using event_t = nlohmann::json::parse_event_t;
    if (event == event_t::object_start) keys.emplace_back();
    if (event == event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == event_t::key && !keys.empty() && !keys.back().insert(value.get<std::string>()).second) {
      repeated = true;
    }
    // Returning false would drop the value from the result; the callback only watches.
    return true;
  };
  return nlohmann::json::parse(text.begin(), text.end(), watch, false);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file's bytes; none when it is not a small regular file or cannot be read, and then
// `shortage` is the errno value when that was for want of descriptors or memory (else 0).
std::optional<std::string> read_small_file(const std::filesystem::path& path, int& shortage) {
  shortage = 0;
  // Without O_NONBLOCK, opening a named pipe would wait until somebody writes to it. The
  // regular-file check below then turns such an entry away.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    if (short_of_resources(errno)) shortage = errno;
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string content;
  std::array<char, 4'096> buffer;
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked after each piece, so exactly 65,536 bytes still pass and memory exceeds the limit by
    // at most one 4,096-byte buffer.
    if (content.size() > LABEL_FILE_LIMIT) return std::nullopt;
  }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t length = decode(text, begin, c);
    if (!white_space(c)) break;
    begin += length;
  }
  // `end` moves only past characters that are not white space, so inner spaces survive. For "  a b
  // " begin is 2 and end stops at 5, leaving "a b"; a blank text gives an empty view.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    char32_t c;
    std::size_t length = decode(text, at, c);
    at += length;
    if (!white_space(c)) end = at;
  }
  return text.substr(begin, end - begin);
}

bool Label::valid() const {
  if (!identifier(device) || !identifier(id)) return false;
  if (device.starts_with("external-")) {
    if (!(id.starts_with("s_") && hex32(std::string_view(id).substr(2)))) return false;
  } else if (!hex32(id)) {
    return false;
  }
  // Measured in bytes and before trimming, so spaces at the ends count, and letters outside ASCII
  // take two or more of the 160.
  if (name.size() > 160) return false;
  for (std::size_t at = 0; at < name.size();) {
    char32_t c;
    at += decode(name, at, c);
    // The untrimmed name is checked, so a tab at either end is refused although trimming would
    // have removed it; a space there is accepted.
    if (control(c)) return false;
  }
  return !trim_white_space(name).empty();
}

Status Label::save(const std::filesystem::path& state_dir) const {
  // Must come before the path is built: device and id become part of the file name, and the
  // allowed characters include no slash or dot.
  if (!valid()) return fail("invalid session label");
  nlohmann::json document = {
      {"device", device}, {"id", id}, {"name", std::string(trim_white_space(name))}};
  std::filesystem::path folder = state_dir / "session-labels";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(error.message());
  return replace_private(folder / (device + "-" + id + ".json"), document.dump());
}

Result<Label> read_label(std::string_view text) {
  const Error wrong_shape = fail("not a session label");
  bool repeated = false;
  nlohmann::json value = parse_without_repeated_keys(text, repeated);
  if (value.is_discarded()) return fail("invalid JSON");
  // The parsed object holds just one of the repeated keys, so the member count below could not
  // reveal the repeat.
  if (repeated) return wrong_shape;
  if (value.is_array()) {
    if (value.size() != 3) return wrong_shape;
    for (const auto& member : value) {
      if (!member.is_string()) return wrong_shape;
    }
    return Label{value[0].get<std::string>(), value[1].get<std::string>(),
                 value[2].get<std::string>()};
  }
  if (!value.is_object() || value.size() != 3) return wrong_shape;
  // With exactly three members, finding these three leaves no room for an unknown one.
  for (const char* key : {"device", "id", "name"}) {
    auto member = value.find(key);
    if (member == value.end() || !member->is_string()) return wrong_shape;
  }
  return Label{value["device"].get<std::string>(), value["id"].get<std::string>(),
               value["name"].get<std::string>()};
}

Result<nlohmann::json> labels(const std::filesystem::path& state_dir) {
  nlohmann::json map = nlohmann::json::object();
  std::error_code error;
  std::filesystem::directory_iterator entries(state_dir / "session-labels", error);
  if (error && short_of_resources(error.value())) return fail(system_error_text(error.value()));
  if (error) return map;
  std::size_t counted = 0;
  for (auto it = std::filesystem::begin(entries);
       it != std::filesystem::end(entries) && counted < LABEL_LISTING_LIMIT; it.increment(error)) {
    if (error && short_of_resources(error.value())) return fail(system_error_text(error.value()));
    if (error) break;
    ++counted;
    int shortage = 0;
    auto content = read_small_file(it->path(), shortage);
    if (shortage) return fail(system_error_text(shortage));
    if (!content) continue;
    auto label = read_label(*content);
    if (!label || !label->valid()) continue;
    // The key comes from the file's content, not its name, so of two files with the same device
    // and id the later in directory order wins. Neither part can contain a slash, which keeps the
    // key unambiguous.
    map[label->device + "/" + label->id] = label->name;
  }
  return map;
}

}  // namespace qel::desktop::session_summary
