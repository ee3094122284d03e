/*
 * Takes the session's lease from its keeper, gets a ticket for that lease, and leaves the payload
 * on disk as a QR image and a text sidecar. The generation returned by the acquire ties the steps
 * together: the ticket request and the release after a failure both carry it.
 */
#include "session/handoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "session/client.h"
#include "session/handoff_payload.h"
#include "session/qr_svg.h"
#include "session/unix_socket.h"
#include "session/write_all.h"

namespace qel::session {
namespace {

// A new file (never an existing one, nor through a link) of mode 0600 holding the text.
Status create_private_file(const std::string& path, std::string_view text) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) return Error{os_message(errno)};
  QEL_TRY(write_all(file.get(), text));
  // The descriptor leaves the Fd first, so its destructor cannot close it again; close is checked
  // because some file systems report a failed write only here.
  if (::close(file.release()) != 0) return Error{os_message(errno)};
  return {};
}

Status write_offer(const std::string& state_dir, const std::string& id, const std::string& node,
                   const std::string& qr_path, std::uint64_t generation, std::FILE* out) {
  auto answer = call(state_dir, id, protocol::op::OfferHandoff{generation});
  if (!answer) return answer.error();
  auto* handoff = std::get_if<protocol::response::Handoff>(&*answer);
  if (handoff == nullptr) return fail("handoff unavailable");
  std::string payload = handoff_payload(node, id, handoff->ticket);
  auto modules = encode_qr(payload);
  if (!modules) return modules.error();
  QEL_TRY(create_private_file(qr_path, qr_svg(*modules)));
  QEL_TRY(create_private_file(sidecar_path(qr_path), payload));
  // Printed only once both files exist, so the message never announces an incomplete offer.
  std::fwrite(kHandoffOffered.data(), 1, kHandoffOffered.size(), out);
  std::fflush(out);
  return {};
}

}  // namespace

// "out/a.svg" gives "out/a.handoff". A QR path already ending in ".handoff" gives itself, and the
// second exclusive create in write_offer then fails.
std::string sidecar_path(const std::string& qr_path) {
  return std::filesystem::path(qr_path).replace_extension("handoff").string();
}

Status offer_handoff(const std::string& state_dir, const std::string& id, const std::string& node,
                     const std::string& qr_path, bool takeover, std::FILE* out) {
  if (!valid_node_identity(node)) return fail("invalid node identity");
  auto answer = call(state_dir, id, protocol::op::Acquire{takeover});
  if (!answer) return answer.error();
  auto* lease = std::get_if<protocol::response::Lease>(&*answer);
  if (lease == nullptr) return fail("detach the current client or explicitly request takeover");
  Status offered = write_offer(state_dir, id, node, qr_path, lease->generation, out);
  if (!offered) {
    // The release result is dropped so that the caller gets the error that stopped the offer.
    [[maybe_unused]] auto released = call(state_dir, id, protocol::op::Release{lease->generation});
  }
  return offered;
}

}  // namespace qel::session
