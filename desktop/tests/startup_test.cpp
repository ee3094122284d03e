// Start-up of the real service: the address line, every refusal with its text and status,
// and the end on SIGTERM with keepers and descriptors left as they must be.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "desktop/tests/support/process_ending.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::testing {
namespace {

// The output is looked at twice: once when the service is ready, to check the line itself, and
// again after it has exited, because until then more text could still follow.
TEST(Startup, PrintsOneAddressLineWithThePortAndCapability) {
  ServiceFiles files;
  ServiceProcess service(files.base_options());
  ASSERT_TRUE(service.wait_ready()) << service.err();
  // regex_match has to cover the whole output, so text before the line or a second line fails here
  // too. The capability is 64 lower-case hex digits and stands behind the `#`, in the part of an
  // address that a browser does not send to the server.
  EXPECT_TRUE(
      std::regex_match(service.out(), std::regex("http://127\\.0\\.0\\.1:[0-9]+/#[0-9a-f]{64}\n")))
      << service.out();
  // A Host naming another port is refused, so the port in the line is the one served.
  auto right = exchange(service.port(), request_text(service, "GET", "/api/resources"));
  EXPECT_EQ(right.status, 200);
  // The connection itself still goes to the served port; the Host header alone names the next one,
  // for example 40001 when 40000 is served.
  std::string other_port =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port() + 1) + "\r\n\r\n";
  EXPECT_EQ(exchange(service.port(), other_port).status, 403);
  // A plain start leaves an empty JSON list here; AttachOnlyLeavesRestoreAlone checks the start
  // that does not touch the file.
  EXPECT_EQ(read_file(files.state_dir / "restore.json"), "[]");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  // The first newline has to be the last character. Empty output would pass as well, since both
  // sides are then npos, so it is the pattern above that rules it out.
  EXPECT_EQ(service.out().find('\n'), service.out().size() - 1) << "nothing after the line";
}

TEST(Startup, ServesOnIpv6Loopback) {
  ServiceFiles files;
  auto options = files.base_options();
  // Port 0 lets the kernel choose a free port, so the check below compares the address up to the
  // port and no further.
  options.insert(options.end(), {"--listen", "[::1]:0"});
  ServiceProcess service(options);
  ASSERT_TRUE(service.wait_ready()) << service.err();
  EXPECT_TRUE(service.url().starts_with("http://[::1]:")) << service.url();
}

// One row of the refusal table. `prepare` is a function and not a ready list of arguments because
// the paths exist only once a ServiceFiles has been made; it may also spoil those files on disk
// before it returns the complete command line.
struct Refusal {
  std::string name;
  std::function<std::vector<std::string>(ServiceFiles&)> prepare;
  std::string expected_stderr;  // exact for status 1; a fragment for status 2
  // 1 when the command line could be read but what it asks for is refused, 2 when the command line
  // itself is wrong.
  int status;
};

// Puts `extra` behind the base options, so that a row differs from a working start just by what it
// adds or has changed on disk.
std::vector<std::string> with(ServiceFiles& files, std::vector<std::string> extra) {
  auto options = files.base_options();
  options.insert(options.end(), extra.begin(), extra.end());
  return options;
}

// A second service on a port that one already listens on is refused, as any bind error ends
// start-up, and takes none of the first one's connections.
TEST(Startup, RefusesAPortAnotherServiceListensOn) {
  ServiceFiles first_files;
  ServiceProcess first(with(first_files, {"--listen", "127.0.0.1:0"}));
  ASSERT_TRUE(first.wait_ready()) << first.err();

  ServiceFiles second_files;
  // The second service has files of its own, so the port is the one thing the two share.
  ServiceProcess second(
      with(second_files, {"--listen", "127.0.0.1:" + std::to_string(first.port())}));
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.err(), "Error: Address already in use\n");
  EXPECT_EQ(second.out(), "");
  // If two listeners shared the port, the kernel would deal connections out between them and a
  // single request could reach the first by luck; sixteen good answers in a row make that very
  // unlikely.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(exchange(first.port(), request_text(first, "GET", "/api/resources")).status, 200);
  }
}

