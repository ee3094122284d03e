// The workspace layout store through its routes and its file, on the real service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/files/tests/support/files_service.h"
#include "desktop/storage/set_aside.h"

namespace qel::desktop {
namespace {

namespace fs = std::filesystem;
using files_test::Service;
using nlohmann::json;
using testing::read_file;
using testing::Reply;
using testing::write_file;

// The one body shared by the 400 replies to well-formed requests, so a refusal does not tell which
// rule it broke.
constexpr char GENERIC[] =
    "Operation failed; no automatic retry. Check the session before sending input again.";
constexpr char EMPTY_REPLY[] = R"({"layouts":{},"revision":0,"tiles":[]})";

// The arguments are pasted in as raw JSON text, so `scope` has to be a complete JSON value and
// `id` must need no escaping.
std::string tile_body(const std::string& id, const std::string& type = "terminal",
                      const std::string& scope = R"({"kind":"global"})") {
  return R"({"action":"put_tile","tile":{"id":")" + id + R"(","type":")" + type +
         R"(","scope":)" + scope + "}}";
}

// `layout` is pasted unquoted, which lets a test send an array or null where an object is
// expected.
std::string layout_body(const std::string& device, const std::string& layout,
                        std::uint64_t expected) {
  return R"({"action":"put_layout","device":")" + device + R"(","layout":)" + layout +
         R"(,"expected_revision":)" + std::to_string(expected) + "}";
}

// A stored document with `tiles` tiles and `devices` devices of 120-byte names.
std::string document(std::size_t tiles, std::size_t devices, std::uint64_t revision = 5) {
  // Tiles are named t0, t1 and so on and carry no type or scope, which the store accepts in a
  // stored file.
  json tile_list = json::array(), layouts = json::object();
  for (std::size_t i = 0; i < tiles; ++i) tile_list.push_back({{"id", "t" + std::to_string(i)}});
  for (std::size_t i = 0; i < devices; ++i) {
    std::string name = std::to_string(i);
    // The index is padded with "d" to 120 bytes, the longest device name accepted: device 5 is "5"
    // and 119 d's. The index in front keeps the names distinct.
    layouts[name + std::string(120 - name.size(), 'd')] = json::object();
  }
  return json{{"revision", revision}, {"tiles", tile_list}, {"layouts", layouts}}.dump();
}

// A valid document of exactly `size` bytes, padded with an extra key.
std::string document_of_size(std::size_t size) {
  std::string head = R"({"layouts":{},"pad":")";
  std::string tail = R"(","revision":1,"tiles":[]})";
  // The fixed text takes 47 bytes, so a size of 1,000,000 gets 999,953 x's. A size below 47 would
  // wrap the unsigned subtraction.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Each test gets its own service and state directory. Tests write the store file directly while
// the service runs, and the next request sees it, so they rely on the service reading the file
// again for each request.
class Layout : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.started()); }
  fs::path file() { return service_.state_dir() / "workspace-layout.json"; }
  // Counts what the service moved aside by looking at the directory itself, not at what the
  // replies claim.
  std::vector<std::string> set_aside_names() {
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(service_.state_dir())) {
      std::string name = entry.path().filename();
      if (name.rfind("workspace-layout.json.unreadable-", 0) == 0) names.push_back(name);
    }
    return names;
  }
  Reply mutate(const std::string& body) { return service_.post("/api/workspace-layout", body); }
  Service service_;
};

