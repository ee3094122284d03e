#pragma once
// The iTerm bridge: an outside script run under a Python interpreter, spoken to with one JSON
// request line in and one JSON reply line out. Replies are matched to requests by order alone.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "protocol/result.h"

namespace qel::desktop {

class ReplyQueue;

class Bridge {
 public:
  // Runs `<interpreter> -u <script>` with piped standard input and output and starts the
  // reader thread that queues the script's JSON lines (at most two waiting).
  static Result<Bridge> start(const std::filesystem::path& interpreter,
                              const std::filesystem::path& script);

  Bridge(Bridge&& other) noexcept;
  Bridge& operator=(Bridge&& other) noexcept;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  // Discarding the bridge kills the script and reaps it.
  ~Bridge();

  // Writes the request as one compact line and takes the next queued reply, waiting at most
  // `limit`. Any failure means the bridge is of no further use.
  Result<nlohmann::json> call(const nlohmann::ordered_json& request,
                              std::chrono::milliseconds limit = std::chrono::seconds(4));

 private:
  Bridge(pid_t child, int stdin_fd, std::shared_ptr<ReplyQueue> replies);
  void discard() noexcept;

  pid_t child_ = -1;
  int stdin_fd_ = -1;
  std::shared_ptr<ReplyQueue> replies_;
};

}  // namespace qel::desktop
