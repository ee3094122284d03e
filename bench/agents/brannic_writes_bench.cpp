// Figures of the Brannic writes through the real service, with a `bn` and a `codex` that answer
// at once:
//  1. a reply with its delivery to one live bridge record (6 child runs: the answered message,
//     the post, its read-back, the answered message again, `ps`, `codex`; the service reads
//     the process's open files from /proc itself);
//  2. a message-state scan of 10 pages of 200 items (10 runs of `bn`);
// each beside the same command sequence run from a shell script (hyperfine, no shell around
// the script) in the same run, and the overhead per child run;
//  3. GET /api/sessions timed while 10 clients keep posting replies.
// Run: bench/agents/run brannic_writes
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench/agents/figures.h"
#include "desktop/agents/tests/support/brannic_service.h"

using namespace qel::desktop::testing;
using nlohmann::json;
using qel::bench::Clock;
using qel::bench::load_average;
using qel::bench::millis;
using qel::bench::percentiles;
using qel::bench::Times;
namespace fs = std::filesystem;

namespace {

// Three places must agree on this id: the session file's first line, the `bridge_thread` of MSG-1
// and the `codex` call in reply.sh.
const std::string THREAD = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string SESSION = "0123456789abcdef0123456789abcdef";
// The id, text and reply target are spelled out again in reply.sh and in the documents for MSG-1
// and MSG-9, so a change here has to be made there too. Every post sends the same `op_id`.
const std::string SAY_BODY = R"({"text":"yes","op_id":"op-12345678","reply":"MSG-1"})";

void row(const char* what, const Times& t) {
  std::printf("%-44s n %4zu  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what, t.count, t.p50,
              t.p99, t.max);
}

// Gives an empty string when the command cannot be started; the command's exit status is not
// looked at. Trailing whitespace goes, as `ps` ends its line with a newline that must not end up
// in the bridge record.
std::string trimmed_output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// `runs` runs of `script` by hyperfine without a shell around it: each run's time.
std::vector<double> script_runs(const fs::path& script, const fs::path& work, int runs) {
  // Each call writes the same file, so the times have to be read back before the next call starts.
  const fs::path exported = work / "hyperfine.json";
  const std::string command = "hyperfine -N --style none --warmup 5 --runs " +
                              std::to_string(runs) + " --export-json '" + exported.string() +
                              "' '" + script.string() + "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "hyperfine failed on %s\n", script.c_str());
    std::exit(1);
  }
  std::ifstream in(exported);
  json result = json::parse(in);
  std::vector<double> ms;
  for (const json& seconds : result["results"][0]["times"]) {
    // hyperfine exports seconds: 0.0042 becomes 4.2 ms. Its warm-up runs are not among these
    // times.
    ms.push_back(seconds.get<double>() * 1e3);
  }
  return ms;
}

// The time covers all that `request` does, its own checks and JSON parsing included. A request
// that fails ends the program from within, so the times returned are those of good answers.
std::vector<double> timed(int count, const std::function<void()>& request) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    request();
    ms.push_back(millis(Clock::now() - start));
  }
  return ms;
}

// Subtracts percentile from percentile, not run from run, then shares the difference among the
// children: a service p50 of 40 ms against 28 ms for the script, with 6 children, prints 2.00 ms.
// `children` must match the number of commands in the script and must not be zero.
void compare(const char* what, const Times& service, const Times& shell, int children) {
  row((std::string(what) + " (service)").c_str(), service);
  row((std::string(what) + " (shell script)").c_str(), shell);
  std::printf("  overhead per child run: p50 %.2f ms, p99 %.2f ms (goal <= 25); load average %s\n",
              (service.p50 - shell.p50) / children, (service.p99 - shell.p99) / children,
              load_average().c_str());
}

}  // namespace

