#pragma once
// The client connection of the request that the calling thread is handling, for a handler that
// must notice the client going away during long work: poll it, never read it, and write it only
// an interim reply, and only where `interim_replies` allows one.

namespace qel::desktop {

struct ClientConnection {
  int fd = -1;  // -1 outside a handler
  // HTTP/1.1 or later: a 1xx reply may go out before the final one (never to HTTP/1.0).
  bool interim_replies = false;
};

ClientConnection current_client();

// Marks the connection for the handler call in its scope (the server sets it).
class ClientConnectionScope {
 public:
  explicit ClientConnectionScope(ClientConnection connection);
  ~ClientConnectionScope();
  ClientConnectionScope(const ClientConnectionScope&) = delete;
  ClientConnectionScope& operator=(const ClientConnectionScope&) = delete;

 private:
  ClientConnection previous_;
};

}  // namespace qel::desktop
