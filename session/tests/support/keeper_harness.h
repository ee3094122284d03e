#pragma once
// Real keepers for tests: the built qel-terminal started as `keeper` in a temporary state
// directory, killed (with everything it started) when the test ends, however it ends.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/types.h"
#include "session/unix_socket.h"

namespace qel::session::testing {

using namespace std::chrono_literals;

// A private directory under /tmp (short, for socket paths), removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string random_id();

struct KeeperSpec {
  explicit KeeperSpec(std::vector<std::string> words) : command(std::move(words)) {}
  std::vector<std::string> command;
  std::optional<std::string> cwd;
  // Variables set (a value) or removed (nullopt) in the keeper's environment.
  std::map<std::string, std::optional<std::string>> environment;
  // Limits the keeper's descriptors (RLIMIT_NOFILE) when set.
  std::optional<unsigned> max_descriptors;
};

class Keeper {
 public:
  // Starts the keeper; with `wait_ready` also waits until it answers `status`.
  Keeper(const std::string& state_dir, KeeperSpec spec, bool wait_ready = true);
  // Kills the keeper if it still runs, and fails the test when its log shows a sanitizer report.
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  const std::string& id() const { return id_; }
  const std::string& state_dir() const { return state_dir_; }
  std::string socket() const { return state_dir_ + "/" + id_ + ".sock"; }
  std::string log() const;
  std::string log_file() const;
  pid_t pid() const { return pid_; }

  // One request through the client call; a failed call fails the test and returns an error
  // response carrying the failure.
  protocol::Response call(protocol::Operation operation) const;
  // Output read by cursor until it holds `text`, or the time runs out; everything read so far.
  std::string read_until(const std::string& text, std::chrono::milliseconds timeout = 60s) const;
  // A raw connection to the keeper's socket.
  Fd connect() const;

  // The keeper's exit status once it has ended within the time, else nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

 private:
  std::string state_dir_;
  std::string id_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The response as that kind, or nothing after a test failure that shows what came instead.
template <class Kind>
std::optional<Kind> as(const protocol::Response& response) {
  const Kind* kind = std::get_if<Kind>(&response);
  if (kind == nullptr) {
    ADD_FAILURE() << "unexpected response: " << protocol::render(response);
    return std::nullopt;
  }
  return *kind;
}

// The message of an error response, or a note of what came instead.
std::string error_text(const protocol::Response& response);

// An interactive bash without start-up files or key bindings of its own, prompting "prompt$ ".
KeeperSpec plain_bash();

// `--state-dir <dir> attach <id>`, the words of an attach to the keeper's session.
std::vector<std::string> attach_command(const Keeper& keeper);

// How many times `part` occurs in `text`, overlaps included.
std::size_t occurrences(const std::string& text, const std::string& part);

}  // namespace qel::session::testing
