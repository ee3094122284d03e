#include "app/shell/service_process.h"

#include "app/logic/stop_reason.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace qel::app {
namespace {

// The child starts with default signal dispositions and an empty mask: the application
// ignores SIGPIPE, and exec keeps an ignored signal ignored. It gets SIGTERM, as at a quit,
// when the application ends in any other way (a crash, SIGKILL): the launch runs on the main
// thread, which lives as long as the application, and the death signal follows that thread.
void prepare_child(gpointer application) {
  for (int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) signal(number, SIG_DFL);
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The application may have ended before the death signal was asked for.
  if (getppid() != static_cast<pid_t>(GPOINTER_TO_INT(application))) raise(SIGTERM);
}

}  // namespace

bool ServiceProcess::launch(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<const char*> argv{program.c_str()};
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  // Without G_SUBPROCESS_FLAGS_INHERIT_FDS the child gets descriptors 0 to 2 only.
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE |
      G_SUBPROCESS_FLAGS_STDIN_INHERIT));
  g_subprocess_launcher_set_child_setup(launcher, prepare_child, GINT_TO_POINTER(getpid()), nullptr);
  GError* error = nullptr;
  process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (!process_) {
    g_clear_error(&error);
    return false;
  }
  output_ = g_subprocess_get_stdout_pipe(process_);
  errors_ = g_subprocess_get_stderr_pipe(process_);
  read_more();
  read_more_errors();
  g_subprocess_wait_async(process_, nullptr, on_exit, this);
  return true;
}

void ServiceProcess::terminate() {
  if (running()) g_subprocess_send_signal(process_, SIGTERM);
}

void ServiceProcess::read_more() {
  g_input_stream_read_bytes_async(output_, 4096, G_PRIORITY_DEFAULT, nullptr, on_read, this);
}

void ServiceProcess::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<ServiceProcess*>(data);
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
  if (!bytes) return;  // a read error: stop reading, as at the end of the output
  gsize size = 0;
  const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size == 0) {  // end of file: no address, the exit will be reported
    g_bytes_unref(bytes);
    return;
  }
  const auto found = self->reader_.feed(std::string_view(chunk, size));
  g_bytes_unref(bytes);
  // Once accepted the pipe is never read again (but stays open: the service writes nothing
  // more). A reader at its cap stops too and the application keeps waiting.
  if (found) {
    self->found_(*found);
    return;
  }
  if (!self->reader_.full()) self->read_more();
}

void ServiceProcess::read_more_errors() {
  g_input_stream_read_bytes_async(errors_, 4096, G_PRIORITY_DEFAULT, nullptr, on_error_read, this);
}

// Read as long as the service writes, so that it never waits on a full pipe; only the end is
// kept, where a failed start-up writes its reason.
void ServiceProcess::on_error_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<ServiceProcess*>(data);
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
  gsize size = 0;
  const auto* chunk = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  if (size > 0) {
    self->last_words_.append(chunk, size);
    if (self->last_words_.size() > STOP_WORDS_KEPT)
      self->last_words_.erase(0, self->last_words_.size() - STOP_WORDS_KEPT);
  }
  if (bytes) g_bytes_unref(bytes);
  if (size > 0) {
    self->read_more_errors();
    return;
  }
  self->errors_closed_ = true;  // end of file, or a read error
  if (self->ended_seen_) self->report_end();
}

// The end is reported once the service has exited and its stderr has been read to the end;
// a process it started that keeps the pipe open delays the report by a second at most.
void ServiceProcess::report_end() {
  if (reported_) return;
  reported_ = true;
  if (grace_) g_source_remove(grace_);
  grace_ = 0;
  ended_(stop_reason(last_words_));
}

void ServiceProcess::on_exit(GObject*, GAsyncResult*, gpointer data) {
  auto* self = static_cast<ServiceProcess*>(data);
  self->ended_seen_ = true;
  if (self->errors_closed_) {
    self->report_end();
    return;
  }
  self->grace_ = g_timeout_add(1000, +[](gpointer data) -> gboolean {
    auto* self = static_cast<ServiceProcess*>(data);
    self->grace_ = 0;
    self->report_end();
    return G_SOURCE_REMOVE;
  }, self);
}

}  // namespace qel::app
