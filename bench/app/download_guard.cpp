// One 1 GiB download four ways, in one run: curl straight from a loopback server, curl through
// the browser's network guard, WebKitGTK's own download straight, and through the guard (the
// way the pane downloads). Prints the rates, the guard's share of curl's rate, and the memory growth:
// this process (which runs the guard) plus its WebKit processes, summed PSS, peak during the
// transfer minus before. Files land in /dev/shm and are deleted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/browser/network_guard.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t SIZE = 1ull << 30;

// A loopback server that answers every request with SIZE bytes.
int start_server(std::uint16_t& port) {
  // The address is zeroed, so the port stays 0 and the kernel picks a free one at bind.
  // getsockname then reads back which, and main builds its addresses from it.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) return -1;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  // Both the accept loop and the client threads are detached, so nothing joins them. The loop ends
  // when accept4 fails, and otherwise runs until the process exits. Callers use the returned
  // descriptor just to tell success from -1.
  std::thread([listener] {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::thread([client] {
        std::string head;
        char buffer[4096];
        // The request head can arrive in pieces, so it is gathered until its closing blank line
        // before the path is looked at.
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          head.append(buffer, static_cast<std::size_t>(got));
        }
        // "/small" is the warm-up: 1 MiB.
        const std::uint64_t size = head.find(" /small ") != std::string::npos ? 1 << 20 : SIZE;
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
                                  "attachment; filename=\"big.bin\"\r\nContent-Length: " +
                                  std::to_string(size) + "\r\nConnection: close\r\n\r\n";
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        // One block shared by the client threads. It is built once and never written again, so
        // they can send from it at the same time without a lock.
        static const std::vector<char> block(1 << 20, 'q');
        // send may take less than was offered, so the count follows what it reports, and the last
        // block is cut to what remains. A client that goes away ends the loop through put <= 0,
        // since MSG_NOSIGNAL turns the signal for a broken pipe into an error.
        for (std::uint64_t sent = 0; sent < size;) {
          const ssize_t put = ::send(client, block.data(), std::min<std::uint64_t>(block.size(), size - sent), MSG_NOSIGNAL);
          if (put <= 0) break;
          sent += static_cast<std::uint64_t>(put);
        }
        ::close(client);
      }).detach();
    }
  }).detach();
  return listener;
}

// Reads a /proc file whole; empty when the process is gone.
std::string proc_text(const std::filesystem::path& path) {
  try {
    // A process can end between the open and the read. The iterator reads the file buffer
    // directly, past the stream's own error handling, so a failed read may throw, hence the catch.
    std::ifstream source(path);
    return std::string((std::istreambuf_iterator<char>(source)), {});
  } catch (const std::exception&) {
    return {};
  }
}

// Finds the root and its descendants by scanning /proc once for each process already found. The
// list grows while it is walked, so it is indexed: an iterator would not survive push_back.
// Grandchildren are found when the loop reaches their parent.
std::vector<int> family(int root) {
  std::vector<int> found{root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string text = proc_text(entry.path() / "stat");
      // The command name stands in parentheses and may itself hold spaces or a parenthesis, so
      // fields are counted from the last one. For "412 (a) b) S 400" the text after it gives state
      // S and parent 400.
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      int parent = 0;
      rest >> state >> parent;
      if (parent == found[i]) found.push_back(std::stoi(name));
    }
  return found;
}

// Adds up the proportional set size, in which a page shared by several processes is divided among
// them, so summing a family does not count it several times. "Pss:" with its colon leaves out
// lines such as "Pss_Anon:", and "Pss:  5120 kB" adds 5120. A process that has gone adds nothing.
long pss_kib(const std::vector<int>& pids) {
  long total = 0;
  for (int pid : pids) {
    std::istringstream rollup(proc_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(rollup, line);)
      if (line.rfind("Pss:", 0) == 0) total += std::stol(line.substr(4));
  }
  return total;
}

