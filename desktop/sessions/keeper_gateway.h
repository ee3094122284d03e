#pragma once
// How the service reaches a session's keeper: the socket path of a session id, the looser id
// checks of other routes, a bare liveness check, the list of live keepers, and one request and
// one response over the keeper's socket. Every function blocks its thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/result.h"
#include "protocol/types.h"

namespace qel::desktop {

struct App;

// `<state_dir>/<id>.sock` for an id of exactly 32 ASCII hex digits (either case), otherwise
// the error "invalid session". Nothing on disk is touched.
Result<std::filesystem::path> session_path(const std::filesystem::path& state_dir,
                                           std::string_view id);

// 1 to 64 ASCII letters, digits or "-": ids of file routes, which may name remote sessions.
bool valid_session_id(std::string_view id);

// True when a connection to `<state_dir>/<id>.sock` is accepted (closed again at once).
// Ids longer than 64 bytes or holding anything but ASCII letters and digits are false.
bool keeper_alive(const std::filesystem::path& state_dir, std::string_view id);

inline constexpr char KEEPER_UNREACHED_FOR_WANT_OF_RESOURCES[] =
    "no descriptor or memory to reach the keeper";
bool unreached_for_want_of_resources(const Error& error);

struct LiveSession {
  std::string id;
  std::uint64_t pid = 0;
};

// Every keeper in the state directory that accepts a connection and whose
// `<session_binary> --state-dir <dir> status <id>` prints a JSON document with an unsigned
// "pid". Directory order; a state directory that does not exist holds none. Fails when the
// directory cannot be read, or a keeper cannot be reached for want of descriptors or memory:
// the list would leave out sessions that live.
Result<std::vector<LiveSession>> live_sessions(const std::filesystem::path& state_dir,
                                               const std::filesystem::path& session_binary);

// One validated request and its one response over the session's socket, with 3 s bounds on
// the connect, on the write and on the read. An `error` response is a success here. When the
// socket cannot be opened for want of descriptors or memory, the error is
// KEEPER_UNREACHED_FOR_WANT_OF_RESOURCES: the keeper may well be there.
Result<protocol::Response> rpc(const std::filesystem::path& state_dir, std::string_view id,
                               protocol::Operation operation);
Result<protocol::Response> rpc(const App& app, std::string_view id,
                               protocol::Operation operation);

// A connected, close-on-exec Unix stream socket to `path`, or -1 with errno set. The connect
// waits at most `connect_timeout` even when the listener's backlog is full (EAGAIN then).
int connect_unix(const std::filesystem::path& path, std::chrono::milliseconds connect_timeout);

}  // namespace qel::desktop
