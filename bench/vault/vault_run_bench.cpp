// Time of a vault run of a large program through POST /api/vault, from the request to the reply
// (the program read and hashed, the release recorded and saved, the session host run), for this
// build's service beside the services of older builds, measured in one run with the runs taking
// turns between them. A session host stand-in answers `new` with an id at once, so the figures
// are the service's own.
//   vault_run_bench [SIZE_MB] [RUNS] [LABEL=BIN_DIR ...]        (default 100, 21)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "desktop/tests/support/service_process.h"

using namespace qel::desktop::testing;
using Clock = std::chrono::steady_clock;

namespace {

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// A program of `megabytes`: the shell followed by bytes that nothing reads.
void write_program(const std::filesystem::path& path, int megabytes) {
  std::string bytes;
  {
    std::ifstream shell("/bin/sh", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(shell), {});
  }
  std::mt19937_64 random(42);
  while (bytes.size() < static_cast<std::size_t>(megabytes) * 1'000'000) {
    const auto word = random();
    bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
  }
  bytes.resize(static_cast<std::size_t>(megabytes) * 1'000'000);
  write_file(path, bytes, 0700);
}

// One service with a home of its own and a session host stand-in that answers `new` at once.
struct Measured {
  std::string label;
  PrivateDir home;
  ServiceFiles files;
  std::unique_ptr<ServiceProcess> service;
  std::vector<double> milliseconds;
  int failures = 0;

  // `binary` empty: this build's service.
  Measured(std::string name, const std::filesystem::path& binary) : label(std::move(name)) {
    write_script(files.session_binary,
                 "#!/bin/sh\n[ \"$3\" = new ] && echo 0123456789abcdef0123456789abcdef\nexit 0\n");
    std::vector<std::string> launcher = {
        "env", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
        "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "QEL_VAULT_KEY_STORE=file"};
    // Another build's service in place of this one's, which the harness names last.
    if (!binary.empty()) {
      launcher.insert(launcher.end(), {"sh", "-c", "shift; exec \"$0\" \"$@\"", binary.string()});
    }
    service = std::make_unique<ServiceProcess>(files.base_options(), launcher);
  }

  // The reply's status.
  int post(const nlohmann::json& body) {
    return exchange(service->port(),
                    request_text(*service, "POST", "/api/vault",
                                 "Content-Type: application/json\r\n", body.dump()),
                    std::chrono::seconds(60))
        .status;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 100;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 21;
  std::vector<std::unique_ptr<Measured>> services;
  services.push_back(std::make_unique<Measured>("this build", ""));
  for (int i = 3; i < argc; ++i) {
    const std::string word = argv[i];
    const auto equals = word.find('=');
    if (equals == std::string::npos) continue;
    services.push_back(std::make_unique<Measured>(
        word.substr(0, equals),
        std::filesystem::path(word.substr(equals + 1)) / "qel-terminal-desktop"));
  }
  for (auto& measured : services) {
    if (!measured->service->wait_ready() ||
        measured->post({{"action", "put"}, {"name", "A"}, {"value", "a"}}) != 200) {
      std::fprintf(stderr, "%s: the service did not start\n%s", measured->label.c_str(),
                   measured->service->err().c_str());
      return 1;
    }
  }
  PrivateDir programs;
  const auto program = programs.path() / "program";
  write_program(program, megabytes);
  const nlohmann::json run = {
      {"action", "run"}, {"command", program.string()}, {"args", {"x"}}, {"secrets", {"A"}}};

  std::printf("vault run of a %d MB program, %d runs each, taking turns; %ld cores\n", megabytes,
              runs, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("load average before: %s\n", load_average().c_str());
  // A first run each, unmeasured: the program's file is in the page cache for all alike.
  for (int round = -1; round < runs; ++round) {
    for (auto& measured : services) {
      const auto start = Clock::now();
      const int status = measured->post(run);
      const double elapsed =
          std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (round < 0) continue;
      if (status == 200) {
        measured->milliseconds.push_back(elapsed);
      } else {
        ++measured->failures;
      }
    }
  }
  std::printf("load average after: %s\n", load_average().c_str());
  std::printf("%-30s %10s %10s %10s %10s %9s\n", "service", "p10 ms", "median ms", "p90 ms",
              "vs this", "failures");
  const double first =
      services.front()->milliseconds.empty() ? 0 : percentile(services.front()->milliseconds, 0.5);
  for (auto& measured : services) {
    if (measured->milliseconds.empty()) {
      std::printf("%-30s %10s %10s %10s %10s %9d\n", measured->label.c_str(), "-", "-", "-", "-",
                  measured->failures);
      continue;
    }
    const double median = percentile(measured->milliseconds, 0.5);
    std::printf("%-30s %10.1f %10.1f %10.1f %10.2f %9d\n", measured->label.c_str(),
                percentile(measured->milliseconds, 0.1), median,
                percentile(measured->milliseconds, 0.9), first > 0 ? median / first : 0.0,
                measured->failures);
  }
  return 0;
}
