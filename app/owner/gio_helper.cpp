/*
 * Runs child processes through GSubprocess and reports their output, writability and exit as
 * events on the GLib main context. The process object and its pending callbacks share one
 * reference-counted state, so a callback that fires after the object is gone still has valid
 * memory and finds `detached` set. Output is read one chunk at a time, and the next read starts
 * after the owner has handled the last, unless reading is held. Standard error goes through its
 * own lower-priority loop into a log descriptor. The timers hand heap-allocated tasks to GLib,
 * which frees them after their run.
 */
#include "app/owner/gio_helper.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixoutputstream.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::app::owner {
namespace {

// The most bytes one read takes, for output and for the log alike.
constexpr gsize CHUNK = 65'536;
// How long a process has between SIGTERM and being killed.
constexpr guint KILL_DELAY_MS = 3'000;

// Shared by the process object and its pending callbacks; `detached` stops every event once the
// owner forgot the process.
struct ProcessState {
  // Owned: the destructor drops this reference.
  GSubprocess* process = nullptr;
  // Reading, waiting and logging have separate cancellables, so output can be stopped while the
  // exit is still awaited.
  GCancellable* reading = g_cancellable_new();
  GCancellable* waiting = g_cancellable_new();
  HelperEvents events;
  std::uint64_t generation = 0;
  // Borrowed from the stdin pipe's stream, which closes it. -1 means there is no input pipe or it
  // was closed.
  int input_fd = -1;
  // Source id of the pending writable watch, 0 when there is none.
  guint write_watch = 0;
  int stderr_fd = -1;  // the log that the process's standard error is relayed into
  GCancellable* logging = g_cancellable_new();
  std::function<void(int fd, std::size_t incoming)> before_log_write;
  bool exited = false;
  bool detached = false;
  bool held = false;    // the owner handles what it has before the next read
  bool parked = false;  // a read is due once the hold ends
  // Stays 0 when GLib gives no identifier for the process.
  int pid = 0;

  // Runs when the last reference goes, which may be a pending callback's, so the log descriptor
  // stays open until a read under way has come back.
  ~ProcessState() {
    if (write_watch) g_source_remove(write_watch);
    if (stderr_fd >= 0) ::close(stderr_fd);
    g_object_unref(reading);
    g_object_unref(waiting);
    g_object_unref(logging);
    g_object_unref(process);
  }
};
using StateRef = std::shared_ptr<ProcessState>;

void read_next(const StateRef& state);

void on_read(GObject* stream, GAsyncResult* result, gpointer data) {
  // Takes back the reference that `read_next` put on the heap. It also keeps the state alive if
  // the output event destroys the process object.
  std::unique_ptr<StateRef> holder(static_cast<StateRef*>(data));
  const StateRef& state = *holder;
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), result, &error);
  if (!bytes) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (cancelled || state->detached) return;
    state->events.output(state->generation, {});  // a read error ends the output like EOF
    return;
  }
  gsize size = 0;
  const auto* data_bytes = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string chunk(data_bytes ? data_bytes : "", size);
  g_bytes_unref(bytes);
  // A read can finish just before it is cancelled; its bytes are then dropped.
  if (state->detached || g_cancellable_is_cancelled(state->reading)) return;
  // A read of zero bytes is the end of the output, and the owner gets it as an empty chunk.
  const bool end = chunk.empty();
  state->events.output(state->generation, std::move(chunk));
  // Checked again because the event just sent may have destroyed the process object or stopped the
  // reading.
  if (end || state->detached || g_cancellable_is_cancelled(state->reading)) return;
  if (state->held)
    state->parked = true;
  else
    read_next(state);
}

// Starts one read. The stream allows a single pending operation, so this is called only when no
// read is under way.
void read_next(const StateRef& state) {
  GInputStream* output = g_subprocess_get_stdout_pipe(state->process);
  g_input_stream_read_bytes_async(output, CHUNK, G_PRIORITY_DEFAULT, state->reading, on_read,
                                  new StateRef(state));
}

// Also runs when the wait is cancelled, which the process object's destructor does after setting
// `detached`, so no exit event goes out then.
void on_waited(GObject*, GAsyncResult*, gpointer data) {
  std::unique_ptr<StateRef> holder(static_cast<StateRef*>(data));
  const StateRef& state = *holder;
  state->exited = true;
  if (!state->detached && state->events.exited) state->events.exited(state->generation);
}

