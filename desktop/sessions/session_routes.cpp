#include "desktop/sessions/session_routes.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "desktop/app.h"
#include "desktop/http/body.h"
#include "desktop/http/descriptor_turns.h"
#include "desktop/http/service_stop.h"
#include "desktop/sessions/doorbell.h"
#include "desktop/sessions/frames_reply.h"
#include "desktop/sessions/keeper_gateway.h"
#include "desktop/sessions/keeper_statuses.h"
#include "desktop/sessions/labels.h"
#include "desktop/sessions/labels_routes.h"
#include "desktop/sessions/process_usage.h"
#include "desktop/sessions/session_command.h"
#include "desktop/sessions/view_state.h"
#include "desktop/text/file_drop_base64.h"
#include "desktop/text/utf8.h"
#include "protocol/codec.h"

namespace qel::desktop {
namespace {

using nlohmann::json;

constexpr std::uint32_t DEFAULT_FRAME_BUDGET = 512 * 1024;
constexpr std::uint32_t MIN_FRAME_BUDGET = 16 * 1024;
constexpr std::uint32_t MAX_FRAME_BUDGET = 2 * 1024 * 1024;
constexpr std::size_t MAX_FRAMES = 512;
constexpr std::uint32_t MAX_WAIT_MS = 25'000;
constexpr std::chrono::milliseconds POLL_INTERVAL{60};
constexpr int STOP_CHECKS = 30;
constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{100};

HttpResponse json_reply(const json& value) {
  return HttpResponse::json(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

HttpResponse response_reply(const protocol::Response& response) {
  return HttpResponse::json(protocol::encode(response));
}

// The user's login shell: SHELL when set and UTF-8, else the passwd entry's shell, else
// /bin/sh.
std::string login_shell() {
  if (const char* shell = std::getenv("SHELL"); shell && *shell && valid_utf8(shell)) return shell;
  if (passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_shell && *entry->pw_shell) {
    return entry->pw_shell;
  }
  return "/bin/sh";
}

// A process that has ended: kill(pid, 0) fails with ESRCH, or it is a zombie awaiting its
// reaper (orphans are reaped only every few seconds here).
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool no_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

HttpResponse stop_session(App& app, const std::string& id) {
  auto status = rpc(app, id, protocol::op::Status{});
  if (!status) return failed();
  std::optional<pid_t> pid;
  if (auto* answer = std::get_if<protocol::response::Status>(&*status);
      answer && answer->pid && *answer->pid <= 0x7fffffffu) {
    pid = static_cast<pid_t>(*answer->pid);
  }
  if (!rpc(app, id, protocol::op::Stop{})) return failed();
  for (int check = 0; check < STOP_CHECKS; ++check) {
    auto path = session_path(app.state_dir, id);
    if (!path) return failed();
    if (no_file(*path) && pid && process_gone(*pid)) {
      return json_reply({{"stopped", true}, {"session", id}});
    }
    std::this_thread::sleep_for(STOP_CHECK_INTERVAL);
  }
  return HttpResponse::text(409, "Stop requested but process exit not confirmed");
}

HttpResponse guarded(const std::function<HttpResponse()>& work) {
  try {
    return work();
  } catch (...) {
    return failed();
  }
}

}  // namespace

Result<protocol::Response> rpc(const App& app, std::string_view id, protocol::Operation operation) {
  return rpc(app.state_dir, id, std::move(operation));
}

Result<FramesReply> read_frames(const FrameSource& source, std::uint64_t after,
                                std::optional<std::uint32_t> max_bytes) {
  const std::uint64_t budget =
      std::clamp(max_bytes.value_or(DEFAULT_FRAME_BUDGET), MIN_FRAME_BUDGET, MAX_FRAME_BUDGET);
  FramesReply reply;
  std::uint64_t total = 0;
  std::uint64_t cursor = after;
  while (reply.frames.size() < MAX_FRAMES) {
    auto response = source(cursor);
    if (!response) return response.error();
    auto* frame = std::get_if<protocol::response::Frame>(&*response);
    if (!frame) {
      if (reply.frames.empty()) reply.instead = std::move(*response);
      break;
    }
    std::size_t n = frame->data.size();
    // A gap does not end the batch: a reader that fell more than the history behind picks up
    // from the oldest byte kept and catches up in this same reply, instead of receiving one
    // frame per request and falling behind again while the output runs on.
    bool last = n == 0 || frame->exited || frame->next <= cursor;
    std::uint64_t next = frame->next;
    reply.frames.push_back(std::move(*frame));
    total += n;
    if (last || total >= budget) break;
    cursor = next;
  }
  return reply;
}

Result<FramesReply> read_frames_waiting(
    const FrameSource& source, std::uint64_t after, std::optional<std::uint32_t> max_bytes,
    std::optional<std::uint32_t> wait_ms,
    const std::function<void(std::chrono::milliseconds)>& sleep) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (wait_ms && *wait_ms > 0) {
    deadline = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(std::min(*wait_ms, MAX_WAIT_MS));
  }
  for (;;) {
    auto reply = read_frames(source, after, max_bytes);
    if (!reply || !deadline || !reply->nothing_new() ||
        std::chrono::steady_clock::now() >= *deadline) {
      return reply;
    }
    sleep(POLL_INTERVAL);
  }
}

// The ids of the sockets in the state directory, in directory order, that name a session (32 hex
// digits, so also UTF-8), and the labels: read at once, under a turn for files.
struct Listing {
  std::vector<std::string> ids;
  json names;
};

Result<Listing> read_listing(const App& app) {
  DescriptorTurn turn(TurnFor::files);
  if (!turn) return fail("no turn");
  auto names = session_summary::labels(app.lasting_dir);
  if (!names) return names.error();
  Listing listing{{}, std::move(*names)};
  std::error_code error;
  std::filesystem::directory_iterator entries(app.state_dir, error);
  if (error == std::errc::no_such_file_or_directory) return listing;
  if (error) return fail(error.message());
  for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries);
       it.increment(error)) {
    if (error) return fail(error.message());
    const auto name = it->path().filename();
    if (name.extension() != ".sock") continue;
    std::string id = name.stem().string();
    if (session_path(app.state_dir, id)) listing.ids.push_back(std::move(id));
  }
  return listing;
}