// Writes `content` under a fixed name in the test's root folder and returns a command line that
// points to it. The default mode is the private one, so a caller that passes just content tests
// the content rule, and one that passes a mode tests the file rule.
std::vector<std::string> capability_file(ServiceFiles& files, const std::string& content,
                                         int mode = 0600) {
  auto file = files.root.path() / "capability";
  write_file(file, content, mode);
  return with(files, {"--capability-file", file.string()});
}

TEST(Startup, RefusesEachBadEnvironmentWithItsMessage) {
  // Shared by the rows whose address is well formed but not allowed. They end with status 1,
  // whereas `localhost`, which is no address at all, is a usage error with status 2.
  const std::string listen_text =
      "Error: --listen accepts only loopback or a private overlay (100.64.0.0/10) address\n";
  const std::vector<Refusal> cases = {
      {"no arguments", [](ServiceFiles&) { return std::vector<std::string>{}; }, "Usage", 2},
      {"no --assets",
       [](ServiceFiles& f) {
         // One of the two required options is given, so the message has to name the other; the
         // next row is the mirror image.
         return std::vector<std::string>{"--session-binary", f.session_binary.string()};
       },
       "--assets", 2},
      {"no --session-binary",
       [](ServiceFiles& f) {
         return std::vector<std::string>{"--assets", f.assets.string()};
       },
       "--session-binary", 2},
      {"host name in --listen",
       [](ServiceFiles& f) {
         return with(f, {"--listen", "localhost:0"});
       },
       "--listen", 2},
      {"unknown option", [](ServiceFiles& f) { return with(f, {"--verbose"}); }, "--verbose", 2},
      {"short option", [](ServiceFiles& f) { return with(f, {"-h"}); }, "-h", 2},
      {"no index.html",
       [](ServiceFiles& f) {
         std::filesystem::remove(f.assets / "index.html");
         return f.base_options();
       },
       "Error: Build desktop assets before starting\n", 1},
      {"index.html is a folder",
       [](ServiceFiles& f) {
         // The name must be free first, as create_directory does not replace a regular file. The
         // row shows that something called index.html is not enough: it has to be a file.
         std::filesystem::remove(f.assets / "index.html");
         std::filesystem::create_directory(f.assets / "index.html");
         return f.base_options();
       },
       "Error: Build desktop assets before starting\n", 1},
      {"list fails",
       [](ServiceFiles& f) {
         // Replaces the script that the loop below wrote, which succeeds, with one that fails.
         write_script(f.session_binary, "#!/bin/sh\nexit 1\n");
         return f.base_options();
       },
       "Error: Session runtime unavailable\n", 1},
      {"no session host",
       [](ServiceFiles& f) {
         // Here the expected text is the system's own message for a missing file, not one worded
         // by the service.
         std::filesystem::remove(f.session_binary);
         return f.base_options();
       },
       "Error: No such file or directory\n", 1},
      {"state directory 0750",
       [](ServiceFiles& f) {
         ::chmod(f.state_dir.c_str(), 0750);
         // Read and search for the group are enough for a refusal.
         return f.base_options();
       },
       "Error: Unsafe runtime directory\n", 1},
      {"state directory is a symlink",
       [](ServiceFiles& f) {
         // The link leads to the untouched state directory, so it is the link itself that is
         // refused and not what lies behind it.
         auto link = f.root.path() / "state-link";
         std::filesystem::create_directory_symlink(f.state_dir, link);
         // Written out in full instead of built by `with`, so that --state-dir names the link.
         return std::vector<std::string>{"--assets",         f.assets.string(),
                                         "--session-binary", f.session_binary.string(),
                                         "--state-dir",      link.string()};
       },
       "Error: Unsafe runtime directory\n", 1},
      {"state directory owned by another user",
       [](ServiceFiles& f) {
         // Giving a folder away takes privilege. As root the row tests the owner; otherwise it
         // falls back to a mode that is refused with the same text, so the expected message holds
         // in both cases.
         if (::chown(f.state_dir.c_str(), 65534, 65534) != 0) {
           ::chmod(f.state_dir.c_str(), 0750);  // not root: refused for its mode instead
         }
         return f.base_options();
       },
       "Error: Unsafe runtime directory\n", 1},
      {"listen on every address",
       [](ServiceFiles& f) {
         return with(f, {"--listen", "0.0.0.0:0"});
       },
       listen_text, 1},
      {"listen on a LAN address",
       [](ServiceFiles& f) {
         return with(f, {"--listen", "192.168.1.5:0"});
       },
       listen_text, 1},
      {"listen just past the overlay",
       [](ServiceFiles& f) {
         return with(f, {"--listen", "100.128.0.1:0"});
       },
       listen_text, 1},
      {"listen on a mapped IPv4 address",
       [](ServiceFiles& f) {
         // The address inside is loopback, yet the IPv6 form that wraps it is not accepted as
         // such.
         return with(f, {"--listen", "[::ffff:127.0.0.1]:0"});
       },
       listen_text, 1},
      {"empty name",
       [](ServiceFiles& f) {
         return with(f, {"--name", ""});
       },
       "Error: invalid --name or --kind\n", 1},
      {"41-character name",
       [](ServiceFiles& f) {
         // One more than the longest name allowed; AcceptsTheEdgesOfEachRule starts with 40.
         return with(f, {"--name", std::string(41, 'a')});
       },
       "Error: invalid --name or --kind\n", 1},
      {"control character in name",
       [](ServiceFiles& f) {
         return with(f, {"--name", "a\tb"});
       },
       "Error: invalid --name or --kind\n", 1},
      {"kind Laptop",
       [](ServiceFiles& f) {
         return with(f, {"--kind", "Laptop"});
       },
       "Error: invalid --name or --kind\n", 1},
      {"capability file 0640",
       [](ServiceFiles& f) { return capability_file(f, std::string(64, 'a'), 0640); },
       "Error: capability file must be a private file owned by this user\n", 1},
      {"capability file is a symlink",
       [](ServiceFiles& f) {
         // The target holds 64 valid digits, so the content gives no reason for the refusal.
         auto target = f.root.path() / "real-capability";
         write_file(target, std::string(64, 'a'));
         auto link = f.root.path() / "capability";
         std::filesystem::create_symlink(target, link);
         return with(f, {"--capability-file", link.string()});
       },
       "Error: capability file must be a private file owned by this user\n", 1},
      {"capability file missing",
       [](ServiceFiles& f) {
         return with(f, {"--capability-file", (f.root.path() / "none").string()});
       },
       "Error: No such file or directory\n", 1},
      {"63 digits", [](ServiceFiles& f) { return capability_file(f, std::string(63, 'a')); },
       "Error: capability file must hold 64 hex characters\n", 1},
      {"65 digits", [](ServiceFiles& f) { return capability_file(f, std::string(65, 'a')); },
       "Error: capability file must hold 64 hex characters\n", 1},
      {"a g", [](ServiceFiles& f) { return capability_file(f, std::string(63, 'a') + "g"); },
       "Error: capability file must hold 64 hex characters\n", 1},
  };
  for (const auto& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    // New files for each row, so that what one row removes or spoils cannot decide the result of
    // the next.
    ServiceFiles files;
    // The session host leaves a mark when it runs, so a usage error can show it did not.
    write_script(files.session_binary,
                 "#!/bin/sh\ntouch " + (files.root.path() / "list-ran").string() + "\nexit 0\n");
    // Has to run after the script is written: "list fails" and "no session host" replace or remove
    // that script, and the other order would put a working one back.
    auto options = refusal.prepare(files);
    ServiceProcess service(options);
    // Waiting for the exit comes first, so that the output compared below is complete.
    EXPECT_EQ(service.wait_exit(), refusal.status);
    EXPECT_EQ(service.out(), "") << "no address line";
    // A refusal is compared in full, which also shows that nothing else was printed. Usage errors
    // carry more text around the fragment, so there it is searched for.
    if (refusal.status == 1) {
      EXPECT_EQ(service.err(), refusal.expected_stderr);
    } else {
      EXPECT_NE(service.err().find(refusal.expected_stderr), std::string::npos) << service.err();
      // Checked for usage errors alone: a row such as "list fails" can be refused only after the
      // session host has run.
      EXPECT_FALSE(std::filesystem::exists(files.root.path() / "list-ran"));
    }
  }
}

