/*
 * Keeps one connection record for each thread; a scope saves the record it replaces and restores
 * it, so scopes nest.
 */
#include "desktop/http/client_connection.h"

namespace qel::desktop {
namespace {

thread_local ClientConnection client;

}  // namespace

ClientConnection current_client() { return client; }

ClientConnectionScope::ClientConnectionScope(ClientConnection connection) : previous_(client) {
  client = connection;
}

ClientConnectionScope::~ClientConnectionScope() { client = previous_; }

}  // namespace qel::desktop
