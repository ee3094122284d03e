// The paired-device file: its rules, the messages in their order, and the file's own checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/peers/device_exchange.h"
#include "desktop/peers/devices.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::devices {
namespace {

namespace fs = std::filesystem;
using testing::PrivateDir;
using testing::write_file;

// Entries are accepted with exactly 64 hex digits here; the cases further down refuse 63 digits,
// and 64 characters that end in g.
const std::string CAPABILITY(64, 'a');

// The defaults form an entry that parses, so a case overrides only the fields it wants to break.
// Designated initializers must follow the declaration order: id, name, kind, url, capability.
struct Entry {
  std::string id = "laptop-2";
  std::string name = "Laptop";
  std::string kind = "laptop";
  std::string url = "http://127.0.0.1:7000";
  std::string capability = CAPABILITY;
};

// Values are spliced in without JSON escaping, so a caller has to write the escapes itself. The
// name "tab\\there" reaches the file as a backslash and a t, which the JSON parser turns into a
// real tab.
std::string device_json(const Entry& e) {
  return R"({"id":")" + e.id + R"(","name":")" + e.name + R"(","kind":")" + e.kind +
         R"(","url":")" + e.url + R"(","capability":")" + e.capability + R"("})";
}

std::string file_json(const std::vector<Entry>& entries, std::string schema = "qel.devices.v1") {
  std::string devices;
  // An empty string marks the first entry, because device_json never returns one; commas therefore
  // stand only between entries.
  for (const Entry& e : entries) devices += (devices.empty() ? "" : ",") + device_json(e);
  return R"({"schema":")" + schema + R"(","devices":[)" + devices + "]}";
}

// A text that parses yields "accepted", which matches no expected message, so a rule that stops
// refusing shows up as a readable mismatch.
std::string refusal(const std::string& text) {
  auto parsed = parse(text);
  return parsed ? "accepted" : parsed.message();
}