gboolean force_exit(gpointer process) {
  g_subprocess_force_exit(G_SUBPROCESS(process));  // nothing happens when it already ended
  return G_SOURCE_REMOVE;
}

void relay_log(const StateRef& state);

// Appends a piece of the process's standard error to its log, after the log's owner has made
// room for it. A log that cannot take it loses the piece.
void on_log_read(GObject* stream, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StateRef> holder(static_cast<StateRef*>(data));
  const StateRef& state = *holder;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), result, nullptr);
  if (!bytes) return;  // cancelled, or the pipe failed: the relay ends
  gsize size = 0;
  const auto* piece = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size == 0) {  // every writer closed it
    g_bytes_unref(bytes);
    return;
  }
  if (state->before_log_write) state->before_log_write(state->stderr_fd, size);
  // A write may take part of the piece: if 40000 of 65536 bytes go through, the next turn writes
  // the remaining 25536. An interrupted write is tried again.
  for (gsize written = 0; written < size;) {
    const ssize_t wrote = ::write(state->stderr_fd, piece + written, size - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    written += static_cast<gsize>(wrote);
  }
  g_bytes_unref(bytes);
  if (!g_cancellable_is_cancelled(state->logging)) relay_log(state);
}

// Below input and drawing: a helper that floods its log never holds up the window; it waits
// on its full pipe instead.
void relay_log(const StateRef& state) {
  GInputStream* errors = g_subprocess_get_stderr_pipe(state->process);
  g_input_stream_read_bytes_async(errors, CHUNK, G_PRIORITY_DEFAULT_IDLE, state->logging, on_log_read,
                                  new StateRef(state));
}

// The owner's handle on a process. Destroying it sends the process no signal; it ends the events
// and cancels the pending operations.
class GioProcess final : public HelperProcess {
 public:
  explicit GioProcess(StateRef state) : state_(std::move(state)) {}
  ~GioProcess() override {
    // Set before the cancels, so callbacks they bring about find the process detached.
    state_->detached = true;
    g_cancellable_cancel(state_->reading);
    g_cancellable_cancel(state_->waiting);
    g_cancellable_cancel(state_->logging);
    // The id is zeroed as the source is removed, so the state's destructor does not remove it a
    // second time.
    if (state_->write_watch) g_source_remove(std::exchange(state_->write_watch, 0));
  }

  bool running() const override { return !state_->exited; }
  int pid() const override { return state_->pid; }

  // Returns how many bytes the pipe took, which may be fewer than given. Zero for a full pipe is
  // not an error: the caller keeps the rest and can ask for `when_writable`.
  Result<std::size_t> write_some(std::string_view bytes) override {
    if (state_->input_fd < 0) return fail(std::strerror(EBADF));
    for (;;) {
      const ssize_t wrote = ::write(state_->input_fd, bytes.data(), bytes.size());
      if (wrote >= 0) return static_cast<std::size_t>(wrote);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      return fail(std::strerror(errno));
    }
  }

  // Arms a watch for one event. Calls made while it is pending change nothing, and it must be
  // armed again after it fires.
  void when_writable() override {
    if (state_->write_watch || state_->input_fd < 0) return;
    auto* holder = new StateRef(state_);
    state_->write_watch = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, state_->input_fd, G_IO_OUT,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          const StateRef& state = *static_cast<StateRef*>(data);
          // Cleared before the event, so its handler can arm a new watch and `close_input` does
          // not remove the source that is now running.
          state.get()->write_watch = 0;
          if (!state->detached && state->events.writable) state->events.writable(state->generation);
          return G_SOURCE_REMOVE;
        },
        holder, [](gpointer data) { delete static_cast<StateRef*>(data); });
  }

  // Final for this process: the cancellable is not reset, so `resume_reading` does nothing
  // afterwards.
  void stop_reading() override { g_cancellable_cancel(state_->reading); }

  // A read already under way still delivers its chunk; the one after it is parked.
  void hold_reading() override { state_->held = true; }

  void resume_reading() override {
    state_->held = false;
    // Reads only if a read was parked. When the hold ends inside the output event nothing is
    // parked yet, and `on_read` goes on by itself, so two reads never overlap.
    if (!std::exchange(state_->parked, false) || g_cancellable_is_cancelled(state_->reading))
      return;
    read_next(state_);
  }

  void close_input() override {
    // The watch goes first, as it must not poll a closed descriptor.
    if (state_->write_watch) g_source_remove(std::exchange(state_->write_watch, 0));
    if (state_->input_fd < 0) return;
    state_->input_fd = -1;
    g_output_stream_close(g_subprocess_get_stdin_pipe(state_->process), nullptr, nullptr);
  }

  // Returns at once; the exit is noticed later by `on_waited`.
  void terminate() override {
    if (state_->exited) return;
    g_subprocess_send_signal(state_->process, SIGTERM);
    // The timer keeps its own reference: a replaced process that ignores SIGTERM still ends.
    g_timeout_add_full(G_PRIORITY_DEFAULT, KILL_DELAY_MS, force_exit, g_object_ref(state_->process),
                       g_object_unref);
  }

 private:
  StateRef state_;
};

