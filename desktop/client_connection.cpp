/*
 * Keeps one descriptor per thread; a scope restores the value it found, so nested scopes unwind
 * correctly and must end on the thread that opened them.
 */
#include "desktop/client_connection.h"

namespace qel::desktop {
namespace {

thread_local int client_fd = -1;

}  // namespace

int current_client_fd() { return client_fd; }

ClientConnectionScope::ClientConnectionScope(int fd) : previous_(client_fd) { client_fd = fd; }

ClientConnectionScope::~ClientConnectionScope() { client_fd = previous_; }

}  // namespace qel::desktop
