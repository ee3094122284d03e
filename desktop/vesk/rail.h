#pragma once
// One exchange with the Vesk browser daemon (ordinary lane) or the gated broker (gated lane):
// a loopback HTTP/1.1 POST of the command with the daemon's bearer token, read until the daemon
// closes. A failure says what is known of the command's fate: undelivered (nothing was sent,
// retrying is safe) or uncertain (it may have run; never retried).
//
// The token is a secret: it is read at run time, bounded, and sent only in the Authorization
// header, and only to a daemon that runs as this service's own user.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "protocol/result.h"

namespace qel::desktop::vesk {

struct RailError {
  enum class Kind { undelivered, uncertain };
  Kind kind = Kind::uncertain;
  std::string message;  // the display text

  static RailError undelivered(std::string text) { return {Kind::undelivered, std::move(text)}; }
  static RailError uncertain() {
    return {Kind::uncertain, "Browser delivery outcome unknown; do not retry automatically"};
  }
};

using RailResult = Result<std::pair<std::uint16_t, nlohmann::json>, RailError>;

inline constexpr std::chrono::milliseconds READ_TIMEOUT{90'000};
inline constexpr std::size_t REPLY_LIMIT = 4'194'304;

// The gated broker's home: QEL_VESK_GATED_HOME as set, else "vesk-gated" in QEL_HOME.
std::filesystem::path gated_home();

// The whole exchange, each read waiting at most `read_timeout`.
RailResult rail_within(const nlohmann::json& command, bool gated,
                       std::chrono::milliseconds read_timeout);

// rail_within with the 90 s read time-out.
RailResult rail(const nlohmann::json& command, bool gated);

// The token in a file's content: surrounding white space removed, not empty, every byte
// visible ASCII, the whole file at most 256 bytes.
bool usable_token(std::string_view content);

}  // namespace qel::desktop::vesk
