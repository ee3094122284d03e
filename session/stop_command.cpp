#include "session/stop_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "session/client.h"
#include "session/commands.h"
#include "session/session_processes.h"
#include "session/state_dir.h"

namespace qel::session {
namespace {

// The first looks come soon after the stop, when a plain shell has already gone, and then
// further apart: 1, 2, 4 … ms, at most 100 ms.
constexpr std::chrono::milliseconds kFirstCheckInterval{1};
constexpr std::chrono::milliseconds kCheckInterval{100};

bool no_file(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

std::string still_running(const std::vector<SessionProcess>& processes) {
  std::string text = "still running:";
  for (std::size_t i = 0; i < processes.size(); ++i) {
    text += (i == 0 ? " " : ", ") + std::to_string(processes[i].pid) + " " + processes[i].name;
  }
  return text;
}

}  // namespace

Status stop_session(const std::string& state_dir, const std::string& id, std::FILE* out) {
  auto path = socket_path(state_dir, id);
  if (!path) return path.error();
  // The program's number names its session: the keeper starts it as the leader of its own.
  auto status = call(state_dir, id, protocol::op::Status{});
  if (!status) return status.error();
  auto* session = std::get_if<protocol::response::Status>(&*status);
  if (session == nullptr) return print_response(*status, out);
  auto answer = call(state_dir, id, protocol::op::Stop{});
  if (!answer) return answer.error();
  if (!std::holds_alternative<protocol::response::Ack>(*answer)) {
    return print_response(*answer, out);
  }

  auto give_up = std::chrono::steady_clock::now() + kStopGrace;
  std::vector<SessionProcess> running;
  auto interval = kFirstCheckInterval;
  for (;;) {
    bool keeper_gone = no_file(*path);
    running = session_processes(session->pid ? static_cast<pid_t>(*session->pid) : 0);
    if (keeper_gone && session->pid && running.empty()) return print_response(*answer, out);
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(interval);
    interval = std::min(interval * 2, kCheckInterval);
  }
  if (running.empty()) return fail(std::string(kStopNotConfirmed));
  return fail(std::string(kStopNotConfirmed) + ": " + still_running(running));
}

}  // namespace qel::session
