// Files that `bn` keeps in the Brannic home, read by the real service only as regular files
// within a bound that fits what they hold: the settings in config.json and the record of a post
// attempt in ops/<operation id>.json. A link to a device that never ends, or a larger file,
// reads as no file, and the service's memory stays small.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "desktop/tests/support/memory_guard.h"
#include "desktop/tests/support/service_process.h"
#include "support/brannic_service.h"

namespace qel::desktop::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* NO_SEAT = "No owner Brannic seat configured on this device";
constexpr const char* RETRY = "Delivery unconfirmed; retry the same message";
const std::string OP = "op-12345678";

// A JSON object of exactly `size` bytes: `members` then a padding member.
std::string padded(const std::string& members, std::size_t size) {
  const std::string head = "{" + members + ",\"pad\":\"", tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class BrannicHomeFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(brannic_.service->wait_ready()) << brannic_.err(); }
  // The reply to `request`, with the service's memory watched meanwhile: a service that grows
  // past the guard's limit is killed and the test fails.
  Reply watched(const std::function<Reply()>& request) {
    Reply reply;
    GuardedWait wait = run_within_memory(brannic_.service->pid(), [&] { reply = request(); });
    EXPECT_TRUE(wait.done) << "the service read /dev/zero on and on: " << (wait.peak_bytes >> 20)
                           << " MiB";
    return reply;
  }
  BrannicService brannic_;
};

TEST_F(BrannicHomeFiles, SettingsThatAreNoSettingsFileMeanNoSeat) {
  const fs::path config = brannic_.bn.home() / "config.json";
  brannic_.bn.document(R"({"rooms":[]})");
  fs::remove(config);
  fs::create_symlink("/dev/zero", config);
  Reply reply = watched([&] { return brannic_.get("/api/brannic/rooms"); });
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, NO_SEAT);

  // A regular file is read up to 64 KiB.
  fs::remove(config);
  write_file(config, padded(R"("handle":"owner")", 65'537));
  EXPECT_EQ(brannic_.get("/api/brannic/rooms").body, NO_SEAT);
  EXPECT_TRUE(brannic_.bn.runs().empty());
  write_file(config, padded(R"("handle":"owner")", 65'536));
  EXPECT_EQ(brannic_.get("/api/brannic/rooms").status, 200);
}

TEST_F(BrannicHomeFiles, AnOperationRecordThatIsNoRecordLeavesThePostOpen) {
  const fs::path record = brannic_.bn.home() / "ops" / (OP + ".json");
  fs::create_directories(record.parent_path());
  fs::create_symlink("/dev/zero", record);
  brannic_.bn.mode("exit 1");  // the post fails and leaves the record as it is
  const std::string post = R"({"text":"hello","op_id":")" + OP + R"("})";
  Reply reply = watched([&] { return brannic_.post("/api/brannic/rooms/ops/say", post); });
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, RETRY);

  // A regular record is read up to the 2 MiB that `bn` may print at most.
  fs::remove(record);
  write_file(record, padded(R"("outcome":{"ok":false})", 2'097'153));
  EXPECT_EQ(brannic_.post("/api/brannic/rooms/ops/say", post).body, RETRY);
  write_file(record, padded(R"("outcome":{"ok":false})", 2'097'152));
  EXPECT_EQ(brannic_.post("/api/brannic/rooms/ops/say", post).body,
            R"({"error":"Brannic refused this message","not_sent":true,"ok":false})");
}

}  // namespace
}  // namespace qel::desktop::testing
