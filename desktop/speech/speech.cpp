/*
 * Checks an uploaded recording byte by byte, builds the engine's command line and tidies the text
 * that comes back. Nothing is kept between calls; the paths are read from the environment each
 * time. For one request, validate_wav comes first and silent after it, because silent starts at
 * byte 44 and takes the header for granted. Once the engine has run, clean_transcript flattens the
 * whitespace and then calls collapse_repeats, which needs that step: it sees a sentence end only
 * before a plain space or at the end of the text.
 */
#include "desktop/speech/speech.h"

#include <cstdint>
#include <cstdlib>

namespace qel::desktop::speech {
namespace {

// Little-endian: the bytes 80 3E 00 00 give 16000. The caller must make sure that at + 3 is inside
// the view. Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over
// the higher bits.
std::uint32_t u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::uint16_t u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool ends_sentence(char c) { return c == '.' || c == '?' || c == '!'; }

// Makes "So.", "so!" and "SO" equal as "so". Only ASCII letters are folded, so the bytes of other
// UTF-8 text pass unchanged.
std::string sentence_key(std::string_view sentence) {
  while (!sentence.empty() && ends_sentence(sentence.back())) sentence.remove_suffix(1);
  std::string key(sentence);
  for (auto& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::filesystem::path setting(const char* name, const char* cache_file) {
  if (const char* value = std::getenv(name)) return std::filesystem::path(value);
  // With HOME unset, home() is empty and this becomes a path relative to the working directory.
  return home() / ".cache/whisper-cpp" / cache_file;
}

}  // namespace

Result<double> validate_wav(std::string_view bytes) {
  const Error refusal = fail(WAV_REFUSAL);
  const std::size_t length = bytes.size();
  if (length < WAV_HEADER || length > WAV_LIMIT) return refusal;
  // The length check above makes these fixed offsets readable. The RIFF size leaves out its own
  // first 8 bytes: 16,000 bytes of samples make a length of 16,044, a RIFF size of 16,036 and a
  // data size of 16,000. An odd data size would cut a 16-bit sample in half.
  bool canonical = bytes.substr(0, 4) == "RIFF" && u32(bytes, 4) == length - 8 &&
                   bytes.substr(8, 4) == "WAVE" && bytes.substr(12, 4) == "fmt " &&
                   u32(bytes, 16) == 16 && u16(bytes, 20) == 1 && u16(bytes, 22) == 1 &&
                   u32(bytes, 24) == 16'000 && u32(bytes, 28) == 32'000 && u16(bytes, 32) == 2 &&
                   u16(bytes, 34) == 16 && bytes.substr(36, 4) == "data" &&
                   u32(bytes, 40) == length - WAV_HEADER && (length - WAV_HEADER) % 2 == 0;
  if (!canonical) return refusal;
  return static_cast<double>(length - WAV_HEADER) / 32'000.0;
}

bool silent(std::string_view bytes) {
  for (std::size_t i = WAV_HEADER; i < bytes.size(); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string collapse_repeats(std::string_view text) {
  std::vector<std::string_view> sentences;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!ends_sentence(text[i])) continue;
    std::size_t end = i + 1;
    // A mark inside a word does not cut: "3.5" stays whole, and "Wait..." is cut only after its
    // last dot.
    if (end == text.size() || text[end] == ' ') {
      sentences.push_back(trim(text.substr(cut, end - cut)));
      cut = end;
    }
  }
  if (cut < text.size()) {
    auto rest = trim(text.substr(cut));
    if (!rest.empty()) sentences.push_back(rest);
  }
  std::string out;
  for (std::size_t i = 0; i < sentences.size();) {
    std::string key = sentence_key(sentences[i]);
    std::size_t run = i + 1;
    while (run < sentences.size() && sentence_key(sentences[run]) == key) ++run;
    // A pair may be natural speech and stays. "so. so. so. so. Done." has a run of four, then one
    // of one, and gives "so. Done.", with the first spelling of the run kept.
    std::size_t keep = run - i >= 3 ? 1 : run - i;
    for (std::size_t k = i; k < i + keep; ++k) {
      if (!out.empty()) out += ' ';
      out += sentences[k];
    }
    i = run;
  }
  return out;
}

std::string clean_transcript(std::string_view text) {
  std::string joined;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(text.substr(start, i - start));
    }
  }
  return collapse_repeats(joined);
}

std::filesystem::path home() {
  const char* value = std::getenv("HOME");
  return value ? std::filesystem::path(value) : std::filesystem::path();
}

std::filesystem::path binary() {
  if (const char* value = std::getenv("QEL_WHISPER_BIN")) return std::filesystem::path(value);
  return "/usr/local/bin/whisper-cli";
}

std::filesystem::path model() { return setting("QEL_SPEECH_MODEL", "ggml-large-v3.bin"); }

std::filesystem::path vad_model() {
  return setting("QEL_SPEECH_VAD_MODEL", "ggml-silero-v5.1.2.bin");
}

std::vector<std::string> engine_arguments(const EngineRun& run) {
  std::vector<std::string> words = {"-m",
                                    run.model.string(),
                                    "-f",
                                    run.recording.string(),
                                    "-l",
                                    run.language,
                                    "-t",
                                    "4",
                                    "-bs",
                                    "5",
                                    "-sns",
                                    "-mc",
                                    "0",
                                    "-otxt",
                                    "-np",
                                    "-of",
                                    run.transcript_base.string()};
  if (run.vad_present) {
    words.insert(words.end(), {"--vad", "-vm", run.vad_model.string()});
  }
  // English needs no translation into English. With "auto" the spoken language is not known yet,
  // so the option is still passed.
  if (run.translate && run.language != "en") words.push_back("-tr");
  return words;
}

}  // namespace qel::desktop::speech