// A list that the service could not read whole is answered as a failure, never as a shorter
// one: a state directory that does not exist holds no session, but one that cannot be read, or a
// keeper that cannot be reached for want of descriptors or memory, may hold live sessions. Its
// keepers are asked all at once, each ask shared with the lists in flight (see
// keeper_statuses.h), and no turn is held while their answers are awaited; a list that finds no
// place among the lists that wait takes a keeper's last answer where its ask is still in flight.
// The processes of the resource snapshot are indexed once for the whole list.
HttpResponse sessions(App& app, const HttpRequest&) {
  return guarded([&] {
    auto listing = read_listing(app);
    if (!listing) return failed();
    const json& names = listing->names;
    forget_keepers_but(app.state_dir, listing->ids);
    std::vector<StatusAsk> asks;
    asks.reserve(listing->ids.size());
    for (const auto& id : listing->ids) asks.push_back(ask_status(app.state_dir, id));
    const ListPlace place;
    struct Listed {
      std::size_t at;  // in listing->ids
      json entry;
      std::optional<std::uint64_t> pid;
    };
    std::vector<Listed> listed;
    for (std::size_t i = 0; i < asks.size(); ++i) {
      auto status = place ? asks[i].wait() : asks[i].answer_or_last();
      if (!status &&
          (unreached_for_want_of_resources(status.error()) || service_stop().stop_requested())) {
        return failed();
      }
      if (!status) continue;
      auto* answer = std::get_if<protocol::response::Status>(&*status);
      if (!answer) continue;
      std::optional<std::uint64_t> pid;
      if (answer->pid) pid = *answer->pid;
      listed.push_back({i, json::parse(protocol::encode(*status)), pid});
    }
    std::optional<session_summary::ProcessUsage> usage;
    {
      std::lock_guard lock(app.resources->mutex);
      usage.emplace(app.resources->value);
    }
    json entries = json::array();
    for (auto& [at, entry, pid] : listed) {
      entry["usage"] = usage->of(pid);
      if (auto label = names.find("local/" + listing->ids[at]); label != names.end()) {
        entry["name"] = *label;
      }
      entries.push_back(std::move(entry));
    }
    return json_reply({{"sessions", std::move(entries)}, {"can_create", !app.attach_only}});
  });
}

HttpResponse create(App& app, const HttpRequest&) {
  if (app.attach_only) return HttpResponse::text(403, "Shared view cannot create sessions");
  return guarded([&] {
    const char* home = std::getenv("HOME");
    std::filesystem::path directory = home ? home : "/";
    // `new` gives up by itself after 5 s; the bound here only guards against a wedged program.
    auto run =
        run_command(app.session_binary,
                    {"--state-dir", app.state_dir.string(), "new", "--", login_shell(), "-l"},
                    directory, CommandLimits{std::chrono::seconds(15), 65'536});
    if (!run || run->exit_status != 0) return failed();
    std::string_view id = session_summary::trim_white_space(run->out);
    if (!session_path(app.state_dir, id)) return failed();
    return json_reply({{"session", std::string(id)}});
  });
}

HttpResponse operation(App& app, const HttpRequest& request) {
  auto decoded = decoded_body(request, protocol::decode_operation);
  if (!decoded) return decoded.error();
  protocol::Operation& op = *decoded;
  if (app.attach_only && std::holds_alternative<protocol::op::Stop>(op)) {
    return HttpResponse::text(403, "Shared view cannot stop sessions");
  }
  if (std::holds_alternative<protocol::op::Subscribe>(op)) {
    return HttpResponse::text(400, "Subscribe streams; use the session's doorbell");
  }
  const std::string id = request.params.empty() ? std::string() : request.params[0];
  return guarded([&] {
    if (auto* read = std::get_if<protocol::op::ReadFrames>(&op)) {
      FrameSource source = [&](std::uint64_t after) {
        return rpc(app, id, protocol::op::ReadFrame{after});
      };
      auto reply = read_frames_waiting(source, read->after, read->max_bytes, read->wait_ms,
                                       [](auto pause) { std::this_thread::sleep_for(pause); });
      if (!reply) return failed();
      return HttpResponse::json(reply->body());
    }
    if (std::holds_alternative<protocol::op::Stop>(op)) return stop_session(app, id);
    auto response = rpc(app, id, std::move(op));
    if (!response) return failed();
    return response_reply(*response);
  });
}

void add_session_routes(std::vector<Route>& routes) {
  add_label_routes(routes);
  auto add = [&](const char* method, const char* pattern, Handler handler) {
    Route route;
    route.method = method;
    route.pattern = pattern;
    route.handler = std::move(handler);
    routes.push_back(std::move(route));
  };
  add("GET", "/api/sessions", sessions);
  add("POST", "/api/sessions", create);
  add("POST", "/api/sessions/{id}", operation);
  add_doorbell_route(routes);
  add_view_state_routes(routes);
}

}  // namespace qel::desktop
