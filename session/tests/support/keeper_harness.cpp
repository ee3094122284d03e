/*
 * Starts a real keeper as a child of the test and gives the test ways to talk to it, watch it and
 * end it. The constructor builds the command line and environment, forks, and by default polls
 * with status requests until the keeper answers. Requests then go over its socket, found from the
 * state directory and the id, while its standard error collects in a log file beside it. Waiting,
 * the running check and the destructor share reaped_, which records that the pid has been
 * collected and must not be used again.
 */
#include "session/tests/support/keeper_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "protocol/codec.h"
#include "session/client.h"

extern char** environ;

namespace qel::session::testing {

TempDir::TempDir() {
  // mkdtemp writes the name into this array, so it cannot be a string literal. The path has 14
  // characters; with a slash, a 32-character id and ".sock" a socket path comes to 52, well within
  // the 108 bytes Linux allows.
  char pattern[] = "/tmp/qk-XXXXXX";
  char* made = ::mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  // The overload taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string random_id() {
  static std::mt19937_64 generator{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string id;
  // Each digit carries 4 bits, so an id has 128 and directories need no check for duplicates.
  for (int i = 0; i < 32; ++i) id += digits[generator() % 16];
  return id;
}

Keeper::Keeper(const std::string& state_dir, KeeperSpec spec, bool wait_ready)
    : state_dir_(state_dir), id_(random_id()) {
  std::vector<std::string> args = {QEL_BIN_DIR "/qel-terminal", "--state-dir", state_dir_, "keeper",
                                   id_};
  if (spec.cwd) {
    args.push_back("--cwd");
    args.push_back(*spec.cwd);
  }
  args.push_back("--");
  for (auto& word : spec.command) args.push_back(word);

  // Going through a map gives each name one entry, so a value from the spec replaces the inherited
  // one instead of standing beside it.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    // Only the first equals sign separates: "A=b=c" is the name A with the value "b=c".
    auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (auto& [name, value] : spec.environment) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> environment;
  for (auto& [name, value] : variables) environment.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (auto& word : args) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The log path, like argv and envp, is made before the fork so that the child need not allocate.
  // If another thread held the allocator's lock at the fork, the child could wait for it forever.
  std::string log_path = log_file();

  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The keeper dies with the test process, even when the test process crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(log, 2);
    ::close_range(3, ~0U, 0);
    // The limit comes after the opens and dup2 calls, so a very low value restricts the keeper and
    // not its setup here.
    if (spec.max_descriptors) {
      rlimit limit{*spec.max_descriptors, *spec.max_descriptors};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (!wait_ready) return;
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    // Failed calls are expected until the keeper listens on its socket, so they only lead to
    // another try.
    auto answer = session::call(state_dir_, id_, protocol::op::Status{});
    if (answer && std::holds_alternative<protocol::response::Status>(*answer)) return;
    // A keeper that has already ended will never answer, so the rest of the ten seconds is not
    // waited out.
    if (!running()) break;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "keeper did not start; log: " << log();
}

Keeper::~Keeper() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The log is read after the keeper has ended, when it can add nothing more. The state directory
  // must still exist here, since a missing log reads as empty text and passes the checks; a
  // TempDir therefore has to be declared before its Keeper.
  std::string text = log();
  for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"}) {
    EXPECT_EQ(text.find(report), std::string::npos) << "keeper log: " << text;
  }
}

std::string Keeper::log_file() const { return state_dir_ + "/" + id_ + ".log"; }

std::string Keeper::log() const {
  std::ifstream file(log_file());
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

protocol::Response Keeper::call(protocol::Operation operation) const {
  auto answer = session::call(state_dir_, id_, std::move(operation));
  if (!answer) {
    ADD_FAILURE() << "call failed: " << answer.message();
    // Returning an error response lets the test go on to its own checks instead of handling a
    // missing value.
    return protocol::response::Error{"call failed: " + answer.message()};
  }
  return std::move(answer).value();
}

std::string Keeper::read_until(const std::string& text, std::chrono::milliseconds timeout) const {
  std::string output;
  std::uint64_t cursor = 0;
  auto give_up = std::chrono::steady_clock::now() + timeout;
  while (output.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    auto answer = session::call(state_dir_, id_, protocol::op::Read{cursor});
    auto* chunk = answer ? std::get_if<protocol::response::Output>(&*answer) : nullptr;
    if (chunk == nullptr) break;
    output.append(chunk->data.begin(), chunk->data.end());
    cursor = chunk->next;
    // Only an empty chunk ends or slows the loop, so output written before the exit is read in
    // full first.
    if (chunk->data.empty()) {
      if (chunk->exited) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  return output;
}

Fd Keeper::connect() const {
  auto connection = connect_unix(socket(), 3s);
  if (!connection) {
    ADD_FAILURE() << "connect: " << connection.message();
    return Fd();
  }
  return std::move(connection).value();
}

std::optional<int> Keeper::wait_exit(std::chrono::milliseconds timeout) {
  auto give_up = std::chrono::steady_clock::now() + timeout;
  // The status is handed out once: it is not stored, so every call after the one that reaped the
  // keeper returns nullopt, even though the keeper has ended.
  while (!reaped_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The deadline is tested after waitpid, so a timeout of zero still makes one check, which
    // running() relies on.
    if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool Keeper::running() {
  if (reaped_) return false;
  // This reaps a keeper that has ended and drops its status. A test that wants the status must
  // call wait_exit before anything that calls running().
  return !wait_exit(0ms).has_value();
}

std::string error_text(const protocol::Response& response) {
  if (auto* error = std::get_if<protocol::response::Error>(&response)) return error->message;
  return "not an error: " + protocol::render(response);
}

KeeperSpec plain_bash() {
  KeeperSpec spec({"/bin/bash", "--norc", "--noprofile", "-i"});
  spec.environment["PS1"] = "prompt$ ";
  spec.environment["INPUTRC"] = "/dev/null";
  return spec;
}

std::vector<std::string> attach_command(const Keeper& keeper) {
  // The program's own name is left out because run_cli and PtyDriver put it in front themselves.
  return {"--state-dir", keeper.state_dir(), "attach", keeper.id()};
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  // Moving on by one character and not by the length of part counts overlaps: "aa" occurs twice in
  // "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

}  // namespace qel::session::testing
