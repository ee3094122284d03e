/*
 * Turns waiting keystrokes into numbered requests, one at a time. `next` picks a prefix of the
 * buffer, `send_next` sends it as `sequence + 1`, and only an acknowledgement removes the bytes
 * and advances the number. The caller owns both, so a refusal or an error leaves them ready for
 * another try.
 */
#include "session/typed_input.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>

#include "session/attach.h"
#include "session/dispatch.h"

namespace qel::session {
namespace {

bool signals(char byte) { return byte == '\x03' || byte == '\x1c' || byte == '\x1a'; }

}  // namespace

std::string_view TypedInput::next() const {
  const std::string_view all(waiting_);
  const std::size_t most = std::min(all.size(), protocol::INPUT_LIMIT);
  // Starting at 1 lets a signal key lead its own input: "ab", Ctrl-C, "c" goes as "ab", then
  // Ctrl-C with "c". The last `min` brings the length back to 0 for an empty buffer.
  std::size_t length = 1;
  while (length < most && !signals(all[length])) ++length;
  return all.substr(0, std::min(length, most));
}

Result<bool> send_next(const KeeperCall& call, std::uint64_t generation, std::uint64_t& sequence,
                       TypedInput& typed) {
  const std::string_view bytes = typed.next();
  auto answer = call(protocol::op::Input{generation, sequence + 1,
                                         std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  if (!answer) return answer.error();
  if (std::holds_alternative<protocol::response::Ack>(*answer)) {
    ++sequence;
    typed.taken(bytes.size());
    return false;
  }
  auto* refusal = std::get_if<protocol::response::Error>(&*answer);
  if (refusal != nullptr && refusal->message == kWriterBusy) return true;
  return ensure_ack(*answer).error();
}

Status send_waiting(const KeeperCall& call, std::uint64_t generation, std::uint64_t& sequence,
                    TypedInput& typed) {
  while (!typed.empty()) {
    auto refused = send_next(call, generation, sequence, typed);
    if (!refused) return refused.error();
    if (*refused) break;
  }
  return {};
}

std::size_t discard_terminal_input(int fd) {
  int unread = 0;
  // A failed query counts as nothing unread, yet the flush still runs.
  if (::ioctl(fd, FIONREAD, &unread) != 0) unread = 0;
  ::tcflush(fd, TCIFLUSH);
  return static_cast<std::size_t>(std::max(unread, 0));
}

std::string not_sent_note(std::size_t count) {
  if (count == 0) return "";
  return " (" + std::to_string(count) + " typed bytes not sent)";
}

}  // namespace qel::session
