#pragma once
// Local speech transcription: the recording's checks, the engine's command line and the
// clean-up of its transcript, as plain functions; the route lives in speech_routes.cpp.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace qel::desktop::speech {

inline constexpr std::size_t WAV_HEADER = 44;
inline constexpr std::size_t WAV_LIMIT = 19'200'044;  // 44 + 600 s of 16 kHz 16-bit mono
inline constexpr std::size_t BODY_LIMIT = 19'201'068;
inline constexpr int MAX_SECONDS = 600;
// The longest an engine may run on one recording.
inline constexpr std::chrono::seconds ENGINE_LIMIT{600};

inline constexpr const char* ENGINE_NAME = "Whisper large-v3 \u00b7 this computer";
inline constexpr const char* WAV_REFUSAL =
    "Expected a complete mono 16 kHz PCM recording (maximum 10 minutes).";

// The duration in seconds of a canonical 44-byte-header WAV (mono, 16 kHz, 16-bit PCM, no
// other chunk), or WAV_REFUSAL.
Result<double> validate_wav(std::string_view bytes);

// True when every sample after the header is zero (also when there are none).
bool silent(std::string_view bytes);

// Sentences repeated three or more times in a row are kept once.
std::string collapse_repeats(std::string_view text);

// The transcript as the client gets it: words joined by single spaces, repeats collapsed.
std::string clean_transcript(std::string_view text);

// The settings, read at each use: the engine (QEL_WHISPER_BIN, default
// /usr/local/bin/whisper-cli), the speech model (QEL_SPEECH_MODEL) and the voice-activity model
// (QEL_SPEECH_VAD_MODEL), the last two under HOME/.cache/whisper-cpp by default. A variable set
// but empty gives an empty path.
std::filesystem::path home();
std::filesystem::path binary();
std::filesystem::path model();
std::filesystem::path vad_model();

struct EngineRun {
  std::string language;  // "auto", "en" or "hi"
  bool translate = false;
  std::filesystem::path model, recording, transcript_base, vad_model;
  bool vad_present = false;
};

// The engine's arguments after the program, in their fixed order.
std::vector<std::string> engine_arguments(const EngineRun& run);

}  // namespace qel::desktop::speech