// Runs in the new process between fork and exec.
void child_setup(gpointer) {
  // The helper and the broker end with the application.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

}  // namespace

// Takes over `launch.stderr_fd`: a failed spawn closes it here, a successful one leaves it to the
// state. Events start coming once the main context runs again, after this has returned.
Result<std::unique_ptr<HelperProcess>> GioLauncher::launch(const HelperLaunch& launch,
                                                           HelperEvents events) {
  GSubprocessFlags flags = G_SUBPROCESS_FLAGS_NONE;
  if (launch.pipes)
    flags =
        GSubprocessFlags(flags | G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  else
    flags = GSubprocessFlags(flags | G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
  // The application's own standard input replaces the pipe, while output is still piped if `pipes`
  // is set.
  if (launch.inherit_stdin)
    flags = GSubprocessFlags((flags & ~G_SUBPROCESS_FLAGS_STDIN_PIPE) |
                             G_SUBPROCESS_FLAGS_STDIN_INHERIT);
  flags = GSubprocessFlags(flags | (launch.stderr_fd < 0 ? G_SUBPROCESS_FLAGS_STDERR_SILENCE
                                                         : G_SUBPROCESS_FLAGS_STDERR_PIPE));
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
  for (const auto& [name, value] : launch.set_environment)
    g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  for (const auto& name : launch.unset_environment)
    g_subprocess_launcher_unsetenv(launcher, name.c_str());
  g_subprocess_launcher_set_child_setup(launcher, child_setup, nullptr, nullptr);
  // The pointers borrow from `launch`, and the array must end in a null pointer.
  std::vector<const char*> argv{launch.program.c_str()};
  for (const auto& argument : launch.arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (!process) {
    if (launch.stderr_fd >= 0) ::close(launch.stderr_fd);
    std::string message = error->message;
    g_error_free(error);
    return fail(std::move(message));
  }
  auto state = std::make_shared<ProcessState>();
  state->process = process;
  state->events = std::move(events);
  state->generation = launch.generation;
  // The identifier is null if the process has already ended.
  if (const char* identifier = g_subprocess_get_identifier(process))
    state->pid = std::atoi(identifier);
  // The same conditions under which a stdin pipe was asked for; otherwise there is no stream to
  // take a descriptor from. It is made non-blocking so that `write_some` gets EAGAIN on a full
  // pipe instead of stalling the main loop.
  if (launch.pipes && !launch.inherit_stdin) {
    state->input_fd =
        g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(g_subprocess_get_stdin_pipe(process)));
    ::fcntl(state->input_fd, F_SETFL, ::fcntl(state->input_fd, F_GETFL) | O_NONBLOCK);
  }
  if (launch.pipes) read_next(state);
  g_subprocess_wait_async(process, state->waiting, on_waited, new StateRef(state));
  if (launch.stderr_fd >= 0) {
    state->stderr_fd = launch.stderr_fd;
    state->before_log_write = launch.before_log_write;
    relay_log(state);
  }
  return std::unique_ptr<HelperProcess>(std::make_unique<GioProcess>(std::move(state)));
}

namespace {

// Returning G_SOURCE_REMOVE makes GLib drop the source and then call `delete_task`.
gboolean run_task_once(gpointer task) {
  (*static_cast<std::function<void()>*>(task))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer task) { delete static_cast<std::function<void()>*>(task); }

}  // namespace

void GioTimers::soon(std::function<void()> task) {
  // Below input and drawing: what waits here never delays a frame or an answer to the user.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_task_once,
                  new std::function<void()>(std::move(task)), delete_task);
}

// The source id is not kept, so a task cannot be withdrawn and must itself cope with its owner
// being gone. The delay must not be negative.
void GioTimers::after(std::chrono::milliseconds delay, std::function<void()> task) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_task_once,
                     new std::function<void()>(std::move(task)), delete_task);
}

}  // namespace qel::app::owner
