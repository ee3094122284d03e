#pragma once
// WebKit reports that it could not start one of its helper processes (a web process in its
// sandbox, a bus proxy) with g_error, which GLib always makes fatal: the application cannot go
// back to its main loop from there. This turns that abort into one clear line on stderr, the
// quit work the caller gives, and exit status 1. Every other fatal error keeps GLib's handling.

#include <functional>

namespace qel::app {

void on_helper_launch_failure(std::function<void()> quit_work);

}  // namespace qel::app