// A wrong file of the owner's stops the start with the file's own message, then the file and
// what to do about it, which the application shows in its window.
TEST(Startup, AWrongOwnerFileIsNamedWithItsFix) {
  struct Case {
    const char* file;
    std::string content;
    mode_t mode;
    std::string message;
    std::string fix;  // with {} for the file's path
  };
  // The two remedies a row can expect: this one where the file's mode is wrong, the next where its
  // content is. Only this one holds the {} that is filled in with the path.
  const std::string chmod =
      "make it a file of yours that only you can read and write, not a link: chmod 600 {}";
  const std::string entry =
      "correct the entry it names (the README shows the file's form), or move the file away";
  // The rows with mode 0600 get past the check for a private file and are refused for one bad
  // value in an entry, the kind `tv` or the id `bad`.
  const std::vector<Case> cases = {
      {"devices.json", "{}", 0644, "devices.json must be a private file owned by this user", chmod},
      {"devices.json", R"({"schema":"qel.devices.v1","devices":[{"id":"a","name":"A","kind":"tv",)"
                       R"("url":"http://127.0.0.1:1","capability":")" + std::string(64, 'a') + R"("}]})",
       0600, "invalid device kind", entry},
      {"external-hosts.json", "[]", 0640, "external-hosts.json must be owner-private", chmod},
      {"external-hosts.json", R"([{"id":"bad","name":"B","url":"http://127.0.0.1:7431/","token":")" +
                                  std::string(64, 'a') + R"("}])",
       0600, "invalid external id", entry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ServiceFiles files;
    const std::string path = (files.state_dir / c.file).string();
    write_file(path, c.content, c.mode);
    ServiceProcess service(files.base_options());
    EXPECT_EQ(service.wait_exit(), 1);
    // A copy, since the row is const. For the first row the end "chmod 600 {}" becomes "chmod 600
    // " and the full path of devices.json; a text without {} stays as it is.
    std::string fix = c.fix;
    if (auto at = fix.find("{}"); at != std::string::npos) fix.replace(at, 2, path);
    EXPECT_EQ(service.err(), "Error: " + c.message + "\nFile: " + path + "\nTo fix: " + fix +
                                 "; then start again.\n");
    EXPECT_EQ(service.out(), "");
  }
}

