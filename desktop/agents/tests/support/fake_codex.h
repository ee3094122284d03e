#pragma once
// A stand-in for the `codex` client, written from what the bridge delivery asks of it:
// "queue --thread <id> --message <text>" logs its arguments (one run a line, separated by
// "|") to <folder>/codex.log and prints "Queued message m-1 for thread <id>.". <folder>/codex.mode
// changes that:
//   fail            print the same, then exit 1
//   other <id>      name another thread
//   sleep <s>       answer after <s> seconds

#include <filesystem>
#include <string>
#include <vector>

namespace qel::desktop::bridge_delivery::testing {

class FakeCodex {
 public:
  explicit FakeCodex(const std::filesystem::path& folder);
  const std::filesystem::path& program() const { return program_; }
  void mode(const std::string& mode) const;
  std::vector<std::vector<std::string>> runs() const;

 private:
  std::filesystem::path program_, folder_;
};

}  // namespace qel::desktop::bridge_delivery::testing