TEST(DevicesFile, AcceptsTheDocumentedForms) {
  Entry v6{.id = "a", .url = "http://[::1]:7001/"};
  Entry overlay{.id = std::string(32, 'x'),
                .kind = "phone",
                .url = "http://100.127.255.255:65535///",
                .capability = std::string(64, 'F')};
  // The default name has to go first: its 6 characters plus the 40 added here would exceed the
  // limit. At 80 bytes the name passes only because characters are counted, not bytes.
  overlay.name.clear();
  for (int i = 0; i < 40; ++i) overlay.name += "\xc3\xa9";  // 40 characters, 80 bytes
  Entry other_loopback{.id = "b-2", .kind = "server", .url = "http://127.0.0.2:1"};
  auto devices = parse(file_json({v6, overlay, other_loopback}));
  ASSERT_TRUE(devices) << devices.message();
  // This is an ASSERT because the lines below index the vector and would read past its end if
  // entries were missing.
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[0].id, "a");
  EXPECT_EQ((*devices)[0].address.text(), "[::1]:7001");
  EXPECT_TRUE((*devices)[0].address.loopback());
  EXPECT_EQ((*devices)[1].address.text(), "100.127.255.255:65535");
  EXPECT_FALSE((*devices)[1].address.loopback());
  // The capability keeps its case; it is not folded to lower case on the way in.
  EXPECT_EQ((*devices)[1].capability, std::string(64, 'F'));
  EXPECT_EQ((*devices)[1].name, overlay.name);
  EXPECT_EQ((*devices)[2].kind, "server");
  EXPECT_TRUE((*devices)[2].address.loopback());

  // The members stand in the opposite order to file_json, so their order must not matter, and an
  // empty list is valid rather than an error.
  auto empty = parse(R"({"devices":[],"schema":"qel.devices.v1"})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(DevicesFile, RefusesWithTheMessageOfTheFirstFailingRule) {
  auto one = [](Entry e) { return file_json({e}); };
  struct Case {
    std::string text;
    std::string message;
  };
  // This message covers the form of the URL: scheme, brackets around IPv6, four-part IPv4, a port
  // no higher than 65535, and no path or query. A well-formed URL whose IP lies outside the
  // permitted ranges gets the "not on loopback" message instead, which names the device.
  const std::string url_message = "device url must be http://<ip>:<port>";
  // Ids and names share one message, and it also covers the reserved id "local" and an id used
  // twice. A failing case does not tell which half was refused, so each keeps the other half
  // valid.
  const std::string id_message = "invalid device id or name";
  // The 17 default entries all carry the id "laptop-2", yet the expected message is "unsupported
  // devices file": the number of entries has to be checked before any entry is. Reordering the
  // checks in parse changes which message such texts get.
  const std::vector<Case> cases = {
      {"{", "devices file is not valid: EOF while parsing a value at line 1 column 1"},
      {R"({"schema":"qel.devices.v1"})",
       "devices file is not valid: missing field `devices` at line 1 column 27"},
      {R"({"schema":"qel.devices.v1","devices":[],"extra":1})",
       "devices file is not valid: unknown field `extra`, expected `schema` or `devices` at line 1 "
       "column 49"},
      {R"({"schema":"qel.devices.v1","schema":"qel.devices.v1","devices":[]})",
       "devices file is not valid: duplicate field `schema` at line 1 column 37"},
      {R"({"schema":"qel.devices.v1","devices":[{"id":"a","name":"A","kind":"laptop",)"
       R"("url":"http://127.0.0.1:1","capability":")" +
           CAPABILITY + R"(","port":1}]})",
       "devices file is not valid: unknown field `port`, expected one of `id`, `name`, `kind`, "
       "`url`, `capability` at line 1 column 190"},
      {R"({"schema":"qel.devices.v1","devices":[{"id":"a","name":"A","kind":"laptop"}]})",
       "devices file is not valid: missing field `url` at line 1 column 76"},
      {file_json({}, "qel.devices.v2"), "unsupported devices file"},
      {file_json(std::vector<Entry>(17)), "unsupported devices file"},
      {one({.url = "https://127.0.0.1:7000"}), url_message},
      {one({.url = "http://127.0.0.1:7000/api"}), url_message},
      {one({.url = "http://localhost:7000"}), url_message},
      {one({.url = "http://127.0.0.1"}), url_message},
      {one({.url = "http://127.0.0.1:70000"}), url_message},
      {one({.url = "http://127.1:7000"}), url_message},
      {one({.url = "http://::1:7000"}), url_message},
      {one({.url = "http://127.0.0.1:7000?x=1"}), url_message},
      {one({.id = "far", .url = "http://192.168.1.10:7000"}),
       "device far is not on loopback or a private overlay address"},
      {one({.url = "http://100.128.0.1:7000"}),
       "device laptop-2 is not on loopback or a private overlay address"},
      {one({.url = "http://100.63.255.255:7000"}),
       "device laptop-2 is not on loopback or a private overlay address"},
      {one({.url = "http://[::ffff:127.0.0.1]:7000"}),
       "device laptop-2 is not on loopback or a private overlay address"},
      {one({.id = "local"}), id_message},
      {one({.id = std::string(33, 'a')}), id_message},
      {one({.id = "Laptop"}), id_message},
      {one({.id = ""}), id_message},
      {one({.name = ""}), id_message},
      {one({.name = std::string(41, 'n')}), id_message},
      {one({.name = "tab\\there"}), id_message},
      {one({.kind = "Laptop"}), "invalid device kind"},
      {one({.kind = "tablet"}), "invalid device kind"},
      {one({.capability = std::string(63, 'a')}), "invalid device capability"},
      {one({.capability = std::string(63, 'a') + "g"}), "invalid device capability"},
      // Within an entry: url, address, id and name, kind, capability.
      {one({.id = "local", .kind = "x", .url = "http://10.0.0.1:1", .capability = ""}),
       "device local is not on loopback or a private overlay address"},
      {one({.id = "local", .kind = "x", .capability = ""}), id_message},
      {one({.kind = "x", .capability = ""}), "invalid device kind"},
      // The first bad entry decides; later entries are not looked at.
      {file_json({{.id = "a"}, {.id = "b", .kind = "x"}, {.id = "c", .url = "ftp://x"}}),
       "invalid device kind"},
      {file_json({{.id = "a"}, {.id = "a"}}), id_message},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed text tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(DevicesFile, RulesOfIdsNamesAddressesAndRanges) {
  // Digits alone and an inner hyphen are fine, and 32 characters is the longest id; the next loop
  // refuses 33.
  for (const std::string& id : std::vector<std::string>{"a", "laptop-2", std::string(32, '9')}) {
    EXPECT_TRUE(valid_id(id)) << id;
  }
  for (const std::string& id :
       std::vector<std::string>{"", "local", "A", "a_b", std::string(33, 'a')}) {
    EXPECT_FALSE(valid_id(id)) << id;
  }
  EXPECT_TRUE(valid_name("Büro-Mac"));
  // Control characters are refused beyond ASCII too: 0x7f is DEL and the bytes c2 85 encode
  // U+0085. A lone ff byte is never valid UTF-8.
  for (std::string name : {"", "a\x7f", "\xc2\x85", "line\n", "\xff"}) {
    EXPECT_FALSE(valid_name(name)) << name;
  }
  auto v4 = [](const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return private_overlay(address);
  };
  EXPECT_TRUE(v4("127.255.0.1"));
  EXPECT_TRUE(v4("100.64.0.0"));
  EXPECT_FALSE(v4("100.128.0.0"));
  EXPECT_FALSE(v4("10.0.0.1"));

  // Only the form is judged: "bytes=9-1" passes although it ends before it starts. A bound may
  // have 15 digits; the next loop refuses 16 on either side.
  for (std::string range : {"bytes=0-", "bytes=9-1", "bytes=123456789012345-1"}) {
    EXPECT_TRUE(valid_range(range)) << range;
  }
  for (std::string range : {"bytes=-5", "bytes=0-1,2-3", "BYTES=0-", "bytes=1234567890123456-",
                            "bytes=1", "bytes=0-1234567890123456"}) {
    EXPECT_FALSE(valid_range(range)) << range;
  }
}

