#pragma once
// The kernel's socket diagnostics (netlink sock_diag) for one TCP socket named by its address
// pair, behind a small interface so that the peer look-up can be tried against a kernel that
// lacks them.

#include <sys/socket.h>
#include <sys/types.h>

namespace qel::desktop {

// What the diagnostics said of one socket.
struct SocketReport {
  enum class Kind {
    found,
    // The kernel's ENOENT: no such socket, or no diagnostics for TCP in this kernel (it answers
    // the same to both).
    not_found,
    // No answer at all: no diagnostics channel, or an answer that could not be read.
    no_answer,
  };
  Kind kind = Kind::no_answer;
  int state = 0;  // TCP_ESTABLISHED, TCP_SYN_RECV, TCP_LISTEN, ...
  uid_t uid = 0;
};

class SocketDiagnostics {
 public:
  virtual ~SocketDiagnostics() = default;
  // The TCP socket whose own address is `own` and whose peer is `peer`, both of one family; a
  // zero peer of that family names the listener on `own`.
  virtual SocketReport describe(const sockaddr_storage& own, const sockaddr_storage& peer) = 0;
};

// The running kernel's, asked over one netlink socket that it opens as it is made and keeps, so
// that a question needs no new descriptor, also at the descriptor limit. One thread at a time.
// Where no socket could be opened it tries again at each question (a sandbox that refuses
// netlink refuses every time, and the question has no answer).
class KernelSocketDiagnostics final : public SocketDiagnostics {
 public:
  KernelSocketDiagnostics();
  ~KernelSocketDiagnostics() override;
  KernelSocketDiagnostics(const KernelSocketDiagnostics&) = delete;
  KernelSocketDiagnostics& operator=(const KernelSocketDiagnostics&) = delete;
  SocketReport describe(const sockaddr_storage& own, const sockaddr_storage& peer) override;

 private:
  int channel_ = -1;
  unsigned sequence_ = 0;
};

}  // namespace qel::desktop