int main() {
  BrannicService brannic;
  // The service is up before the session files, the bridge record and the `bn` documents exist.
  // They are written below, and all have to be in place before the first reply is posted.
  if (!brannic.service->wait_ready()) {
    std::fprintf(stderr, "service did not start\n");
    return 1;
  }
  const fs::path work = brannic.files.root.path();
  const fs::path state = brannic.files.state_dir;
  const auto& bn = brannic.bn;

  // One live Codex session: a process holding its session file open, and its bridge record.
  const fs::path session_file = work / "rollout.jsonl";
  // The temporary stream closes at the end of this statement, so the line is in the file before
  // the child opens it.
  std::ofstream(session_file) << json({{"type", "session_meta"}, {"payload", {{"id", THREAD}}}})
                                     .dump()
                              << "\n";
  const pid_t holder = ::fork();
  if (holder == 0) {
    // Opened without O_CLOEXEC, so the descriptor survives the exec and `sleep` keeps the file
    // open. The child leaves through `_exit`, which runs none of the parent's exit handlers and
    // flushes none of its copied buffers.
    if (::open(session_file.c_str(), O_RDONLY) < 0) ::_exit(1);
    ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  ::usleep(300'000);
  const std::string pid = std::to_string(holder);
  // Read after the pause, since until the child has run its exec `comm` would still give this
  // program's name instead of `sleep`.
  const std::string stamp = trimmed_output("ps -o lstart=,comm= -p " + pid);
  write_file(state / "agents.json",
             json({{"schema", "qel.agents.v1"},
                   {"sessions", {{SESSION, {{"kind", "claude-jsonl"}, {"path", "/p.jsonl"}}}}}})
                 .dump());
  // The file name and the `session` field carry the same id as the entry in agents.json, and
  // `projection` repeats that entry's path. `pid`, `process_stamp` and `source` all describe the
  // one child started above.
  write_file(state / "codex-bridge" / (SESSION + ".json"),
             json({{"schema", "qel.codex-bridge.v1"},
                   {"status", "following"},
                   {"seat", "agent-1"},
                   {"source", session_file.string()},
                   {"session", SESSION},
                   {"projection", "/p.jsonl"},
                   {"pid", holder},
                   {"process_stamp", stamp}})
                 .dump());
  ::chmod((state / "codex-bridge").c_str(), 0700);
  bn.document_for("get-MSG-1", json({{"id", "MSG-1"},
                                     {"channel", "ops"},
                                     {"author", "agent-1"},
                                     {"cargo", {{"bridge_thread", THREAD}}}})
                                   .dump());
  // Whatever is posted, the answer is MSG-9; the read-back document below therefore repeats the
  // text and the reply tag of SAY_BODY.
  bn.document_for("doc-say", R"({"ok":true,"signed":true,"id":"MSG-9"})");
  bn.document_for("get-MSG-9", R"({"id":"MSG-9","channel":"ops","author":"owner","content":"yes",)"
                               R"("tags":["reply:MSG-1"]})");
  const fs::path record = state / "codex-bridge" / "deliveries" / "MSG-9.json";

  // 10 pages of 200 revisions each, every page pointing at the next.
  const std::string marker = "[Message state:OBS-ops-7]";
  // Counts down through all the pages: the first holds 100000 to 99801 and gives 99801 as
  // `next_before`, the second is stored as page-99801 and starts at 99800. The cursor is thus the
  // lowest number already seen, and the tenth page ends at 98001.
  std::int64_t seq = 100'000;
  std::string page_key = "first";
  std::vector<std::string> cursors;
  for (int page = 0; page < 10; ++page) {
    json items = json::array();
    for (int i = 0; i < 200; ++i, --seq) {
      items.push_back({{"id", "M-" + std::to_string(seq)},
                       {"seq", seq},
                       {"channel", "ops"},
                       {"content", marker + " revision " + std::to_string(seq)},
                       {"author", "agent-1"}});
    }
    bn.document_for("page-" + page_key, json({{"items", items}, {"next_before", seq + 1}}).dump());
    page_key = std::to_string(seq + 1);
    cursors.push_back(page_key);
  }

  // The same command sequences from a shell.
  const std::string bn_call =
      "'" + bn.program().string() + "' --home '" + bn.home().string() + "' ";
  // The six commands stand in the order of the service's child runs, so that the difference
  // between the two is the service's own cost.
  write_script(work / "reply.sh",
               "#!/bin/sh\n" + bn_call + "get MSG-1 --json >/dev/null\n" + bn_call +
                   "say --json --op-id op-12345678 --reply MSG-1 -- ops yes >/dev/null\n" +
                   bn_call + "get MSG-9 --json >/dev/null\n" + bn_call +
                   "get MSG-1 --json >/dev/null\nps -o lstart=,comm= -p " + pid + " >/dev/null\n'" +
                   brannic.codex.program().string() + "' queue --thread " + THREAD +
                   " --message 'Bridge delivery' >/dev/null\n");
  std::string history = "#!/bin/sh\n";
  const std::string page = "read ops --json --state all --limit 200 --starts '" + marker + "'";
  history += bn_call + page + " >/dev/null\n";
  // Nine cursors after the first page without one make ten runs, the divisor given to `compare`
  // for the scan. The tenth cursor stays unused.
  for (int i = 0; i < 9; ++i) history += bn_call + page + " --before " + cursors[i] + " >/dev/null\n";
  write_script(work / "history.sh", history);

  std::printf("== Brannic writes, bn and codex answering at once; load average %s\n",
              load_average().c_str());
  auto say_with_delivery = [&] {
    // Every reply gets the id MSG-9 and so the same record path. Removing the record lets each
    // round start without the one before it; a file that is not there is no error.
    fs::remove(record);
    Reply reply = brannic.post("/api/brannic/rooms/ops/say", SAY_BODY);
    // A 200 alone is not enough: a reply whose delivery was not queued would be timed without the
    // full set of child runs.
    if (reply.status != 200 || json::parse(reply.body)["agent_delivery"]["state"] != "queued") {
      std::fprintf(stderr, "say: %d %s\n", reply.status, reply.body.c_str());
      std::exit(1);
    }
  };
  // Warm-up rounds, their times dropped.
  timed(5, say_with_delivery);
  // Kept in a variable so that the service's rounds are over before hyperfine starts and the two
  // never compete for the machine.
  const Times say = percentiles(timed(100, say_with_delivery));
  compare("reply with delivery, 6 child runs", say,
          percentiles(script_runs(work / "reply.sh", work, 100)), 6);

  auto scan = [&] {
    Reply reply = brannic.get("/api/brannic/rooms/ops/message-states/OBS-ops-7");
    // 10 pages of 200 items: a scan that stopped early would give fewer and look too fast.
    if (reply.status != 200 || json::parse(reply.body)["items"].size() != 2000) {
      std::fprintf(stderr, "history: %d %s\n", reply.status, reply.body.substr(0, 200).c_str());
      std::exit(1);
    }
  };
  timed(3, scan);
  const Times scans = percentiles(timed(50, scan));
  compare("history scan, 10 pages of 200", scans,
          percentiles(script_runs(work / "history.sh", work, 50)), 10);

  std::printf("\n== GET /api/sessions while 10 clients keep replying; load average %s\n",
              load_average().c_str());
  // Without a flag it makes `count` requests. With one, the flag decides alone: a count of 0 still
  // keeps the loop going until the flag is set, and a larger count is cut short by it.
  auto sessions = [&](int count, const std::atomic<bool>* until_stopped) {
    Connection connection(brannic.service->port());
    std::vector<double> ms;
    for (int i = 0; i < count || (until_stopped && !*until_stopped); ++i) {
      if (until_stopped && *until_stopped) break;
      const auto start = Clock::now();
      connection.send(request_text(*brannic.service, "GET", "/api/sessions"));
      if (connection.read_reply(std::chrono::seconds(10)).status != 200) std::exit(1);
      ms.push_back(millis(Clock::now() - start));
    }
    return ms;
  };
  row("GET /api/sessions alone", percentiles(sessions(300, nullptr)));
  std::atomic<bool> stop{false};
  std::atomic<int> says{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 10; ++i) {
    writers.emplace_back([&] {
      while (!stop) {
        // Only the status counts here. Unlike `say_with_delivery`, the clients neither remove the
        // shared record nor look at the delivery state.
        if (brannic.post("/api/brannic/rooms/ops/say", SAY_BODY).status != 200) std::exit(1);
        ++says;
      }
    });
  }
  std::vector<double> loaded;
  // `loaded` belongs to this thread until the join below; only then may it be read.
  std::thread timer([&] { loaded = sessions(0, &stop); });
  std::this_thread::sleep_for(std::chrono::seconds(4));
  stop = true;
  timer.join();
  // Each client finishes the post it has under way before it sees `stop`, so `says` is final only
  // after these joins.
  for (auto& writer : writers) writer.join();
  row("GET /api/sessions with 10 clients replying", percentiles(loaded));
  std::printf("  %d replies posted in 4 s; goal p99 < 50 ms; load average %s\n", says.load(),
              load_average().c_str());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  return 0;
}
