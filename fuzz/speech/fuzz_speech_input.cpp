// Arbitrary bytes as a recording and as a transcript. Never a crash; an accepted recording has
// its duration from its length, and cleaning a cleaned transcript changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/speech/speech.h"

using namespace qel::desktop::speech;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto seconds = validate_wav(bytes);
  if (seconds && *seconds != static_cast<double>(size - WAV_HEADER) / 32'000.0) std::abort();
  (void)silent(bytes);
  std::string once = clean_transcript(bytes);
  if (clean_transcript(once) != once) std::abort();
  return 0;
}
