/*
 * Starts the real service as a child process in a session of its own, reads its output through two
 * pipes, and talks raw HTTP/1.1 to it over loopback sockets. ServiceFiles supplies the options for
 * a start, and wait_ready() takes the address, port and capability from the first line of stdout,
 * so request_text() needs it to have succeeded. Output is collected only while wait_ready() or
 * wait_exit() runs, both through pump(). A Connection keeps what it received beyond one reply in
 * buffer_ for the next read.
 */
#include "desktop/tests/support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/tests/support/process_ending.h"

namespace qel::desktop::testing {

PrivateDir::PrivateDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array. When it fails,
  // path_ stays empty.
  char pattern[] = "/tmp/qel-desktop-test-XXXXXX";
  char* made = ::mkdtemp(pattern);
  if (made) path_ = made;
}

PrivateDir::~PrivateDir() {
  std::error_code ignored;
  // Make everything removable again (tests take permissions away).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory and chmod both follow links, so the symlink test keeps folders outside the tree
    // untouched. The mode is set before the iterator steps on, because the step is what opens this
    // folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& content, int mode) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement. The mode is
  // set by chmod afterwards, which the umask does not cut down.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void write_script(const std::filesystem::path& path, const std::string& content) {
  write_file(path, content, 0700);
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool has_sanitizer_report(const std::string& err) {
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    if (err.find(report) != std::string::npos) return true;
  }
  return false;
}

std::filesystem::path service_binary() {
  return std::filesystem::path(QEL_BIN_DIR) / "qel-terminal-desktop";
}

// root is declared before the paths, so its folder exists by the time they are built from it.
ServiceFiles::ServiceFiles()
    : assets(root.path() / "assets"),
      session_binary(root.path() / "session-host"),
      state_dir(root.path() / "state") {
  write_file(assets / "index.html", "<!doctype html><title>QEL</title>\n", 0644);
  write_script(session_binary, "#!/bin/sh\nexit 0\n");
  std::filesystem::create_directories(state_dir);
  ::chmod(state_dir.c_str(), 0700);
}

std::vector<std::string> ServiceFiles::base_options() const {
  return {"--assets",    assets.string(),   "--session-binary", session_binary.string(),
          "--state-dir", state_dir.string()};
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& options,
                               const std::vector<std::string>& launcher) {
  int out[2], err[2];
  // Close-on-exec keeps these four descriptors out of the program; the copies that dup2 makes as 1
  // and 2 lack the flag and are the ones it inherits.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  std::vector<std::string> words = launcher;
  words.push_back(service_binary().string());
  // The real monitor lies beside the service in the build's bin folder. A test that names no
  // monitor gets none, so that no snapshot arrives in the middle of what it checks; a test
  // that wants the real one names it.
  auto named = [&](const char* option) {
    return std::find(options.begin(), options.end(), option) != options.end();
  };
  if (named("--assets") && !named("--resource-binary")) {
    words.insert(words.end(), {"--resource-binary", "/nonexistent/qel-terminal-resources"});
  }
  words.insert(words.end(), options.begin(), options.end());
  // Taken before the fork, so that the child has a number to compare its parent with.
  const pid_t test = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A session of its own, which the test ends whole: a killed service leaves its children
    // (monitor, bridge, engines, commands in groups of their own) behind, and they must not
    // outlive the test. Away from the test's terminal, Ctrl-C no longer reaches it: it dies
    // with the test instead.
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If the test died
    // between the fork and that call, the child already has another parent and leaves here.
    if (::getppid() != test) ::_exit(126);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    std::vector<char*> argv;
    // The pointers lead into the strings of `words`, which must not change before execvp. With a
    // launcher, its first word is the program that execvp looks up.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Only the read ends remain here. Had the test kept its write ends, a read would never give 0,
  // and wait_exit() would not see the end of the output.
  out_fd_ = out[0];
  err_fd_ = err[0];
}

