/*
 * Answers GET with the state of local speech and takes a POSTed recording through to its text. A
 * POST is checked for query, language, content type and sound, then for an installed engine, and
 * only then claims the process-wide busy flag, so a request turned away by those checks never
 * holds it. From there two local objects own the flag and the staging folder, and their
 * destructors release both on whichever return follows. The engine leaves its text as a file in
 * that folder, so it is read back before the function ends.
 */
#include "desktop/speech/speech_routes.h"

#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "desktop/storage/private_file.h"
#include "desktop/http/client_connection.h"
#include "desktop/http/percent.h"
#include "desktop/speech/engine.h"
#include "desktop/speech/speech.h"
#include "desktop/speech/staging.h"
#include "desktop/text/utf8.h"

namespace qel::desktop::speech {
namespace {

using nlohmann::json;

// One transcription at a time in the whole service.
std::atomic<bool> busy{false};

HttpResponse reply(int status, const json& body) { return HttpResponse::json(body.dump(), status); }

// For replies whose state is "failed"; the 409 below calls reply directly because its state is
// "processing".
HttpResponse failure(int status, const char* error) {
  return reply(status, json{{"error", error}, {"state", "failed"}});
}

bool regular_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The voice-activity model is not required here: without it the engine just runs without those
// options.
bool installed() { return regular_file(model()) && regular_file(binary()); }

struct Params {
  std::string language = "auto";
  bool translate = false;
};

// Only `language` and `translate` count; either given twice spoils the query.
std::optional<Params> parse_params(std::string_view query) {
  Params params;
  bool seen_language = false, seen_translate = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    // The query moves past this pair before anything can skip it, so empty pairs as in "a=1&&b=2"
    // cannot stall the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto equals = pair.find('=');
    std::string raw_key(pair.substr(0, equals));
    std::string raw_value(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    for (auto* text : {&raw_key, &raw_value}) {
      for (auto& c : *text) {
        // Must happen before percent-decoding, so that an encoded plus, %2B, stays a plus instead
        // of turning into a space.
        if (c == '+') c = ' ';
      }
    }
    auto key = percent_decode(raw_key);
    auto value = percent_decode(raw_value);
    // A malformed escape spoils the query even in a parameter that would otherwise be ignored.
    if (!key || !value) return std::nullopt;
    if (*key == "language") {
      if (seen_language) return std::nullopt;
      seen_language = true;
      params.language = *value;
    } else if (*key == "translate") {
      if (seen_translate) return std::nullopt;
      seen_translate = true;
      // Any value but "1" means no translation and is not refused: "translate=true" leaves it off.
      params.translate = *value == "1";
    }
  }
  return params;
}

// Taken once the flag is set: lets the flag go, whatever way the transcription ends.
struct BusyTurn {
  ~BusyTurn() { busy.store(false); }
};

}  // namespace

HttpResponse ready(App&, const HttpRequest&) {
  if (!installed()) {
    return failure(503,
                   "Local speech is not installed on this computer (whisper-cli and the "
                   "large-v3 model).");
  }
  // The flag is only a snapshot: a POST sent after "alive" can still get the 409 if another one
  // claims the turn first.
  return reply(200, json{{"engine", ENGINE_NAME},
                         {"maxSeconds", MAX_SECONDS},
                         {"state", busy.load() ? "processing" : "alive"}});
}

HttpResponse transcribe(App&, const HttpRequest& request) {
  auto params = parse_params(request.query);
  if (!params) return HttpResponse::text(400, "Invalid query string");
  if (params->language != "auto" && params->language != "en" && params->language != "hi") {
    return failure(400, "Unsupported language");
  }
  auto type = request.header("Content-Type");
  if (!type || *type != "audio/wav") return failure(415, "Expected audio/wav");
  auto seconds = validate_wav(request.body);
  if (!seconds) return failure(400, WAV_REFUSAL);
  // Answered before the installation check and the busy flag, so a silent recording gets its empty
  // text even with no engine or during another transcription.
  if (silent(request.body)) {
    return reply(200, json{{"seconds", *seconds}, {"state", "alive"}, {"text", ""}});
  }
  if (!installed()) {
    return failure(503,
                   "Local speech is not installed on this computer. The recording is kept in "
                   "this window.");
  }
  // Sets the flag and reads its old value in one step; with a separate load and store, two
  // requests could both see false and both start an engine.
  if (busy.exchange(true)) {
    return reply(409, json{{"error",
                            "Another transcription is finishing. Recording kept; retry "
                            "shortly."},
                           {"state", "processing"}});
  }
  // Declared only after the claim has succeeded: on the 409 path its destructor would clear the
  // flag of the transcription still running.
  BusyTurn turn;
  StagingFolder staging;  // removed before the flag goes
  if (!staging.create(request.body)) {
    return failure(500, "Could not stage the recording. It is kept in this window.");
  }
  const auto started = std::chrono::steady_clock::now();
  EngineRun run;
  run.language = params->language;
  run.translate = params->translate;
  run.model = model();
  run.recording = staging.folder() / "recording.wav";
  run.transcript_base = staging.folder() / "transcript";
  run.vad_model = vad_model();
  std::error_code ignored;
  // The error_code form answers false on a failed lookup instead of throwing, so an unreadable
  // path counts as no model.
  run.vad_present = std::filesystem::exists(run.vad_model, ignored);
  std::vector<std::string> argv = {binary().string()};
  auto arguments = engine_arguments(run);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  switch (run_engine(argv, ENGINE_LIMIT, current_client())) {
    case EngineOutcome::timed_out:
      return failure(504, "Local transcription timed out. Recording kept; retry.");
    case EngineOutcome::could_not_start:
    case EngineOutcome::abandoned:
    case EngineOutcome::stopped:
      return failure(500, "The local speech engine could not start. Recording kept; retry.");
    case EngineOutcome::failed:
      return failure(500, "The local speech engine failed. Recording kept; retry.");
    case EngineOutcome::succeeded:
      break;
  }
  // The engine was given the base name "transcript" and adds ".txt" itself. The UTF-8 check below
  // also protects the reply, since dump() throws on a string that is not valid UTF-8.
  auto transcript = read_whole(staging.folder() / "transcript.txt");
  // A transcript that cannot be read as UTF-8 counts as empty, like a missing one.
  std::string text =
      transcript && valid_utf8(*transcript) ? clean_transcript(*transcript) : std::string();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return reply(200, json{{"elapsedMs", elapsed.count()},
                         {"engine", ENGINE_NAME},
                         {"seconds", *seconds},
                         {"state", "alive"},
                         {"text", text}});
}

}  // namespace qel::desktop::speech

namespace qel::desktop {

void add_speech_routes(std::vector<Route>& routes) {
  Route get;
  get.method = "GET";
  get.pattern = "/api/speech";
  get.handler = speech::ready;
  routes.push_back(std::move(get));
  Route post;
  post.method = "POST";
  post.pattern = "/api/speech";
  // This is 1,024 bytes above WAV_LIMIT, so a recording slightly too long still reaches
  // validate_wav and gets its explanation as a 400.
  post.body_limit = speech::BODY_LIMIT;
  post.handler = speech::transcribe;
  routes.push_back(std::move(post));
}

}  // namespace qel::desktop