class DevicesLoad : public ::testing::Test {
 protected:
  PrivateDir dir_;
  // Members are initialized in declaration order, so dir_ must stay above file_, whose initializer
  // calls dir_.path().
  fs::path file_ = dir_.path() / "devices.json";
};

TEST_F(DevicesLoad, NothingThereIsNoDevicesAndAPrivateFileIsParsed) {
  auto none = load(dir_.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  write_file(file_, file_json({Entry{}}));
  auto one = load(dir_.path());
  ASSERT_TRUE(one) << one.message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].address.text(), "127.0.0.1:7000");
  // This text also lacks "devices", but the UTF-8 message is expected, so the encoding has to be
  // checked before the JSON is parsed.
  write_file(file_, "{\"schema\":\"\xff\"}");
  EXPECT_EQ(load(dir_.path()).message(), "stream did not contain valid UTF-8");
}

TEST_F(DevicesLoad, RefusesWhatIsNotAPrivateRegularFileOfOurs) {
  const std::string message = "devices.json must be a private file owned by this user";
  // The link target holds a valid list, so if load followed the link it would succeed and the test
  // would notice.
  const fs::path target = dir_.path() / "target.json";
  write_file(target, file_json({Entry{}}));

  write_file(file_, file_json({Entry{}}), 0640);
  EXPECT_EQ(load(dir_.path()).message(), message);
  // Each step clears the path first, since create_symlink and mkfifo both fail when the name
  // already exists.
  fs::remove(file_);

  fs::create_symlink(target, file_);  // to a private file
  EXPECT_EQ(load(dir_.path()).message(), message);
  fs::remove(file_);

  fs::create_symlink(dir_.path() / "missing", file_);  // dangling: still a link
  EXPECT_EQ(load(dir_.path()).message(), message);
  fs::remove(file_);

  // The FIFO has mode 0600 and our own uid, so only its type is wrong. A plain blocking open for
  // reading would hang here, as no writer ever comes.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(load(dir_.path()).message(), message);
  fs::remove(file_);

  write_file(file_, file_json({Entry{}}));
  // Giving a file away takes root, so other users skip the ownership check; 65534 only has to
  // differ from uid 0.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(load(dir_.path()).message(), message);
  }
}

}  // namespace
}  // namespace qel::desktop::devices