ServiceProcess::~ServiceProcess() {
  // Once exit_status_ is set, wait_exit() has reaped the child and its number may belong to
  // another process, so it is neither signalled nor waited for again.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Reaped above or by wait_exit, so no process of the session is starting any more.
  end_session(pid_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Waits up to `timeout` for either pipe, then takes at most 4096 bytes from each one that is
// ready. poll passes over an entry whose descriptor is -1, so a closed pipe can stay in the array.
void ServiceProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    // A hang-up without data is read too: that read gives 0, which closes the pipe and sets its
    // descriptor to -1, the value the waiting loops look for.
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    char chunk[4096];
    ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
    if (got > 0) (i == 0 ? out_ : err_).append(chunk, static_cast<std::size_t>(got));
    if (got == 0) {
      ::close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

bool ServiceProcess::wait_ready(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A closed stdout ends the wait early, since no line can come any more. pump() gathers stderr
  // meanwhile, so err() can tell why the start failed.
  while (out_.find('\n') == std::string::npos && out_fd_ >= 0 &&
         std::chrono::steady_clock::now() < deadline) {
    pump(50ms);
  }
  auto end = out_.find('\n');
  if (end == std::string::npos) return false;
  std::string line = out_.substr(0, end);
  auto hash = line.find("/#");
  if (hash == std::string::npos) return false;
  url_ = line.substr(0, hash);
  capability_ = line.substr(hash + 2);
  port_ = std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
  return port_ != 0;
}

int ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The pipes are emptied between the looks at the process: a service blocked on writing to a full
  // pipe would never exit. When the status is already known from an earlier call, the loop is
  // skipped.
  while (!exit_status_ && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      pump(20ms);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  // A process still running when the time is up keeps its pipes open: reading them to their
  // end would wait for it for ever, and the caller is told -1 instead.
  if (!exit_status_) return -1;
  while (out_fd_ >= 0 || err_fd_ >= 0) pump(100ms);
  return *exit_status_;
}

void ServiceProcess::signal(int number) { ::kill(pid_, number); }

Connection::Connection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // With -1, send() and fill() fail at once, so exchange() on a port that refuses the connection
    // returns status 0 without waiting for its time-out.
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would otherwise end
    // the whole test program. One call may take only part of the bytes, hence the loop.
    ssize_t wrote = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

bool Connection::shutdown_sending() { return ::shutdown(fd_, SHUT_WR) == 0; }

// Appends what one receive brings to buffer_. The deadline is a point in time, not a duration, so
// a reply that arrives in many pieces still has one limit in all. Time up, end of connection and
// error all give false.
bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (fd_ < 0 || left.count() <= 0) return false;
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

Reply Connection::read_reply(std::chrono::milliseconds timeout, bool head_request) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Reply reply;
  std::size_t end;
  // The head may arrive in pieces. If it stays incomplete, the status is 0 and the bytes received
  // so far remain in buffer_.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return reply;
  }
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  // In "HTTP/1.1 200 OK" the code stands at positions 9 to 11, so a shorter line leaves the status
  // 0.
  if (line.size() >= 12) reply.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace(name, value);
  }
  // A reply to HEAD may state a length without sending a body, and after a 101 the next bytes are
  // WebSocket frames that must stay in buffer_. Without a Content-Length the body is empty.
  std::size_t length =
      head_request || reply.status < 200 ? 0 : std::atoi(reply.header("content-length").c_str());
  while (buffer_.size() < length) {
    if (!fill(deadline)) break;
  }
  // If the time ran out first, this is the shorter part that did arrive.
  reply.body = buffer_.substr(0, length);
  buffer_.erase(0, std::min(length, buffer_.size()));
  return reply;
}

std::string Connection::read_bytes(std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.size() < count && fill(deadline)) {
  }
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, bytes.size());
  return bytes;
}

// Reads the socket directly and throws the data away, without looking at buffer_, so it belongs
// after the last read that matters. A reset counts as closed, too.
bool Connection::closed_by_peer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return true;
  }
  return false;
}

Reply exchange(int port, const std::string& raw_request, std::chrono::milliseconds timeout) {
  Connection connection(port);
  connection.send(raw_request);
  return connection.read_reply(timeout, raw_request.starts_with("HEAD "));
}

std::string request_text(const ServiceProcess& service, const std::string& method,
                         const std::string& target, const std::string& extra_headers,
                         const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + service.host() +
                     "\r\nAuthorization: Bearer " + service.capability() + "\r\n" + extra_headers;
  // A POST without a body still says "Content-Length: 0"; a GET without one says nothing. The line
  // is added straight after extra_headers, which must therefore end in "\r\n" when not empty.
  if (!body.empty() || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

}  // namespace qel::desktop::testing