TEST_F(Layout, StartsEmptyAndWritesTheFirstChangePrivatelyInItsKeyOrder) {
  Reply empty = service_.get("/api/workspace-layout");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, EMPTY_REPLY);
  // Reading an absent store must not create it; the first change does.
  EXPECT_FALSE(fs::exists(file()));

  Reply put = mutate(tile_body("river-1", "river", R"({"kind":"room","room":"ops-7"})"));
  ASSERT_EQ(put.status, 200) << put.body;
  // The reply and the file hold the same document in two orders: the reply sorts keys by bytes, at
  // every level, while the file puts revision first and layouts last.
  EXPECT_EQ(put.body,
            R"({"layouts":{},"revision":1,"tiles":[{"id":"river-1","scope":{"kind":"room","room":"ops-7"},"type":"river"}]})");
  EXPECT_EQ(read_file(file()),
            R"({"revision":1,"tiles":[{"id":"river-1","type":"river","scope":{"kind":"room","room":"ops-7"}}],"layouts":{}})");
  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  // The layout is private to its owner, so neither group nor others get any permission bit.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A global scope drops any other key.
  ASSERT_EQ(mutate(tile_body("code", "code", R"({"kind":"global","room":"x"})")).status, 200);
  EXPECT_NE(read_file(file()).find(R"({"id":"code","type":"code","scope":{"kind":"global"}})"),
            std::string::npos);
  // A write that goes through a temporary file must leave none behind once it has succeeded.
  for (auto& entry : fs::directory_iterator(service_.state_dir())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".tmp", 0), std::string::npos);
  }
}

TEST_F(Layout, KeepsUnknownKeysAndTileExtrasAndDropsAStoredNullRecovered) {
  write_file(file(),
             R"({"zeta":[1],"recovered":null,"layouts":{"mac":{"w":1}},"tiles":[{"id":"a","type":"odd","x":1},{"id":"b"}],"revision":7,"alpha":{"k":true}})");
  Reply got = service_.get("/api/workspace-layout");
  // The read sorts the keys and leaves out the null `recovered`, but keeps the unknown keys and
  // the tile type "odd", although a request could not set an unknown type.
  EXPECT_EQ(got.body,
            R"({"alpha":{"k":true},"layouts":{"mac":{"w":1}},"revision":7,"tiles":[{"id":"a","type":"odd","x":1},{"id":"b"}],"zeta":[1]})");
  ASSERT_EQ(mutate(tile_body("a", "needs")).status, 200);
  // Putting the existing id "a" updates that tile in its place: the type changes, x stays, and the
  // scope it lacked is appended. The revision goes from 7 to 8, and the unknown keys follow the
  // known ones, sorted, so alpha now comes before zeta.
  EXPECT_EQ(read_file(file()),
            R"({"revision":8,"tiles":[{"id":"a","type":"needs","x":1,"scope":{"kind":"global"}},{"id":"b"}],"layouts":{"mac":{"w":1}},"alpha":{"k":true},"zeta":[1]})");
}

TEST_F(Layout, DamagedFilesAreMovedAsideAndAnEmptyDocumentNamesThem) {
  std::string tiles_65 = document(65, 0), devices_33 = document(0, 33);
  // Each entry breaks one rule: a byte over the size limit, broken JSON, a missing key, one tile
  // or device too many, a repeated or non-string id, an id of 81 bytes, a slash in a device name,
  // a revision that is fractional in form, negative or 2^64, a repeated key, trailing text, and a
  // tile that is no object.
  const std::vector<std::string> damaged = {
      document_of_size(1'000'001),
      "not json",
      R"({"revision":1,"tiles":[]})",
      tiles_65,
      devices_33,
      R"({"revision":1,"tiles":[{"id":"a"},{"id":"a"}],"layouts":{}})",
      R"({"revision":1,"tiles":[{"id":3}],"layouts":{}})",
      R"({"revision":1,"tiles":[{"id":")" + std::string(81, 'a') + R"("}],"layouts":{}})",
      R"({"revision":1,"tiles":[],"layouts":{"a/b":{}}})",
      R"({"revision":1.0,"tiles":[],"layouts":{}})",
      R"({"revision":-1,"tiles":[],"layouts":{}})",
      R"({"revision":18446744073709551616,"tiles":[],"layouts":{}})",
      R"({"revision":1,"tiles":[],"layouts":{},"revision":2})",
      R"({"revision":1,"tiles":[],"layouts":{}} x)",
      R"({"revision":1,"tiles":["t"],"layouts":{}})",
  };
  for (const std::string& bytes : damaged) {
    write_file(file(), bytes);
    Reply got = service_.get("/api/workspace-layout");
    ASSERT_EQ(got.status, 200) << bytes.substr(0, 80);
    json reply = json::parse(got.body);
    // The name is taken from the reply because the test cannot predict it; the checks below then
    // tie it to the prefix, the service's pid and the moved bytes.
    std::string name = reply["recovered"]["preserved_as"];
    EXPECT_EQ(reply, json::parse(R"({"revision":0,"tiles":[],"layouts":{},"recovered":{"preserved_as":")" +
                                 name + R"("}})"));
    EXPECT_EQ(name.rfind("workspace-layout.json.unreadable-", 0), 0u);
    EXPECT_EQ(name.substr(name.rfind('-') + 1), std::to_string(service_.pid()));
    EXPECT_EQ(read_file(service_.state_dir() / name), bytes);
    // The empty document is stored as well as sent, so a later read finds a sound file and moves
    // nothing.
    EXPECT_EQ(json::parse(read_file(file())), reply);
    EXPECT_EQ(read_file(file()).rfind(R"({"revision":0,"tiles":[],"layouts":{},"recovered":)", 0),
              0u);
  }
  // One file per damaged document shows that moves close together in time do not overwrite each
  // other.
  EXPECT_EQ(set_aside_names().size(), damaged.size());

  // After a move-aside a POST applies to revision 0: a put_layout expecting 1 is stale.
  write_file(file(), "[]");
  // The array is moved aside first, so the expected revision 1 is compared with the fresh 0 and
  // not with anything in the damaged file.
  Reply stale = mutate(layout_body("mac", "{}", 1));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(json::parse(stale.body)["revision"], 0);
  ASSERT_EQ(mutate(tile_body("t")).status, 200);
  EXPECT_TRUE(json::parse(read_file(file())).contains("recovered"));  // kept by changes
}

