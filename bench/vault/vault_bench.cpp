// Vault put and list latency through POST /api/vault while the audit grows to 2,000 puts, with
// the floor beside it, measured in the same run: a plain write, fsync, rename and folder fsync
// of a file as large as vault.bin in the vault's own folder. Goals: put p99 at 2,000 records
// within 10 ms of the floor's p99; list p99 under 5 ms.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/tests/support/service_process.h"

using namespace qel::desktop::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's samples keep their order. The rank is p times the count, cut
// to a whole number and held to the last index: of 200 values, 0.5 picks index 100 and 0.99 index
// 198, the second largest. The vector must hold at least one value, since size() - 1 would wrap on
// an empty one.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// The first fsync comes before the rename so that floor.bin never names data that is not yet on
// disk; the folder's fsync then makes the new name itself durable. The temporary lies in the same
// folder because rename does not work across file systems.
void floor_write(const std::filesystem::path& folder, std::size_t size) {
  std::string bytes(size, 'x');
  auto temporary = folder / "floor.tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  (void)!::write(fd, bytes.data(), bytes.size());
  ::fsync(fd);
  ::close(fd);
  ::rename(temporary.c_str(), (folder / "floor.bin").c_str());
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dir);
  ::close(dir);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main() {
  PrivateDir home;
  ServiceFiles files;
  // Declared after `home`, so it is destroyed before the folder it works in.
  ServiceProcess service(
      files.base_options(),
      {"env", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
       "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "QEL_VAULT_KEY_STORE=file"});
  if (!service.wait_ready()) {
    std::fprintf(stderr, "service did not start\n%s", service.err().c_str());
    return 1;
  }
  const auto folder = home.path() / "data" / "qel-terminal" / "vault";
  Connection connection(service.port());
  // All requests share one connection, so no sample includes connecting. Each reply is read before
  // the next request goes out.
  auto post = [&](const nlohmann::json& body) {
    connection.send(request_text(service, "POST", "/api/vault",
                                 "Content-Type: application/json\r\n", body.dump()));
    return connection.read_reply(std::chrono::seconds(30));
  };
  std::printf("load average before: %s\n", load_average().c_str());
  std::printf("%8s %10s %10s %10s %10s %10s %10s %10s\n", "records", "file KiB", "put p50",
              "put p99", "floor p50", "floor p99", "list p50", "list p99");
  std::vector<double> puts, floors;
  const std::string value(32, 'v');
  // Names cycle through S0 to S99: from the 101st put on, every put names a secret already stored,
  // so what grows is the audit and not the set of names.
  for (int i = 1; i <= 2000; ++i) {
    auto start = Clock::now();
    auto reply =
        post({{"action", "put"}, {"name", "S" + std::to_string(i % 100)}, {"value", value}});
    puts.push_back(ms_since(start));
    if (reply.status != 200) {
      std::fprintf(stderr, "put failed: %d\n", reply.status);
      return 1;
    }
    // Taken after the put's sample and before the clock restarts, so the size lookup counts
    // towards neither figure.
    auto size = std::filesystem::file_size(folder / "vault.bin");
    start = Clock::now();
    floor_write(folder, size);
    floors.push_back(ms_since(start));
    // Reports at 500, 1,000, 1,500 and 2,000 puts, so the 200 samples taken from the end below are
    // there from the first report on.
    if (i % 500 == 0) {
      std::vector<double> lists;
      for (int k = 0; k < 200; ++k) {
        start = Clock::now();
        if (post({{"action", "list"}}).status != 200) return 1;
        lists.push_back(ms_since(start));
      }
      // The last 200 puts and floors: the latency at this size of the audit.
      std::vector<double> recent_puts(puts.end() - 200, puts.end());
      std::vector<double> recent_floors(floors.end() - 200, floors.end());
      std::printf("%8d %10.1f %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f\n", i + 1,
                  static_cast<double>(size) / 1024, percentile(recent_puts, 0.5),
                  percentile(recent_puts, 0.99), percentile(recent_floors, 0.5),
                  percentile(recent_floors, 0.99), percentile(lists, 0.5), percentile(lists, 0.99));
    }
  }
  std::printf("load average after: %s\n", load_average().c_str());
  std::printf("goals: put p99 - floor p99 <= 10 ms at 2,000 records; list p99 < 5 ms\n");
  return 0;
}
