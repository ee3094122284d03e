#pragma once
// The client connection of the request that the calling thread is handling, for a handler that
// must notice the client going away during long work: poll it for POLLRDHUP, never read or
// write it. -1 outside a handler.

namespace qel::desktop {

int current_client_fd();

// Marks the connection for the handler call in its scope (the server sets it).
class ClientConnectionScope {
 public:
  explicit ClientConnectionScope(int fd);
  ~ClientConnectionScope();
  ClientConnectionScope(const ClientConnectionScope&) = delete;
  ClientConnectionScope& operator=(const ClientConnectionScope&) = delete;

 private:
  int previous_;
};

}  // namespace qel::desktop
