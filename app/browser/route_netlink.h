#pragma once
// Questions to the kernel's routing over rtnetlink, one at a time on a channel of their own: a
// request message built attribute by attribute, and the first message of the kernel's answer.
// The channel asks the kernel to check its questions strictly where it can, so that an attribute
// it does not know is refused rather than passed over.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel::app::browser {

class NetlinkQuestion {
 public:
  // A request of `type` whose fixed header (an rtmsg, an ifinfomsg) is `header`.
  NetlinkQuestion(std::uint16_t type, std::span<const std::byte> header);
  void add(unsigned short attribute, std::span<const std::byte> value);
  const std::vector<std::byte>& bytes() const { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

struct NetlinkAnswer {
  int error = 0;                   // the kernel's errno when it refused the question
  std::vector<std::byte> message;  // otherwise its answer, one whole message
};

class RouteChannel {
 public:
  RouteChannel();
  ~RouteChannel();
  RouteChannel(const RouteChannel&) = delete;
  RouteChannel& operator=(const RouteChannel&) = delete;

  bool open() const { return fd_ >= 0; }
  // None when the question could not be sent or the answer not read whole.
  std::optional<NetlinkAnswer> ask(const NetlinkQuestion& question);

 private:
  int fd_ = -1;
};

struct NetlinkAttribute {
  unsigned short type = 0;
  std::span<const std::byte> value;
};

// The attributes of an answer that follow its fixed header of `header_size` bytes.
std::vector<NetlinkAttribute> attributes_after(const NetlinkAnswer& answer,
                                               std::size_t header_size);
// The attributes packed in `bytes` (those nested in an attribute).
std::vector<NetlinkAttribute> attributes_in(std::span<const std::byte> bytes);

}  // namespace qel::app::browser
