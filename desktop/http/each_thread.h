#pragma once
// Running a task once on each thread that runs an I/O context. A handler runs on whichever thread
// is free, so of one task posted per thread, a quick thread could take two and another none:
// each task holds its thread until all of them have begun, so that every thread takes one. A
// thread slow to come (busy on a loaded machine, or gone with the stop) is waited for only a short
// while; the others then go on without it.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

namespace qel::desktop {

// How long the tasks that began wait for the rest: long enough for idle threads to wake on a
// busy machine, short enough that a thread held elsewhere, or a stop, keeps the others from their
// connections only briefly.
inline constexpr std::chrono::milliseconds MEET_WITHIN{50};

// `threads` is how many threads run `io`. `then` runs once, after the last task has ended, on
// the thread that ran it. A task that has not begun when `io` stops never runs, and `then` with
// it. Neither may throw.
void run_on_each_thread(boost::asio::io_context& io, std::size_t threads,
                        std::function<void()> task, std::function<void()> then,
                        std::chrono::milliseconds meet_within = MEET_WITHIN);

}  // namespace qel::desktop
