#pragma once
// What a person typed or pasted into an attach and the keeper has not taken yet: sent in order as
// numbered inputs, keys that arrived together in one input of at most the input limit. A key
// that may make the terminal signal its program (Ctrl-C, Ctrl-\, Ctrl-Z as terminals come set
// up) starts an input of its own, so that the keeper writes it at once rather than after what
// came before it has been read. An input the keeper did not accept (its program does not read)
// stays first in line and goes again under the same number.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"
#include "protocol/types.h"

namespace qel::session {

class TypedInput {
 public:
  void add(std::string_view bytes) { waiting_.append(bytes); }
  void add(const std::vector<std::uint8_t>& bytes) { waiting_.append(bytes.begin(), bytes.end()); }
  bool empty() const { return waiting_.empty(); }
  std::size_t size() const { return waiting_.size(); }
  // The bytes of the next input.
  std::string_view next() const;
  // The keeper took the first `count` bytes.
  void taken(std::size_t count) { waiting_.erase(0, count); }

 private:
  std::string waiting_;
};

using KeeperCall = std::function<Result<protocol::Response>(protocol::Operation)>;

// Sends the next input of `typed` under the lease: on its acknowledgement the bytes leave the
// line and `sequence` moves on; refused as not accepted they stay, and true says so (nothing of
// them was written: try again). Any other answer, or a failed exchange, is an error.
Result<bool> send_next(const KeeperCall& call, std::uint64_t generation, std::uint64_t& sequence,
                       TypedInput& typed);

// Sends what waits, input after input, until all of it has gone or the keeper does not take one
// (what is left then stays in `typed`).
Status send_waiting(const KeeperCall& call, std::uint64_t generation, std::uint64_t& sequence,
                    TypedInput& typed);

// Discards what the terminal at `fd` holds unread for its reader; the count discarded.
std::size_t discard_terminal_input(int fd);

// " (N typed bytes not sent)" for a count above 0, else nothing.
std::string not_sent_note(std::size_t count);

}  // namespace qel::session
