// The recording's checks, the transcript's clean-up and the engine's command line.
#include "desktop/speech/speech.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qel::desktop::speech {
namespace {

// Writes the low byte first, as WAV headers need: 16'000 (0x3E80) becomes 80 3E 00 00. The string
// must already reach at + 4, because indexing does not lengthen it.
void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
void put16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// Builds 16-bit mono PCM at 16 kHz: a 44-byte header, then data_bytes of zeros. Both size fields
// follow data_bytes, so a test can spoil one field and know that the rest still agrees.
std::string wav(std::size_t data_bytes) {
  std::string bytes(44 + data_bytes, '\0');
  bytes.replace(0, 4, "RIFF");
  // The RIFF size leaves out the first 8 bytes: with 3200 data bytes it is 3244 - 8 = 3236.
  put32(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8));
  bytes.replace(8, 8, "WAVEfmt ");
  put32(bytes, 16, 16);
  put16(bytes, 20, 1);
  put16(bytes, 22, 1);
  put32(bytes, 24, 16'000);
  // 16'000 samples of 2 bytes each make 32'000 bytes a second, so 64'000 data bytes last the 2.0
  // seconds expected below.
  put32(bytes, 28, 32'000);
  put16(bytes, 32, 2);
  put16(bytes, 34, 16);
  bytes.replace(36, 4, "data");
  put32(bytes, 40, static_cast<std::uint32_t>(data_bytes));
  return bytes;
}

TEST(Speech, WavChecks) {
  EXPECT_EQ(*validate_wav(wav(0)), 0.0);
  EXPECT_EQ(*validate_wav(wav(64'000)), 2.0);
  EXPECT_EQ(*validate_wav(wav(WAV_LIMIT - 44)), 600.0);
  struct Case {
    const char* name;
    std::string bytes;
  };
  auto changed = [](auto change) {
    std::string bytes = wav(3200);
    change(bytes);
    return bytes;
  };
  std::string extra_chunk = wav(3200);
  // The explicit length keeps the zero bytes, which would otherwise end the literal. The RIFF size
  // is rewritten afterwards, so that the extra chunk alone is the ground for refusal.
  extra_chunk.insert(36, std::string("LIST\4\0\0\0abcd", 12));
  put32(extra_chunk, 4, static_cast<std::uint32_t>(extra_chunk.size() - 8));
  std::vector<Case> cases = {
      {"over ten minutes", wav(WAV_LIMIT - 43)},
      {"odd data",
       [&] {
         // The header agrees with the 3201 bytes; what is wrong is the half sample at the end.
         std::string bytes = wav(3201);
         return bytes;
       }()},
      {"shorter than a header", wav(0).substr(0, 43)},
      {"stereo", changed([](std::string& b) { put16(b, 22, 2); })},
      {"44.1 kHz", changed([](std::string& b) { put32(b, 24, 44'100); })},
      {"chunk size", changed([](std::string& b) { put32(b, 4, 12); })},
      {"data size", changed([](std::string& b) { put32(b, 40, 3000); })},
      {"24 bit", changed([](std::string& b) { put16(b, 34, 24); })},
      {"float", changed([](std::string& b) { put16(b, 20, 3); })},
      {"not RIFF", changed([](std::string& b) { b[0] = 'X'; })},
      {"extra chunk", extra_chunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_wav(c.bytes);
    // Ends the whole test if a bad recording is accepted, before message() is asked of a success.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.message(), WAV_REFUSAL);
  }
  EXPECT_TRUE(silent(wav(0)));
  EXPECT_TRUE(silent(wav(100)));
  std::string sound = wav(100);
  // Byte 140 lies 96 bytes into the data, the low byte of sample 48: one sample of value 1 already
  // counts as sound.
  sound[140] = 1;
  EXPECT_FALSE(silent(sound));
}

TEST(Speech, TranscriptCleanUp) {
  // Three in a row shrink to the first, compared without regard to case or closing mark; two in a
  // row, as in the next check, stay.
  EXPECT_EQ(collapse_repeats("Thank you. Thank you. thank you!"), "Thank you.");
  EXPECT_EQ(collapse_repeats("Hi. Hi."), "Hi. Hi.");
  // Only the unbroken run shrinks; the earlier A, cut off by B, is kept.
  EXPECT_EQ(collapse_repeats("A. B. A. A. A."), "A. B. A.");
  EXPECT_EQ(collapse_repeats("no punctuation at all"), "no punctuation at all");
  EXPECT_EQ(collapse_repeats("version 1.5 is out. version 1.5 is out"),
            "version 1.5 is out. version 1.5 is out");
  EXPECT_EQ(collapse_repeats(""), "");
  EXPECT_EQ(clean_transcript("so. so. so. so. Done."), "so. Done.");
  EXPECT_EQ(clean_transcript("  first   line\n\tsecond line \r\n"), "first line second line");
}

TEST(Speech, EngineArguments) {
  // vad_present is left unset, so the VAD path given here must not reach the command line.
  EngineRun run{.language = "auto",
                .translate = false,
                .model = "/m/model.bin",
                .recording = "/s/recording.wav",
                .transcript_base = "/s/transcript",
                .vad_model = "/m/vad.bin"};
  std::vector<std::string> base = {"-m",
                                   "/m/model.bin",
                                   "-f",
                                   "/s/recording.wav",
                                   "-l",
                                   "auto",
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
                                   "/s/transcript"};
  EXPECT_EQ(engine_arguments(run), base);
  run.vad_present = true;
  run.translate = true;
  auto with = base;
  with.insert(with.end(), {"--vad", "-vm", "/m/vad.bin", "-tr"});
  EXPECT_EQ(engine_arguments(run), with);
  run.language = "en";
  with = base;
  with[5] = "en";
  with.insert(with.end(), {"--vad", "-vm", "/m/vad.bin"});
  // translate is still true, yet -tr is gone: with English as the language it is not passed.
  EXPECT_EQ(engine_arguments(run), with);
}

}  // namespace
}  // namespace qel::desktop::speech