TEST_F(Layout, AcceptsDocumentsAtTheirBounds) {
  for (const std::string& bytes : {document_of_size(1'000'000), document(64, 32)}) {
    write_file(file(), bytes);
    Reply got = service_.get("/api/workspace-layout");
    EXPECT_EQ(json::parse(got.body), json::parse(bytes));
    // A plain read leaves the file byte for byte as it was, even though the reply orders keys its
    // own way.
    EXPECT_EQ(read_file(file()), bytes);
  }
  EXPECT_TRUE(set_aside_names().empty());

  // With 64 tiles a new tile is refused, a replaced one is not; the same for 32 devices.
  ASSERT_EQ(mutate(tile_body("t63", "code")).status, 200);
  Reply refused = mutate(tile_body("t64"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, GENERIC);
  // This rebuilds the padded name of device 5, so the change replaces a layout and does not count
  // as a 33rd device.
  std::string device = "5" + std::string(119, 'd');
  EXPECT_EQ(mutate(layout_body(device, R"({"w":2})", 6)).status, 200);
  std::string before = read_file(file());
  // The expected revision 7 is right, which leaves the device limit as the reason for the refusal.
  EXPECT_EQ(mutate(layout_body("newcomer", "{}", 7)).status, 400);
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(json::parse(before)["layouts"][device], json::parse(R"({"w":2})"));
}

TEST_F(Layout, RevisionsConflictsAndRefusals) {
  ASSERT_EQ(mutate(tile_body("t")).status, 200);
  Reply applied = mutate(layout_body("mac-book_1", R"({"z":1,"a":[2]})", 1));
  ASSERT_EQ(applied.status, 200);
  EXPECT_EQ(json::parse(applied.body)["revision"], 2);
  std::string stored = read_file(file());
  // Keys inside a layout keep the order they were sent in: z stays before a.
  EXPECT_NE(stored.find(R"("layouts":{"mac-book_1":{"z":1,"a":[2]}})"), std::string::npos);

  // Stale: 409 with the stored document, before the device and geometry are looked at.
  for (const std::string& stale :
       {layout_body("mac", "{}", 1), layout_body("bad name", "[]", 0)}) {
    Reply reply = mutate(stale);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(json::parse(reply.body), json::parse(stored));
  }
  // Refusals: the generic 400, the file untouched.
  for (const std::string& refused :
       {layout_body("mac", "[]", 2), layout_body("mac", "null", 2), layout_body("a.b", "{}", 2),
        layout_body(std::string(121, 'd'), "{}", 2),
        std::string(R"({"action":"remove_tile","id":"a b"})"), tile_body("x", "weird"),
        tile_body("x", "code", R"({"kind":"room","room":"ops"})"),
        tile_body("x", "river", R"({"kind":"room","room":"Ops"})"),
        tile_body(std::string(81, 'a'))}) {
    Reply reply = mutate(refused);
    EXPECT_EQ(reply.status, 400) << refused;
    EXPECT_EQ(reply.body, GENERIC);
    EXPECT_EQ(read_file(file()), stored);
  }
  // Removing an unknown id is still a change.
  Reply removed = mutate(R"({"action":"remove_tile","id":"nothing"})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(json::parse(removed.body)["revision"], 3);

  // The largest revision cannot be raised.
  write_file(file(), R"({"revision":18446744073709551615,"tiles":[],"layouts":{}})");
  EXPECT_EQ(mutate(tile_body("t")).status, 400);
}

TEST_F(Layout, TheBodyReaderRefusesBeforeTheHandler) {
  // These bodies are valid JSON of the wrong shape: unknown, missing or repeated keys, even inside
  // the layout, an unknown or absent action, and a revision that is not a non-negative integer. An
  // x in a scope is refused here, while a `room` beside a global kind is a known key and passes.
  for (const std::string& body :
       {std::string(R"({"action":"put_tile","tile":{"id":"a","type":"code","scope":{"kind":"global"},"x":1}})"),
        std::string(R"({"action":"put_tile","tile":{"id":"a","type":"code","scope":{"kind":"room","room":"a","x":1}}})"),
        std::string(R"({"action":"remove_tile","id":"a","extra":1})"),
        std::string(R"({"action":"remove_tile"})"), std::string(R"({"action":"rename"})"),
        std::string(R"({"id":"a"})"),
        std::string(R"({"action":"put_layout","device":"d","layout":{},"expected_revision":1.0})"),
        std::string(R"({"action":"put_layout","device":"d","layout":{},"expected_revision":-1})"),
        std::string(R"({"action":"remove_tile","id":"a","id":"b"})"),
        std::string(R"({"action":"put_layout","device":"d","layout":{"k":1,"k":2},"expected_revision":0})")}) {
    Reply reply = mutate(body);
    EXPECT_EQ(reply.status, 422) << body;
  }
  // Text that is no JSON at all gets 400, unlike the 422 for a wrong shape.
  EXPECT_EQ(mutate("{").status, 400);
  EXPECT_EQ(service_.post("/api/workspace-layout", tile_body("a"), "text/plain").status, 415);
  EXPECT_FALSE(fs::exists(file()));
}

TEST(LayoutSharedView, OwnerWorkspaceRequiredAfterTheBodyReader) {
  Service shared({"--attach-only"});
  ASSERT_TRUE(shared.started());
  for (Reply reply : {shared.get("/api/workspace-layout"),
                      shared.post("/api/workspace-layout", tile_body("a"))}) {
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "Owner workspace required");
  }
  // A malformed body gets 422 even from a shared service, which shows that the body is read before
  // ownership is checked.
  EXPECT_EQ(shared.post("/api/workspace-layout", R"({"action":"x"})").status, 422);
  EXPECT_FALSE(fs::exists(shared.state_dir() / "workspace-layout.json"));
}

TEST(SetAside, NeverReplacesAnEarlierSetAsideFile) {
  testing::PrivateDir dir;
  write_file(dir.path() / "store", "new");
  write_file(dir.path() / "store.5", "earlier");
  // Number 5 is taken, so the move goes on to 6 and reports the number it used. Callers that
  // derive something from the number, as the tabs store does with its revision, need that one and
  // not the one they passed.
  auto moved = workspace::set_aside(dir.path(), "store", 5,
                                    [](std::uint64_t n) { return "store." + std::to_string(n); });
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->name, "store.6");
  EXPECT_EQ(moved->number, 6u);
  EXPECT_EQ(read_file(dir.path() / "store.5"), "earlier");
  EXPECT_EQ(read_file(dir.path() / "store.6"), "new");
}

}  // namespace
}  // namespace qel::desktop
