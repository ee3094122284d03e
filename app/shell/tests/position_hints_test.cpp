// The kept place of a new window, through the program's own XSetWMNormalHints, on an X server of
// the test's own where no window manager runs: there a window is mapped at once and never framed,
// as under a window manager that frames nothing.
// GoogleTest first: Xlib's macros (None, Bool) would break its headers.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include "app/shell/position_hints.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char** environ;

// GTK's start reads the font configuration, which fontconfig keeps for good: its leak at exit is
// fontconfig's own (the window tests count it the library's too).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace qel::app {
namespace {

// Xvfb on a display it picks itself, ended (by its own pid) with the test.
class Xvfb {
 public:
  Xvfb() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    const char* argv[] = {"Xvfb",    "-displayfd", "3",          "-nolisten", "tcp",
                          "-screen", "0",          "640x480x24", nullptr};
    if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    char c;
    while (pid_ && ::read(ends[0], &c, 1) == 1 && c != '\n') number_ += c;
    ::close(ends[0]);
  }
  ~Xvfb() {
    if (!pid_) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string display() const { return number_.empty() ? "" : ":" + number_; }

 private:
  pid_t pid_ = 0;
  std::string number_;
};

// One X server and GDK display for the whole test program: GTK starts once.
GdkDisplay* test_display() {
  static Xvfb server;
  static GdkDisplay* display = [] {
    if (server.display().empty()) return static_cast<GdkDisplay*>(nullptr);
    g_setenv("DISPLAY", server.display().c_str(), TRUE);
    // Nothing is drawn: GL, whose driver leaks as it starts, stays off.
    g_setenv("GDK_DEBUG", "gl-disable", TRUE);
    // Nor does it need a session bus, which GTK asks for its accessibility and file portal:
    // without a session's address GLib would start a bus of its own for this X server, which
    // outlives the test. One that answers nobody keeps GTK from it.
    g_setenv("GTK_A11Y", "none", TRUE);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-no-session-bus", TRUE);
    gdk_set_allowed_backends("x11");
    return gtk_init_check() ? gdk_display_get_default() : nullptr;
  }();
  return display;
}

class AppShellPositionHints : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = test_display();
    ASSERT_NE(display_, nullptr) << "no X server";
    x_ = gdk_x11_display_get_xdisplay(display_);
    window_ = make_window(DefaultRootWindow(x_));
  }

  Window make_window(Window parent) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = StructureNotifyMask;
    return XCreateWindow(x_, parent, 0, 0, 200, 100, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWEventMask, &attributes);
  }

  // What GDK writes as it lays a window out: its size limits, no place.
  void write_size_limits() {
    XSizeHints hints{};
    hints.flags = PMinSize;
    hints.min_width = 120;
    hints.min_height = 80;
    XSetWMNormalHints(x_, window_, &hints);
  }

  XSizeHints written() {
    XSizeHints hints{};
    long supplied = 0;
    XSync(x_, False);
    EXPECT_TRUE(XGetWMNormalHints(x_, window_, &hints, &supplied));
    return hints;
  }

  // Runs GDK's loop until it has dispatched an event of the type for the window.
  bool dispatched(int type) {
    struct Wanted {
      Window window;
      int type;
      bool seen = false;
    } wanted{window_, type};
    const gulong handler =
        g_signal_connect(display_, "xevent",
                         G_CALLBACK(+[](GdkX11Display*, gpointer data, Wanted* wanted) -> gboolean {
                           const auto* event = static_cast<const XEvent*>(data);
                           if (event->type == wanted->type && event->xany.window == wanted->window)
                             wanted->seen = true;
                           return FALSE;
                         }),
                         &wanted);
    XFlush(x_);
    const guint tick = g_timeout_add(
        50, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!wanted.seen && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    g_signal_handler_disconnect(display_, handler);
    return wanted.seen;
  }

  GdkDisplay* display_ = nullptr;
  Display* x_ = nullptr;
  Window window_ = 0;
};

TEST_F(AppShellPositionHints, EveryWriteBeforeTheWindowIsManagedKeepsItsPlace) {
  keep_position_until_managed(display_, window_, 300, 200);
  for (int write = 0; write < 2; ++write) {
    write_size_limits();
    const XSizeHints hints = written();
    EXPECT_EQ(hints.flags & (USPosition | PPosition), USPosition | PPosition);
    EXPECT_EQ(hints.x, 300);
    EXPECT_EQ(hints.y, 200);
    EXPECT_EQ(hints.flags & PMinSize, PMinSize);
    EXPECT_EQ(hints.min_width, 120);
  }
}

TEST_F(AppShellPositionHints, TheWritesOfAnotherWindowAreLeftAsTheyAre) {
  keep_position_until_managed(display_, make_window(DefaultRootWindow(x_)), 300, 200);
  write_size_limits();
  EXPECT_EQ(written().flags & (USPosition | PPosition), 0);
}

// Once the window manager has framed the window, or the window is mapped without a frame (no
// window manager reparents it), later writes are GDK's as they are: its place is forgotten.
TEST_F(AppShellPositionHints, ThePlaceIsForgottenOnceTheWindowIsFramedOrMapped) {
  for (const int managed_by : {ReparentNotify, MapNotify}) {
    SCOPED_TRACE(managed_by == MapNotify ? "mapped without a frame" : "framed");
    window_ = make_window(DefaultRootWindow(x_));
    keep_position_until_managed(display_, window_, 300, 200);
    if (managed_by == ReparentNotify)
      XReparentWindow(x_, window_, make_window(DefaultRootWindow(x_)), 4, 20);
    else
      XMapWindow(x_, window_);
    ASSERT_TRUE(dispatched(managed_by));
    write_size_limits();
    const XSizeHints hints = written();
    EXPECT_EQ(hints.flags & (USPosition | PPosition), 0);
    EXPECT_EQ(hints.flags & PMinSize, PMinSize);
  }
}

}  // namespace
}  // namespace qel::app