// The accepting side of the rules above: values that lie right at a limit must still let the
// service start.
TEST(Startup, AcceptsTheEdgesOfEachRule) {
  const std::vector<std::pair<std::string, std::function<std::vector<std::string>(ServiceFiles&)>>>
      cases = {
          {"state directory 0500",
           [](ServiceFiles& f) {
             ::chmod(f.state_dir.c_str(), 0500);
             // The mode need not be exactly 0700: with no bits for group or others, a folder that
             // even its owner may not write to is accepted.
             return f.base_options();
           }},
          {"40 characters outside ASCII",
           [](ServiceFiles& f) {
             std::string name;
             // In UTF-8 this letter takes two bytes, so the name is 80 bytes long but 40
             // characters. It passes only if the limit counts characters.
             for (int i = 0; i < 40; ++i) name += "é";
             return with(f, {"--name", name, "--kind", "phone"});
           }},
          {"overlay address of another port",
           [](ServiceFiles& f) {
             return with(f, {"--listen", "127.0.0.2:0", "--kind", "server"});
           }},
      };
  for (const auto& [name, prepare] : cases) {
    SCOPED_TRACE(name);
    // Declared before the service and therefore destroyed after it, so the files outlive the
    // process that uses them.
    ServiceFiles files;
    ServiceProcess service(prepare(files));
    // EXPECT and not ASSERT, so that one failing row does not keep the others from running.
    EXPECT_TRUE(service.wait_ready()) << service.err();
  }
}

TEST(Startup, UsesAnUpperCaseCapabilityFromItsFileAsWritten) {
  ServiceFiles files;
  std::string capability(64, 'A');
  // One lower-case digit among upper-case ones: folding the capability to either case would change
  // it, and the comparison below would notice.
  capability[10] = 'f';
  // The newline at the end is not counted as part of the capability: the file has 65 bytes but 64
  // digits, unlike the "65 digits" row, which is refused.
  ServiceProcess service(capability_file(files, capability + "\n"));
  ASSERT_TRUE(service.wait_ready()) << service.err();
  EXPECT_EQ(service.capability(), capability);
  EXPECT_EQ(exchange(service.port(), request_text(service, "GET", "/api/resources")).status, 200);
  std::string folded = "GET /api/resources HTTP/1.1\r\nHost: " + service.host() +
                       "\r\nAuthorization: Bearer " + std::string(64, 'a') + "\r\n\r\n";
  EXPECT_EQ(exchange(service.port(), folded).status, 401);
}

