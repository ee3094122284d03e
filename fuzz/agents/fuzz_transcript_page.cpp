// Arbitrary bytes as an agent's transcript: every conversation page, read through a small
// window from the end to the start, must be byte for byte the reply built from the parsed
// document of each line, and paging must end.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/agents/conversation.h"
#include "desktop/agents/tests/support/conversation_reference.h"

using namespace qel::desktop::agent_log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string transcript(reinterpret_cast<const char*>(data), size);
  const int fd = memfd_create("transcript", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (!transcript.empty() &&
      write(fd, transcript.data(), transcript.size()) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  std::optional<std::uint64_t> before;
  for (std::size_t pages = 0;; ++pages) {
    if (pages > size + 1) std::abort();  // the cursor must fall every page
    auto page = conversation(fd, before, MIN_CONVERSATION_WINDOW);
    if (!page) std::abort();
    if (conversation_reply(*page) !=
        testing::reference_conversation_reply(transcript, before, MIN_CONVERSATION_WINDOW)) {
      std::abort();
    }
    if (!page->more) break;
    before = page->cursor;
  }
  close(fd);
  return 0;
}
