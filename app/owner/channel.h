#pragma once
// The owner channel: one long-lived owner helper, spoken to by newline-delimited JSON, one
// request at a time. A request line goes to the helper's standard input without ever blocking
// the main thread; replies, the start-up failure event, end of file and exit come back as
// events tagged with the launch generation, so a replaced helper's events are dropped. Every
// request ends exactly once: by its reply, the time-out (the helper is then terminated and never
// reused), end of file, exit, the start-up failure event or the output bound. Nothing retries.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/owner/configuration.h"
#include "app/owner/helper_process.h"

namespace qel::app::owner {

// Errors the controller makes itself carry this domain and code 1.
inline constexpr std::string_view ERROR_DOMAIN = "QEL Browser";
inline constexpr int ERROR_CODE = 1;

inline constexpr std::size_t REPLY_BOUND = 1'048'576;
// What one turn of the main loop takes from the helper: whole lines, at most this many and,
// after the first, no more once this many bytes were read; the rest waits for the next turn.
inline constexpr std::size_t LINES_PER_TURN = 64;
inline constexpr std::size_t BYTES_PER_TURN = 65'536;
// Lines that are not the awaited reply (events, other ids, noise), counted since the launch or
// the last awaited reply; past this many the helper is ended as one whose output is unbounded.
inline constexpr std::size_t STRAY_LINE_BOUND = 1'000;
inline constexpr std::size_t STARTUP_FAILURE_LIMIT = 512;
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT = std::chrono::seconds(150);

inline constexpr std::string_view TEXT_BUSY =
    "Another owner operation is in progress. Try again when it finishes.";
inline constexpr std::string_view TEXT_WAITING =
    "Waiting for the owner helper. If the system asks, authenticate with your fingerprint or "
    "password within two minutes.";
inline constexpr std::string_view TEXT_TIMEOUT =
    "Owner operation outcome unknown. Check status before trying again.";
inline constexpr std::string_view TEXT_BOUND = "Owner response exceeded its bound.";
inline constexpr std::string_view TEXT_FAILED = "Owner operation failed; no automatic retry.";
inline constexpr std::string_view TEXT_DISCONNECTED = "Owner helper disconnected.";
inline constexpr std::string_view TEXT_STOPPED =
    "Owner helper stopped. Permissions will expire when policy becomes stale.";
inline constexpr std::string_view TEXT_LOG_OPEN = "Cannot open private owner helper log.";
inline constexpr std::string_view TEXT_LOG_UNSAFE = "Unsafe owner helper log.";

// One result: success with the reply's `result` object, or the error's description.
struct OwnerReply {
  std::optional<nlohmann::json> result;
  std::string error;
  bool ok() const { return result.has_value(); }
  static OwnerReply success(nlohmann::json object) { return {std::move(object), {}}; }
  static OwnerReply failure(std::string message) { return {std::nullopt, std::move(message)}; }
};
using Completion = std::function<void(const OwnerReply&)>;

// The helper's log never holds more than this while the helper runs: it is cut to nothing
// before a write that would take it past the bound, and at launch when it holds more.
inline constexpr std::size_t LOG_BOUND = 1'048'576;

// Opens the helper's log for appending: created 0600, never through a symbolic link, refused
// unless it is our private regular file, cut to nothing once it holds more than LOG_BOUND bytes.
Result<int> open_helper_log(const std::filesystem::path& path);

// Cuts the log open at `fd` to nothing when it would hold more than LOG_BOUND bytes with
// `incoming` more. It is opened for appending, so what comes next starts the cut log.
Status cut_oversized_log(int fd, std::size_t incoming = 0);

class OwnerChannel {
 public:
  struct Setup {
    std::filesystem::path program;  // <executable folder>/qel-terminal-vesk-owner
    std::function<Result<OwnerConfiguration>()> configuration;
    std::function<void(const std::string&)> status;  // the status line
    std::chrono::milliseconds timeout = REQUEST_TIMEOUT;
  };

  OwnerChannel(Setup setup, HelperLauncher& launcher, Timers& timers);
  ~OwnerChannel();  // as `shutdown`
  OwnerChannel(const OwnerChannel&) = delete;
  OwnerChannel& operator=(const OwnerChannel&) = delete;

  // Sends one operation; `done` runs exactly once, before this returns when the request is
  // refused or its launch, encoding or first write fails.
  void request(const std::string& op, const nlohmann::json& args, Completion done);
  // Closes the helper's input and terminates it; calls no completion.
  void shutdown();
  // Ends the pending request with `message` (the status line shows it in every case).
  void fail_pending(const std::string& message);

  bool busy() const { return pending_.has_value(); }
  const std::optional<std::string>& owner_home() const { return owner_home_; }
  int helper_pid() const { return helper_ ? helper_->pid() : 0; }

 private:
  struct Pending {
    std::string id;
    Completion done;
  };

  Result<void> start();
  void on_output(std::uint64_t generation, std::string chunk);
  void on_exited(std::uint64_t generation);
  void on_writable(std::uint64_t generation);
  // Handles one turn's worth of the complete lines in `buffer_`; more wait for the next turn.
  void read_lines(std::uint64_t generation);
  // Whether the line was the awaited reply.
  bool handle_line(const std::string& line);
  // Reads no more of this helper, terminates it and fails the pending request.
  void end_unbounded();
  void terminate_helper();
  // Writes what it can of `unsent_`; false after a write error (the request is then failed).
  bool send_some();

  Setup setup_;
  HelperLauncher& launcher_;
  Timers& timers_;
  std::unique_ptr<HelperProcess> helper_;
  std::uint64_t generation_ = 0;
  bool terminated_ = false;  // a terminated helper is never reused
  bool reading_ = true;
  bool holding_ = false;       // lines wait in `buffer_` for the next turn
  bool exit_waiting_ = false;  // the helper exited while its last lines waited
  std::size_t stray_lines_ = 0;
  std::optional<std::string> owner_home_;
  std::string buffer_;
  std::string unsent_;
  std::optional<Pending> pending_;
  std::optional<std::string> startup_failure_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qel::app::owner
