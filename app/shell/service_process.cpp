#include "app/shell/service_process.h"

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
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE |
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
  read_more();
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

void ServiceProcess::on_exit(GObject*, GAsyncResult*, gpointer data) {
  auto* self = static_cast<ServiceProcess*>(data);
  self->ended_seen_ = true;
  self->ended_();
}

}  // namespace qel::app
