// Speech through the real service with a stand-in engine that records its arguments, writes
// the transcript it is given to `<-of>.txt`, and exits with a chosen status after a chosen
// delay; an empty file is the model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/speech/speech.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::speech {
namespace {

using namespace std::chrono_literals;
using desktop::testing::Connection;
using desktop::testing::PrivateDir;
using desktop::testing::read_file;
using desktop::testing::Reply;
using desktop::testing::ServiceFiles;
using desktop::testing::ServiceProcess;
using desktop::testing::write_file;
using desktop::testing::write_script;
using nlohmann::json;

std::string wav(std::size_t data_bytes, char sample = 1) {
  std::string bytes(44, '\0');
  auto put = [&](std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  bytes.replace(0, 4, "RIFF");
  put(4, static_cast<std::uint32_t>(36 + data_bytes), 4);
  bytes.replace(8, 8, "WAVEfmt ");
  put(16, 16, 4);
  put(20, 1, 2);
  put(22, 1, 2);
  put(24, 16'000, 4);
  put(28, 32'000, 4);
  put(32, 2, 2);
  put(34, 16, 2);
  bytes.replace(36, 4, "data");
  put(40, static_cast<std::uint32_t>(data_bytes), 4);
  return bytes + std::string(data_bytes, sample);
}

struct Speech {
  PrivateDir dir;
  std::filesystem::path engine = dir.path() / "whisper-cli", model = dir.path() / "model.bin",
                        vad = dir.path() / "vad.bin", tmp = dir.path() / "tmp",
                        log = dir.path() / "argv", pid = dir.path() / "pid";
  ServiceFiles files;
  std::unique_ptr<ServiceProcess> service;

  // `prepare` fills the temporary folder before the service starts.
  explicit Speech(bool install = true,
                  const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    std::filesystem::create_directories(tmp);
    if (prepare) prepare(tmp);
    const auto d = dir.path().string();
    write_script(engine,
                 "#!/bin/sh\n"
                 "echo $$ > '" +
                     d +
                     "/pid'\n"
                     // A helper of its own, as a real engine may start, when asked for.
                     "[ -f '" +
                     d + "/spawn' ] && { sleep 1000 & echo $! > '" + d +
                     "/helper'; }\n"
                     "printf '%s\\n' \"$@\" > '" +
                     d + "/argv.part' && mv '" + d + "/argv.part' '" + d +
                     "/argv'\n"
                     "of=; prev=; for a in \"$@\"; do [ \"$prev\" = -of ] && of=$a; prev=$a; done\n"
                     // The delay in tenths of a second, in short sleeps: a killed engine leaves no
                     // long sleep behind.
                     "n=$(cat '" +
                     d +
                     "/delay' 2>/dev/null || echo 0)\n"
                     "while [ $n -gt 0 ]; do sleep 0.1; n=$((n - 1)); done\n"
                     "[ -f '" +
                     d + "/transcript' ] && cp '" + d +
                     "/transcript' \"$of.txt\"\n"
                     "exit $(cat '" +
                     d + "/status' 2>/dev/null || echo 0)\n");
    if (install) write_file(model, "");
    service = std::make_unique<ServiceProcess>(
        files.base_options(), std::vector<std::string>{"env", "HOME=" + d, "TMPDIR=" + tmp.string(),
                                                       "QEL_WHISPER_BIN=" + engine.string(),
                                                       "QEL_SPEECH_MODEL=" + model.string(),
                                                       "QEL_SPEECH_VAD_MODEL=" + vad.string()});
  }

  Reply post(const std::string& query, const std::string& body,
             const std::string& type = "audio/wav") {
    return desktop::testing::exchange(
        service->port(),
        desktop::testing::request_text(*service, "POST", "/api/speech" + query,
                                       "Content-Type: " + type + "\r\n", body),
        30s);
  }
  Reply get() {
    return desktop::testing::exchange(
        service->port(), desktop::testing::request_text(*service, "GET", "/api/speech"));
  }
  std::vector<std::string> argv() {
    std::vector<std::string> words;
    std::string text = read_file(log), word;
    for (char c : text) {
      if (c == '\n') {
        words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    return words;
  }
  bool wait_for_engine() {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(log)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool tmp_empty() { return std::filesystem::is_empty(tmp); }
  // Sends a recording on `connection` to an engine that runs for `tenths` tenths of a second
  // and waits for it to start: its process id, or 0 when it did not start.
  pid_t start_engine(Connection& connection, const std::string& tenths) {
    write_file(dir.path() / "delay", tenths);
    connection.send(desktop::testing::request_text(*service, "POST", "/api/speech",
                                                   "Content-Type: audio/wav\r\n", wav(3200)));
    return wait_for_engine() ? std::stoi(read_file(pid)) : 0;
  }
};

bool process_gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z')) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SpeechService, ReadinessAndRefusalsInTheirOrder) {
  Speech speech(false);
  ASSERT_TRUE(speech.service->wait_ready());
  Reply missing = speech.get();
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.header("content-type"), "application/json");
  EXPECT_EQ(
      missing.body,
      R"({"error":"Local speech is not installed on this computer (whisper-cli and the large-v3 model).","state":"failed"})");
  EXPECT_EQ(
      speech.post("", wav(3200)).body,
      R"({"error":"Local speech is not installed on this computer. The recording is kept in this window.","state":"failed"})");
  // Silence needs no engine.
  Reply quiet = speech.post("", wav(0));
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(json::parse(quiet.body), json::parse(R"({"seconds":0,"state":"alive","text":""})"));
  EXPECT_EQ(json::parse(speech.post("", wav(64'000, 0)).body)["seconds"], 2.0);

  struct Case {
    std::string query, type, body;
    int status;
    std::string reply;
  };
  const std::string wav_text =
      R"({"error":"Expected a complete mono 16 kHz PCM recording (maximum 10 minutes).","state":"failed"})";
  std::vector<Case> cases = {
      {"?language=EN", "text/plain", wav(3200), 400,
       R"({"error":"Unsupported language","state":"failed"})"},
      {"?language=en", "audio/wav; rate=16000", wav(3200), 415,
       R"({"error":"Expected audio/wav","state":"failed"})"},
      {"", "audio/x-wav", wav(3200), 415, R"({"error":"Expected audio/wav","state":"failed"})"},
      {"?language=hi", "audio/wav", wav(3201), 400, wav_text},
      {"", "audio/wav", wav(0).substr(0, 40), 400, wav_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.type);
    Reply reply = speech.post(c.query, c.body, c.type);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  EXPECT_EQ(speech.post("?language=en&language=hi", wav(0)).status, 400);
  EXPECT_FALSE(std::filesystem::exists(speech.log));
}

TEST(SpeechService, LongestRecordingIsJudgedByTheWavRuleNotTheBodyLimit) {
  Speech speech;
  ASSERT_TRUE(speech.service->wait_ready());
  EXPECT_EQ(speech.post("", wav(19'200'000, 0)).status, 200);
  Reply over = speech.post("", wav(19'200'001, 0));
  EXPECT_EQ(over.status, 400);
}

TEST(SpeechService, TranscribesWithTheExactArgumentsAndCleansUp) {
  Speech speech;
  ASSERT_TRUE(speech.service->wait_ready());
  Reply ready = speech.get();
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body,
            R"({"engine":"Whisper large-v3 · this computer","maxSeconds":600,"state":"alive"})");

  write_file(speech.dir.path() / "transcript", "so. so. so. so. Done.\n  and   more \n");
  Reply done = speech.post("?translate=1", wav(16'000));
  ASSERT_EQ(done.status, 200) << done.body;
  json body = json::parse(done.body);
  EXPECT_EQ(body["text"], "so. Done. and more");
  EXPECT_EQ(body["seconds"], 0.5);
  EXPECT_EQ(body["state"], "alive");
  EXPECT_EQ(body["engine"], "Whisper large-v3 · this computer");
  EXPECT_TRUE(body["elapsedMs"].is_number_integer());
  auto argv = speech.argv();
  ASSERT_EQ(argv.size(), 18u);
  auto staging = std::filesystem::path(argv[3]).parent_path();
  EXPECT_EQ(staging.parent_path(), speech.tmp);
  EXPECT_TRUE(staging.filename().string().starts_with("qel-speech-"));
  EXPECT_EQ(argv, (std::vector<std::string>{
                      "-m", speech.model.string(), "-f", (staging / "recording.wav").string(), "-l",
                      "auto", "-t", "4", "-bs", "5", "-sns", "-mc", "0", "-otxt", "-np", "-of",
                      (staging / "transcript").string(), "-tr"}));
  EXPECT_TRUE(speech.tmp_empty());

  write_file(speech.vad, "");
  struct Case {
    std::string query;
    std::vector<std::string> tail;
  };
  for (const auto& c :
       {Case{"?language=en&translate=1", {"--vad", "-vm", speech.vad.string()}},
        Case{"?language=hi&translate=1", {"--vad", "-vm", speech.vad.string(), "-tr"}},
        Case{"?translate=true", {"--vad", "-vm", speech.vad.string()}}}) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(speech.post(c.query, wav(3200)).status, 200);
    auto words = speech.argv();
    ASSERT_GE(words.size(), 17u);
    EXPECT_EQ(std::vector<std::string>(words.begin() + 17, words.end()), c.tail);
  }

  std::filesystem::remove(speech.dir.path() / "transcript");
  Reply empty = speech.post("", wav(3200));
  EXPECT_EQ(json::parse(empty.body)["text"], "");
  write_file(speech.dir.path() / "status", "3");
  Reply failed = speech.post("", wav(3200));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(
      failed.body,
      R"({"error":"The local speech engine failed. Recording kept; retry.","state":"failed"})");
  EXPECT_TRUE(speech.tmp_empty());
}

TEST(SpeechService, OneAtATimeAndAnAbandonedRequestLetsGo) {
  Speech speech;
  ASSERT_TRUE(speech.service->wait_ready());
  write_file(speech.dir.path() / "delay", "40");  // long enough for the checks below
  auto first = std::async(std::launch::async, [&] { return speech.post("", wav(3200)); });
  ASSERT_TRUE(speech.wait_for_engine());
  Reply busy = speech.post("", wav(3200));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(
      busy.body,
      R"({"error":"Another transcription is finishing. Recording kept; retry shortly.","state":"processing"})");
  EXPECT_EQ(json::parse(speech.get().body)["state"], "processing");
  EXPECT_EQ(speech.post("", wav(3200, 0)).status, 200);
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(json::parse(speech.get().body)["state"], "alive");

  // A client that goes away while the engine runs: the engine ends, the folder goes, the flag
  // is free again.
  std::filesystem::remove(speech.log);
  write_file(speech.dir.path() / "delay", "300");
  {
    Connection connection(speech.service->port());
    connection.send(desktop::testing::request_text(*speech.service, "POST", "/api/speech",
                                                   "Content-Type: audio/wav\r\n", wav(3200)));
    ASSERT_TRUE(speech.wait_for_engine());
  }
  pid_t engine = std::stoi(read_file(speech.pid));
  EXPECT_TRUE(process_gone(engine));
  bool free = false;
  for (int i = 0; i < 1000 && !free; ++i) {
    free = json::parse(speech.get().body)["state"] == "alive" && speech.tmp_empty();
    if (!free) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(free);
}

// A client may shut down its sending side once its request is out and still wait for the
// reply: its transcription goes on to the end.
TEST(SpeechService, AClientThatOnlyStopsSendingStillGetsItsTranscript) {
  Speech speech;
  ASSERT_TRUE(speech.service->wait_ready());
  write_file(speech.dir.path() / "transcript", "Still here.\n");
  Connection connection(speech.service->port());
  // The engine runs on for a second: the service sees the shutdown long before it ends.
  ASSERT_NE(speech.start_engine(connection, "10"), 0);
  ASSERT_TRUE(connection.shutdown_sending());
  Reply reply;
  do {
    reply = connection.read_reply(30s);
  } while (reply.status >= 100 && reply.status < 200);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body)["text"], "Still here.");
  EXPECT_TRUE(speech.tmp_empty());
}

// The engine never outlives the service. A stop does not wait for it, however long it would
// run: it is ended, its folder goes, and the service is gone at once. A kill takes the engine
// along and leaves the folder (see the start-up's clean-up below).
TEST(SpeechService, TheEngineDiesWithTheService) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    Speech speech;
    ASSERT_TRUE(speech.service->wait_ready());
    Connection connection(speech.service->port());
    pid_t engine = speech.start_engine(connection, "600");
    ASSERT_NE(engine, 0);
    speech.service->signal(signal);
    int status = speech.service->wait_exit(2s);
    EXPECT_TRUE(process_gone(engine));
    EXPECT_TRUE(connection.closed_by_peer());
    if (signal == SIGTERM) {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(speech.tmp_empty());
    } else {
      EXPECT_FALSE(speech.tmp_empty());
    }
  }
}

// The engine leads a process group of its own, and a stop ends the whole group: programs the
// engine started do not outlive the service.
TEST(SpeechService, AStopEndsTheEnginesOwnChildrenToo) {
  Speech speech;
  write_file(speech.dir.path() / "spawn", "");
  ASSERT_TRUE(speech.service->wait_ready());
  Connection connection(speech.service->port());
  pid_t engine = speech.start_engine(connection, "600");
  ASSERT_NE(engine, 0);
  pid_t helper = std::stoi(read_file(speech.dir.path() / "helper"));
  ASSERT_GT(helper, 0);
  speech.service->signal(SIGTERM);
  EXPECT_EQ(speech.service->wait_exit(10s), 0);
  EXPECT_TRUE(process_gone(engine));
  EXPECT_TRUE(process_gone(helper));
  ::kill(helper, SIGKILL);
}

// Sets a path's own times (a link's, not its target's) to `age` ago.
void age_path(const std::filesystem::path& path, std::chrono::seconds age) {
  timespec when{::time(nullptr) - static_cast<time_t>(age.count()), 0};
  timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A service killed during a transcription leaves its staging folder behind; the next start
// removes such folders of this user once no engine can still be using them, and nothing else.
TEST(SpeechService, StaleStagingFoldersAreRemovedAtStartUp) {
  const auto hour = std::chrono::seconds(3600);
  std::filesystem::path tmp;
  std::vector<std::filesystem::path> kept;
  auto staged = [&](const std::string& name, std::chrono::seconds age) {
    auto folder = tmp / name;
    std::filesystem::create_directory(folder);
    write_file(folder / "recording.wav", wav(3200));
    age_path(folder, age);
    return folder;
  };
  std::filesystem::path stale;
  Speech speech(true, [&](const std::filesystem::path& folder) {
    tmp = folder;
    stale = staged("qel-speech-Ab12Cd", hour);
    kept.push_back(staged("qel-speech-Fresh1", std::chrono::seconds(300)));
    kept.push_back(staged("qel-speechless", hour));
    kept.push_back(staged("qel-speech-Ab12Cd.keep", hour));
    auto target = staged("elsewhere", hour);
    kept.push_back(target / "recording.wav");
    std::filesystem::create_directory_symlink(target, tmp / "qel-speech-Link01");
    age_path(tmp / "qel-speech-Link01", hour);
    kept.push_back(tmp / "qel-speech-Link01");
    write_file(tmp / "qel-speech-File01", "");
    age_path(tmp / "qel-speech-File01", hour);
    kept.push_back(tmp / "qel-speech-File01");
    if (::geteuid() == 0) {  // another user's folder needs root to make
      auto foreign = staged("qel-speech-Other1", hour);
      ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
      age_path(foreign, hour);
      kept.push_back(foreign);
    }
  });
  ASSERT_TRUE(speech.service->wait_ready());
  EXPECT_FALSE(std::filesystem::exists(stale));
  for (const auto& path : kept) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
  }
  EXPECT_TRUE(std::filesystem::exists(kept.front() / "recording.wav"));
}

// A service killed and started again within the engine's time limit finds the staging folder
// too young to remove at start-up; it goes once that limit has passed, while a younger one stays
// until its own time.
TEST(SpeechService, StagingFoldersTooYoungAtStartUpGoOnceTheEngineLimitHasPassed) {
  std::filesystem::path almost, young;
  Speech speech(true, [&](const std::filesystem::path& tmp) {
    almost = tmp / "qel-speech-Almost";
    young = tmp / "qel-speech-Young1";
    for (const auto& folder : {almost, young}) {
      std::filesystem::create_directory(folder);
      write_file(folder / "recording.wav", wav(3200));
    }
    age_path(almost, ENGINE_LIMIT - std::chrono::seconds(15));
  });
  ASSERT_TRUE(speech.service->wait_ready());
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::filesystem::exists(almost) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(std::filesystem::exists(almost));
  EXPECT_TRUE(std::filesystem::exists(young / "recording.wav"));
}

}  // namespace
}  // namespace qel::desktop::speech