TEST(Startup, AttachOnlyLeavesRestoreAlone) {
  ServiceFiles files;
  // Deliberately not the "[]" that a plain start leaves, so that a rewrite would show. It is not
  // JSON either, and the empty standard error below shows that the service does not complain about
  // it.
  write_file(files.state_dir / "restore.json", "earlier");
  ServiceProcess service(with(files, {"--attach-only"}));
  ASSERT_TRUE(service.wait_ready()) << service.err();
  EXPECT_EQ(read_file(files.state_dir / "restore.json"), "earlier");
  EXPECT_EQ(service.err(), "");
}

TEST(Startup, HelpGoesToStandardOutput) {
  // Help needs none of the required options, while the same command line without --help is a usage
  // error with status 2.
  ServiceProcess service({"--help"});
  EXPECT_EQ(service.wait_exit(), 0);
  EXPECT_NE(service.out().find("--capability-file <CAPABILITY_FILE>"), std::string::npos);
  EXPECT_NE(service.out().find("[default: 127.0.0.1:0]"), std::string::npos);
}

// The sockets a process holds, from /proc.
std::vector<std::string> open_sockets(pid_t pid) {
  std::vector<std::string> sockets;
  // With an error code, a folder that cannot be opened gives an empty list instead of an
  // exception. An empty result can thus also mean that the process is gone, which is why the test
  // below checks separately that it is alive.
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    // A descriptor closed since it was listed gives an empty target here and is passed over. Those
    // of sockets read like `socket:[12345]`.
    auto target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.starts_with("socket:")) sockets.push_back(target);
  }
  return sockets;
}

TEST(Startup, SigtermEndsTheServiceWhileItsChildrenLiveOnWithoutItsDescriptors) {
  ServiceFiles files;
  // A monitor that starts a detached long-lived process, as `new` starts a keeper, and tells
  // its pid.
  auto marker = files.root.path() / "detached.pid";
  // setsid gives the sleep a session of its own, and the redirections replace its standard
  // streams, so a socket found in it later must have been inherited under another number. `$!` is
  // the pid the test reads back. The monitor then reports ready and turns into a sleep itself, so
  // that it stays alive too.
  write_script(files.root.path() / "monitor",
               "#!/bin/sh\nsetsid sleep 300 </dev/null >/dev/null 2>&1 &\necho $! > " +
                   marker.string() + "\necho '{\"ready\":true}'\nexec sleep 300\n");
  ServiceProcess service(
      with(files, {"--resource-binary", (files.root.path() / "monitor").string()}));
  ASSERT_TRUE(service.wait_ready()) << service.err();
  // The service holds at least its listener; the detached process none of them.
  std::string pid_text;
  // The address line does not prove that the monitor has written its file yet, so the test looks
  // up to 200 times, 20 ms apart, about 4 seconds in all.
  for (int i = 0; i < 200 && pid_text.empty(); ++i) {
    pid_text = read_file(marker);
    if (pid_text.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(pid_text.empty());
  pid_t detached = std::stoi(pid_text);
  // Also shows that open_sockets can see sockets at all; without this, the empty result for the
  // detached process would prove little.
  EXPECT_FALSE(open_sockets(service.pid()).empty());
  EXPECT_TRUE(open_sockets(detached).empty());

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  // Signal 0 delivers nothing and just asks whether the process exists.
  EXPECT_EQ(::kill(detached, 0), 0) << "the detached process lives on";
  // Left alone, the sleep would run on after the test for the rest of its 300 seconds.
  end_sessions_from(detached);
}

TEST(Startup, CtrlCEndsTheServiceToo) {
  ServiceFiles files;
  ServiceProcess service(files.base_options());
  ASSERT_TRUE(service.wait_ready()) << service.err();
  // An exit status of 0 shows that the signal is handled, as SIGINT would otherwise kill the
  // process.
  service.signal(SIGINT);
  EXPECT_EQ(service.wait_exit(), 0);
  EXPECT_EQ(service.err(), "");
}

}  // namespace
}  // namespace qel::desktop::testing
