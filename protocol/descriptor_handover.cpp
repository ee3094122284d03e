/*
 * Moves an open descriptor as ancillary data of a one-byte datagram that waits in a Unix socket
 * pair. socket_carrying queues the datagram and returns the receiving end, and take_carried reads
 * it out there. Both build on OneByteMessage for the byte and the control buffer.
 */
#include "protocol/descriptor_handover.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::protocol {
namespace {

Error system_error(int error) { return fail(std::strerror(error)); }

// A message of one byte with room for one descriptor.
struct OneByteMessage {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};

  OneByteMessage() {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  // The header points at this object's own members, so a copy would still refer to the original's
  // buffers.
  OneByteMessage(const OneByteMessage&) = delete;
  OneByteMessage& operator=(const OneByteMessage&) = delete;
};

}  // namespace

Status close_proc_entries() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return system_error(errno);
  return {};
}

Result<int> socket_carrying(int fd) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) return system_error(errno);
  OneByteMessage message;
  cmsghdr* header = CMSG_FIRSTHDR(&message.header);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  ssize_t sent;
  do {
    sent = ::sendmsg(ends[0], &message.header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // close may overwrite errno, so the send's error is kept first. The queued datagram, with its
  // duplicate of fd, outlives the sending end.
  const int error = errno;
  ::close(ends[0]);
  if (sent != 1) {
    ::close(ends[1]);
    return system_error(sent < 0 ? error : EIO);
  }
  return ends[1];
}

Result<int> take_carried(int socket) {
  OneByteMessage message;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message.header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  // An empty queue gives EAGAIN, which falls through with got at -1 to the no-descriptor answer
  // below.
  if (got < 0 && errno != EAGAIN) return system_error(errno);
  const cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message.header) : nullptr;
  if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int)) || (message.header.msg_flags & MSG_CTRUNC)) {
    return fail("no descriptor handed over");
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

}  // namespace qel::protocol