// Samples the summed PSS of this process and its children while `running` holds.
struct PeakMemory {
  // The sampler thread uses the members above it, so it is declared last and started in the
  // constructor's body, when they are ready.
  std::atomic<bool> running{true};
  long before = 0, peak = 0;
  std::thread sampler;
  PeakMemory() : before(pss_kib(family(::getpid()))), peak(before) {
    sampler = std::thread([this] {
      while (running) {
        // A shell and curl started by std::system are descendants too, so their memory is part of
        // the samples taken while they run.
        peak = std::max(peak, pss_kib(family(::getpid())));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  // Must be called once for each object: it joins the sampler, and destroying a thread that is
  // still joinable ends the program. The join also makes the plain `peak` readable here. The
  // result is never negative, as `peak` starts at `before` and can just rise.
  long growth_kib() {
    running = false;
    sampler.join();
    return peak - before;
  }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns the seconds taken, or -1 when curl fails or the file has another size than SIZE. The
// arguments reach the shell unquoted, so they must hold nothing it would interpret. A file left by
// a failed run stays until main removes the folder.
double curl(const std::string& arguments, const std::string& file) {
  const auto start = Clock::now();
  const std::string command = "curl -sS --fail -o " + file + " " + arguments;
  if (std::system(command.c_str()) != 0) return -1;
  const double taken = seconds_since(start);
  if (std::filesystem::file_size(file) != SIZE) return -1;
  std::filesystem::remove(file);
  return taken;
}

// Lives on the stack of webkit_download, and the signal handlers hold a pointer to it. That works
// because the function stays in the main loop until "finished" has fired.
struct WebKitRun {
  GMainLoop* loop;
  std::string destination;
  std::uint64_t size;
  bool ok = false;
};

// Through the proxy when one is given, else straight to the address.
double webkit_download(const std::string& proxy, const std::string& uri, const std::string& folder,
                       std::uint64_t size = SIZE) {
  WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
  // An empty list of hosts to ignore, so no address goes around the proxy.
  const char* none[] = {nullptr};
  if (proxy.empty()) {
    webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  } else {
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), none);
    webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
  }
  WebKitRun run{g_main_loop_new(nullptr, FALSE), folder + "/webkit.bin", size};
  const auto start = Clock::now();
  // The handlers are connected after the start, yet miss nothing, because the signals are
  // delivered by the main loop, which does not run until they are in place.
  WebKitDownload* download = webkit_network_session_download_uri(session, uri.c_str());
  g_signal_connect(download, "decide-destination", G_CALLBACK(+[](WebKitDownload* download, const char*, WebKitRun* run) -> gboolean {
                     webkit_download_set_destination(download, run->destination.c_str());
                     return TRUE;
                   }), &run);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, WebKitRun*) {
                     std::fprintf(stderr, "webkit download failed: %s\n", error->message);
                   }), &run);
  // WebKit emits "finished" after "failed" as well, so this one handler ends the loop in both
  // cases. The length check is what tells a complete download from a broken one.
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, WebKitRun* run) {
                     run->ok = webkit_download_get_received_data_length(download) == run->size;
                     g_main_loop_quit(run->loop);
                   }), &run);
  g_main_loop_run(run.loop);
  const double taken = seconds_since(start);
  g_object_unref(download);
  g_object_unref(session);
  g_main_loop_unref(run.loop);
  std::filesystem::remove(run.destination);
  return run.ok ? taken : -1;
}

std::string load_average() {
  std::ifstream source("/proc/loadavg");
  std::string one, five, fifteen;
  source >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main() {
  std::uint16_t server_port = 0;
  if (start_server(server_port) < 0) return 1;
  qel::app::browser::NetworkGuardOptions options;
  // The guard gets one host name of its own and the loopback server as its upstream, so the
  // guarded rows fetch the same bytes as the straight ones.
  options.hosts.emplace();
  (*options.hosts)["fixture.example"] = {boost::asio::ip::make_address("93.184.216.34")};
  options.upstream = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_port);
  auto guard = qel::app::browser::NetworkGuard::start(std::move(options));
  if (!guard) {
    std::fprintf(stderr, "guard: %s\n", guard.message().c_str());
    return 1;
  }
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
  char pattern[] = "/dev/shm/qel-bench-download-XXXXXX";
  const std::string folder = ::mkdtemp(pattern);
  const std::string file = folder + "/curl.bin";

  std::printf("load average before: %s\n", load_average().c_str());
  const double direct = curl("http://127.0.0.1:" + std::to_string(server_port) + "/big", file);
  // Built right before the transfer, so that `before` holds what earlier steps already use and the
  // growth belongs to this row.
  PeakMemory guard_memory;
  const double guarded = curl("-x " + (*guard)->proxy_uri() + " http://fixture.example/big", file);
  const long guard_growth = guard_memory.growth_kib();
  // WebKit's network process starts with the first download: not part of any row.
  webkit_download("", "http://127.0.0.1:" + std::to_string(server_port) + "/small", folder, 1 << 20);
  PeakMemory plain_memory;
  const double plain = webkit_download("", "http://127.0.0.1:" + std::to_string(server_port) + "/big", folder);
  const long plain_growth = plain_memory.growth_kib();
  PeakMemory webkit_memory;
  const double webkit = webkit_download((*guard)->proxy_uri(), "http://fixture.example/big", folder);
  const long webkit_growth = webkit_memory.growth_kib();
  std::filesystem::remove_all(folder);

  // A failed run (-1) becomes a rate of 0. Half a second for 1 GiB gives 2048 MiB/s.
  const auto rate = [](double seconds) { return seconds > 0 ? SIZE / seconds / (1 << 20) : 0.0; };
  std::printf("%-36s %10s %12s %16s %10s\n", "1 GiB to /dev/shm", "MiB/s", "of curl", "growth MiB", "goal");
  std::printf("%-36s %10.0f %11s %16s %10s\n", "curl, straight", rate(direct), "100%", "-", "");
  std::printf("%-36s %10.0f %11.0f%% %16.1f %10s\n", "curl through the guard", rate(guarded),
              100 * rate(guarded) / rate(direct), guard_growth / 1024.0, "");
  std::printf("%-36s %10.0f %11.0f%% %16.1f %10s\n", "WebKitGTK download, straight", rate(plain),
              100 * rate(plain) / rate(direct), plain_growth / 1024.0, "");
  std::printf("%-36s %10.0f %11.0f%% %16.1f %10s\n", "WebKitGTK download through the guard", rate(webkit),
              100 * rate(webkit) / rate(direct), webkit_growth / 1024.0, ">=70%, <32");
  std::printf("load average after: %s\n", load_average().c_str());
  // The exit status tells whether the four transfers completed. The goals are printed beside the
  // figures, not enforced.
  return direct > 0 && guarded > 0 && plain > 0 && webkit > 0 ? 0 : 1;
}
