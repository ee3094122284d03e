#include "app/browser/route_netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qel::app::browser {
namespace {

// Larger than any answer about one route or one link (a link's statistics included).
constexpr std::size_t ANSWER_LIMIT = 64 * 1024;

nlmsghdr* header_of(std::vector<std::byte>& bytes) {
  return reinterpret_cast<nlmsghdr*>(bytes.data());
}

}  // namespace

NetlinkQuestion::NetlinkQuestion(std::uint16_t type, std::span<const std::byte> header)
    : bytes_(NLMSG_SPACE(header.size())) {
  nlmsghdr* message = header_of(bytes_);
  message->nlmsg_type = type;
  message->nlmsg_flags = NLM_F_REQUEST;
  std::memcpy(NLMSG_DATA(message), header.data(), header.size());
  message->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
}

void NetlinkQuestion::add(unsigned short attribute, std::span<const std::byte> value) {
  const std::size_t at = bytes_.size();
  bytes_.resize(at + RTA_SPACE(value.size()));
  auto* added = reinterpret_cast<rtattr*>(bytes_.data() + at);
  added->rta_type = attribute;
  added->rta_len = static_cast<unsigned short>(RTA_LENGTH(value.size()));
  std::memcpy(RTA_DATA(added), value.data(), value.size());
  header_of(bytes_)->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
}

RouteChannel::RouteChannel() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE)) {
  if (fd_ < 0) return;
  // A kernel that passes over attributes it does not know has no rules that select by them
  // either; one that checks strictly refuses them, and a refused question answers nothing.
  const int strict = 1;
  ::setsockopt(fd_, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &strict, sizeof strict);
}

RouteChannel::~RouteChannel() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<NetlinkAnswer> RouteChannel::ask(const NetlinkQuestion& question) {
  if (fd_ < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto& bytes = question.bytes();
  if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(bytes.size()))
    return std::nullopt;
  std::vector<std::byte> answer(ANSWER_LIMIT);
  // The kernel answers within the send; an answer that is not there is no answer, and one
  // larger than the buffer is not read whole.
  const ssize_t got = ::recv(fd_, answer.data(), answer.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (got <= 0 || static_cast<std::size_t>(got) > answer.size()) return std::nullopt;
  const auto* message = reinterpret_cast<const nlmsghdr*>(answer.data());
  int left = static_cast<int>(got);
  if (!NLMSG_OK(message, left)) return std::nullopt;
  if (message->nlmsg_type == NLMSG_ERROR) {
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
    const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
    if (error <= 0) return std::nullopt;  // an acknowledgement, which answers no question
    return NetlinkAnswer{error, {}};
  }
  answer.resize(message->nlmsg_len);
  return NetlinkAnswer{0, std::move(answer)};
}

std::vector<NetlinkAttribute> attributes_after(const NetlinkAnswer& answer,
                                               std::size_t header_size) {
  if (answer.message.size() < NLMSG_SPACE(header_size)) return {};
  return attributes_in(std::span(answer.message).subspan(NLMSG_SPACE(header_size)));
}

std::vector<NetlinkAttribute> attributes_in(std::span<const std::byte> bytes) {
  std::vector<NetlinkAttribute> found;
  int left = static_cast<int>(bytes.size());
  for (auto* attribute = reinterpret_cast<const rtattr*>(bytes.data()); RTA_OK(attribute, left);
       attribute = RTA_NEXT(attribute, left))
    found.push_back({attribute->rta_type,
                     {static_cast<const std::byte*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute)}});
  return found;
}

}  // namespace qel::app::browser
