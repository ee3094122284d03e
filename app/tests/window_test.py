#!/usr/bin/env python3
"""The built QELTerminal under Xvfb with openbox and a private D-Bus session bus, beside the
fake service (fake_service.py) in a staged bundle: bin/ with the application and the fake
service, lib/qel-terminal/ with the extension, share/qel-terminal/ with the fixture pages and
Info.json. Driven with xdotool; only processes this test started are ever signalled."""
import array
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import leaks
import screen

BUILD = os.environ["QEL_BUILD_DIR"]
HERE = os.path.dirname(os.path.abspath(__file__))
CAPABILITY = "0123456789abcdef" * 4
TITLE = "QEL Terminal"
DASH = "\u2014"


def after_line(lines, start):
    """The lines after the first one that starts with `start`, none before it comes."""
    for at, line in enumerate(lines):
        if line.startswith(start):
            return lines[at + 1:]
    return []


def wait_for(predicate, timeout=60.0, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def read(path, default=""):
    """A file's text; bytes that are not UTF-8 (a process's name may hold any) read as U+FFFD."""
    try:
        with open(path, errors="replace") as source:
            return source.read()
    except OSError:
        return default


# What a machine's own login session puts in the environment: none of it may reach a test
# desktop, or its programs would meet the machine's buses, keyring and runtime folder.
MACHINE_SESSION = ("DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE", "AT_SPI_BUS_ADDRESS",
                   "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                   "XDG_STATE_HOME", "XDG_SESSION_ID", "XDG_SESSION_TYPE", "XDG_SEAT", "XDG_VTNR",
                   "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK", "SESSION_MANAGER")


def end_session(session, timeout=60):
    """Kills every process of the session and waits until none of them runs any more (a zombie
    only awaits its parent's wait)."""
    def member(pid):
        fields = read(f"/proc/{pid}/stat").rpartition(")")[2].split()
        return len(fields) > 3 and fields[0] != "Z" and int(fields[3]) == session

    def running():
        return [int(pid) for pid in filter(str.isdigit, os.listdir("/proc")) if member(pid)]

    deadline = time.monotonic() + timeout
    # Again after each round: a process may have forked before its SIGKILL.
    while time.monotonic() < deadline:
        ending = []
        for pid in running():
            try:
                # Signalled through its descriptor, so that a number reused meanwhile is never hit;
                # the number is looked at once more after the open, since it may have been reused
                # before it.
                descriptor = os.pidfd_open(pid)
            except ProcessLookupError:
                continue
            if not member(pid):
                os.close(descriptor)
                continue
            try:
                signal.pidfd_send_signal(descriptor, signal.SIGKILL)
            except ProcessLookupError:  # ended and reaped meanwhile
                pass
            ending.append(descriptor)
        if not ending:
            return
        # Each descriptor reads as ready once its process has ended.
        waiting = select.poll()
        for descriptor in ending:
            waiting.register(descriptor, select.POLLIN)
        left = set(ending)
        while left and time.monotonic() < deadline:
            for descriptor, _ in waiting.poll(max(0, deadline - time.monotonic()) * 1000):
                waiting.unregister(descriptor)
                left.discard(descriptor)
        for descriptor in ending:
            os.close(descriptor)


class SessionBus:
    """A session bus private as a login's: the daemon, and everything it starts on demand (the
    accessibility bus, a keyring and its prompter), run with the given HOME, XDG folders under it
    and a fresh 0700 XDG_RUNTIME_DIR that holds the bus itself. No two of them, and no desktop
    of the machine, share an accessibility bus, a keyring or a socket path."""

    def __init__(self, home, display):
        self.runtime = tempfile.mkdtemp(prefix="qel-runtime-")  # 0700, as a login's runtime folder
        self.address = f"unix:path={self.runtime}/bus"
        env = {name: value for name, value in os.environ.items() if name not in MACHINE_SESSION}
        env.update(HOME=home, DISPLAY=display, XDG_RUNTIME_DIR=self.runtime, DBUS_SESSION_BUS_ADDRESS=self.address,
                   XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                   XDG_CACHE_HOME=f"{home}/.cache", XDG_STATE_HOME=f"{home}/.local/state")
        # A session of its own: what the bus starts on demand outlives the bus (the accessibility
        # bus launcher and its registry do), and close() ends the whole session.
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                        f"--address={self.address}"],
                                       env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        if not self.daemon.stdout.readline():
            raise RuntimeError("dbus-daemon did not start")

    def environ(self):
        """What a program of this session needs to find the bus and the runtime folder."""
        return {"DBUS_SESSION_BUS_ADDRESS": self.address, "XDG_RUNTIME_DIR": self.runtime}

    def close(self):
        self.daemon.terminate()
        try:
            self.daemon.wait(5)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()
        end_session(self.daemon.pid)
        self.daemon.stdout.close()
        shutil.rmtree(self.runtime, ignore_errors=True)


class Desktop:
    """Xvfb, openbox and a private session bus, for the whole module."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="qel-app-desktop-")  # the desktop's own HOME
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1200x24",
                                      "-nolisten", "tcp"], pass_fds=[write_end],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        self.bus = SessionBus(self.folder, self.display)
        self.bus_address = self.bus.address
        self.openbox = self.start_window_manager()

    def start_window_manager(self):
        """openbox, once it manages the screen. On a busy machine it now and then ends at start-up
        without a word, before it has even connected; a desktop without a window manager frames
        nothing, and every test on it would fail two minutes later. Such a start is tried again."""
        log = os.path.join(self.folder, "openbox.log")
        for _ in range(5):
            with open(log, "ab") as errors:
                manager = subprocess.Popen(["openbox", "--sm-disable"], env=self.environ(self.folder),
                                           stdout=subprocess.DEVNULL, stderr=errors)
            managing = wait_for(lambda: manager.poll() is not None or "window id" in
                                self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"))
            if managing and manager.poll() is None:
                return manager
            manager.kill()
            manager.wait()
        raise RuntimeError("openbox did not manage the screen: " + read(log))

    def environ(self, home, bus=None):
        """The environment of a program on this desktop with its own HOME: the machine's session
        left out, this desktop's display, bus and runtime folder in."""
        env = {name: value for name, value in os.environ.items() if name not in MACHINE_SESSION}
        env.update(HOME=home, DISPLAY=self.display, **(bus or self.bus).environ())
        return env

    def x(self, *command):
        result = subprocess.run([str(part) for part in command], env=dict(os.environ, DISPLAY=self.display),
                                capture_output=True, text=True, timeout=20)
        return result.stdout

    def close(self):
        for process in (self.openbox, self.xvfb):
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.bus.close()
        shutil.rmtree(self.folder, ignore_errors=True)


DESKTOP = None


def setUpModule():
    global DESKTOP
    DESKTOP = Desktop()


def tearDownModule():
    DESKTOP.close()


class Bundle:
    """A staged application folder, with its own home and records."""

    def __init__(self, info=None, service="fake", web=f"{HERE}/fixture/web"):
        # Not under /tmp: WebKit's sandbox gives its web processes a /tmp of their own, where
        # the extension of a bundle staged in /tmp would not be found.
        staging = f"{BUILD}/app-window-tests"
        os.makedirs(staging, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="bundle-", dir=staging)
        os.makedirs(f"{self.root}/bin")
        os.makedirs(f"{self.root}/lib/qel-terminal")
        os.makedirs(f"{self.root}/share/qel-terminal")
        shutil.copy2(f"{BUILD}/bin/QELTerminal", f"{self.root}/bin/QELTerminal")
        shutil.copy2(f"{BUILD}/lib/qel-terminal/libqel-web-extension.so", f"{self.root}/lib/qel-terminal/")
        if service == "fake":
            shutil.copy2(f"{HERE}/fake_service.py", f"{self.root}/bin/qel-terminal-desktop")
        elif service == "real":
            for program in ("qel-terminal-desktop", "qel-terminal"):
                shutil.copy2(f"{BUILD}/bin/{program}", f"{self.root}/bin/{program}")
        shutil.copytree(web, f"{self.root}/share/qel-terminal/web")
        self.write_info(info or {"CFBundleIdentifier": "org.qel.terminal"})
        self.home = f"{self.root}/home"
        self.records = f"{self.root}/records"
        os.makedirs(self.home)
        os.makedirs(self.records)
        self.process = None

    def write_info(self, info):
        with open(f"{self.root}/share/qel-terminal/Info.json", "w") as out:
            json.dump(info, out)

    def start(self, mode="normal", cwd=None, extra_env=None, wrapper=()):
        env = DESKTOP.environ(self.home)
        # GTK and WebKit draw as they choose for themselves, as they do for users: with GL, here
        # Mesa's on Xvfb.
        env.update(QEL_FAKE_RECORD=self.records, QEL_FAKE_MODE=mode, NO_AT_BRIDGE="1", GTK_A11Y="none",
                   LSAN_OPTIONS=leaks.OPTIONS)
        env.update(extra_env or {})
        self.exit_seconds = (leaks.FULL_STACKS_EXIT_SECONDS if env["LSAN_OPTIONS"] == leaks.FULL_STACKS_OPTIONS
                             else 20)
        self.stderr = open(f"{self.root}/stderr", "w")
        self.process = subprocess.Popen([*wrapper, f"{self.root}/bin/QELTerminal"], env=env, cwd=cwd or self.home,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr)
        return self

    def window(self, timeout=90):
        def find():
            ids = DESKTOP.x("xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid)).split()
            return ids[0] if ids else None
        return wait_for(find, timeout)

    def title(self, window):
        return DESKTOP.x("xdotool", "getwindowname", window).rstrip("\n")

    def wait_title(self, window, expected, timeout=60):
        wait_for(lambda: self.title(window) == expected, timeout)
        return self.title(window)

    def record(self):
        text = wait_for(lambda: read(f"{self.records}/start.json"))
        return json.loads(text)

    def lines(self, name):
        return read(f"{self.records}/{name}").splitlines()

    def wait_line(self, name, wanted, timeout=60):
        return wait_for(lambda: any(wanted in line for line in self.lines(name)), timeout)

    def tile_names_taken(self, name):
        """How often the application has taken a tile's name (a test build says so on stderr)."""
        return read(f"{self.root}/stderr").splitlines().count(f"test: tile name {name}")

    def wait_tile_name(self, name, more_than=0):
        return wait_for(lambda: self.tile_names_taken(name) > more_than)

    def keys(self, window, *keys):
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        DESKTOP.x("xdotool", "key", "--clearmodifiers", *keys)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        pid = read(f"{self.records}/start.json") and json.loads(read(f"{self.records}/start.json")).get("pid")
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.stderr.close()

    def assert_clean_exit(self, test):
        status = self.process.wait(self.exit_seconds)
        errors = read(f"{self.root}/stderr")
        test.assertEqual(status, 0, errors[-3000:])
        test.assertNotIn("ERROR: AddressSanitizer", errors)
        test.assertNotIn("runtime error:", errors)
        self.assert_no_leak_of_its_own(test, errors)

    def assert_no_leak_of_its_own(self, test, errors=None):
        found = leaks.leaks_of_the_application(errors or read(f"{self.root}/stderr"), self.root)
        test.assertEqual(found, [], "\n\n".join(found)[-3000:])


def geometry(window):
    """The client area's absolute position and size, and its map state ("" once destroyed)."""
    info = {}
    for line in DESKTOP.x("xwininfo", "-id", window).splitlines():
        name, _, value = line.strip().partition(": ")
        info[name] = value
    return info


def picture(window):
    """The window's pixels as xwd gives them: rows of 0xRRGGBB values."""
    data = subprocess.run(["xwd", "-silent", "-id", window], env=dict(os.environ, DISPLAY=DESKTOP.display),
                          capture_output=True, timeout=20).stdout
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height, byte_order = fields[0], fields[4], fields[5], fields[7]
    bits_per_pixel, bytes_per_line, masks, colours = fields[11], fields[12], fields[14:17], fields[19]
    assert bits_per_pixel == 32, fields
    pixels = data[header_size + 12 * colours:]
    shifts = [(mask & -mask).bit_length() - 1 for mask in masks]
    rows = []
    for y in range(height):
        line = array.array("I", pixels[y * bytes_per_line:y * bytes_per_line + 4 * width])
        if (byte_order == 0) != (sys.byteorder == "little"):
            line.byteswap()
        rows.append([(((value & masks[0]) >> shifts[0]) << 16) | (((value & masks[1]) >> shifts[1]) << 8) |
                     ((value & masks[2]) >> shifts[2]) for value in line])
    return rows


def covered_box(window, colour):
    """A page painted all in `colour`: the size of its area, and the bounding box (x, y, width,
    height) of the other pixels inside it, relative to its top-left corner (None if none)."""
    rows = picture(window)
    painted = [(x, y) for y, row in enumerate(rows) for x, value in enumerate(row) if value == colour]
    if not painted:
        return None, None
    left, top = min(x for x, _ in painted), min(y for _, y in painted)
    right, bottom = max(x for x, _ in painted) + 1, max(y for _, y in painted) + 1
    other = [(x, y) for y in range(top, bottom) for x in range(left, right) if rows[y][x] != colour]
    area = (right - left, bottom - top)
    if not other:
        return area, None
    xs, ys = [x for x, _ in other], [y for _, y in other]
    return area, (min(xs) - left, min(ys) - top, max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)


def watch_notices(test, path):
    """Records the window-state notices on the session bus into `path`, from the moment this
    returns (the monitor has lost its own bus name once it listens)."""
    out = open(path, "w")
    test.addCleanup(out.close)
    monitor = subprocess.Popen(["dbus-monitor", "--address", DESKTOP.bus_address,
                                "type='signal',interface='org.qel.Terminal.WindowState'"],
                               stdout=out, stderr=subprocess.DEVNULL)
    test.addCleanup(lambda: (monitor.terminate(), monitor.wait()))
    test.assertTrue(wait_for(lambda: "member=NameLost" in read(path)))


def frame_top(box):
    """The top of the window manager's frame around a client area, from xwininfo: the client's
    place on the screen less its place inside its parent, the frame."""
    return int(box["Absolute upper-left Y"]) - int(box["Relative upper-left Y"])


def centred(window, grown=0):
    """Whether the window's frame is centred on the screen (1600x1200), where a fresh application
    puts its main window once it is mapped: a test that reads the main window's place waits for
    this first, or the application's own move may come after the reading. A window whose content
    can come after it was placed keeps its top and grows downwards, by at most `grown` pixels."""
    box = geometry(window)
    if "Relative upper-left X" not in box:
        return False
    # The frame's bottom border, which xwininfo does not tell, is a few pixels at most.
    left, top = int(box["Relative upper-left X"]), int(box["Relative upper-left Y"])
    width, height = int(box["Width"]) + 2 * left, int(box["Height"]) + top + left
    below_centre = frame_top(box) + height / 2 - 600
    return (abs(int(box["Absolute upper-left X"]) - left + width / 2 - 800) <= 2 and
            -4 <= below_centre <= 4 + grown / 2)


def panel_placed(main_box, panel):
    """Whether the panel sits where the main window's frame (`main_box`, read while it was
    shown) puts it: right edges aligned, the panel's frame ending 560 below the main frame's
    top. Both frames have the same borders, so the client areas show it."""
    box = geometry(panel)
    edge = lambda box, name: int(box[f"Absolute upper-left {name}"])
    return (abs(edge(box, "X") + 390 - edge(main_box, "X") - int(main_box["Width"])) <= 4 and
            abs(edge(box, "Y") - frame_top(main_box)) <= 8)


def visible_tiles():
    return DESKTOP.x("xdotool", "search", "--onlyvisible", "--name", "^QEL Workspace$").split()


def activate_test_hook(test, name, parameter="[]", application="org.qel.terminal"):
    """The test hooks are application actions of test builds only."""
    result = subprocess.run(["gdbus", "call", "--session", "--dest", application,
                             "--object-path", "/" + application.replace(".", "/"), "--method",
                             "org.gtk.Actions.Activate", name, parameter, "{}"],
                            env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=DESKTOP.bus_address),
                            capture_output=True, text=True, timeout=20)
    if name in result.stderr:
        test.skipTest("built without QEL_APP_TEST_HOOKS")
    test.assertEqual(result.returncode, 0, result.stderr)


def page_value(test, bundle, script, view="test-main-read", application="org.qel.lab.terminal"):
    """The script's value in a page of the application ("test-main-read", "test-panel-read" or
    "test-tile-read"), or None when it does not answer within 10 s."""
    answer = f"{bundle.root}/page-answer"
    if os.path.exists(answer):
        os.remove(answer)
    activate_test_hook(test, view, f"[<{json.dumps(answer + chr(10) + script)}>]", application)
    return wait_for(lambda: read(answer, None), 10)


def activate_crash_hook(test):
    activate_test_hook(test, "test-crash")


def drag(source_window, target_window, point=None):
    """Drags from the middle-left of the drag source into the target, with real pointer moves,
    and drops there. `point` is where in the target window it is dropped, reached from outside
    the window without crossing anything else in it (by default a point of its workspace,
    across the window). The pointer leaves the drag source only once the drag has begun, and
    moves on inside the target only once the target has answered the last point: a drag tells a
    target no point while an answer is due, so a move made earlier would be lost. Returns how the
    drag ended, as the drag source reports it: "finished 1" when the target took the drop."""
    report = lambda: read(DRAG_OUTPUT[source_window]).splitlines()
    answers = lambda: [line for line in report() if line.startswith("status ")]

    def move_over_target(*place):
        known = len(answers())
        DESKTOP.x("xdotool", "mousemove", "--sync", *place)
        if not wait_for(lambda: len(answers()) > known):
            raise AssertionError(f"the drag got no answer at {place}: {report()}")

    DESKTOP.x("xdotool", "windowmove", "--sync", source_window, 0, 0)
    DESKTOP.x("xdotool", "windowmove", "--sync", target_window, 300, 100)
    DESKTOP.x("xdotool", "mousemove", "--sync", 100, 100, "mousedown", "1")
    DESKTOP.x("xdotool", "mousemove", "--sync", 120, 300)  # below the drag source, on no window
    if not wait_for(lambda: "begin" in report()):
        raise AssertionError(f"the drag did not begin: {report()}")
    if point:
        for step in (20, 10, 0):
            move_over_target("--window", target_window, point[0] - step, point[1])
    else:
        for x in range(360, 900, 60):
            move_over_target(x, 300)
        move_over_target(900, 400)
    # A web view answers at once, and accepts only once its page has seen the drag.
    wait_for(lambda: answers()[-1:] == ["status 1"], 20)
    DESKTOP.x("xdotool", "mouseup", "1")
    ended = lambda: [line for line in report() if line.startswith(("finished ", "cancelled "))]
    return (wait_for(ended) or [None])[0]


# What each drag source window printed: the steps of its drags.
DRAG_OUTPUT = {}


def start_drag_source(test, *paths):
    search = lambda: DESKTOP.x("xdotool", "search", "--onlyvisible", "--name", "^qel drag source$").split()
    known = set(search())
    output = tempfile.NamedTemporaryFile(prefix="qel-drag-source-", delete=False)
    test.addCleanup(os.unlink, output.name)
    # On the test's own session bus: looking for one elsewhere slows its start.
    source = subprocess.Popen([f"{BUILD}/bin/qel_drag_source", *paths],
                              env=dict(DESKTOP.environ(DESKTOP.folder), NO_AT_BRIDGE="1"),
                              stdout=output, stderr=subprocess.DEVNULL)
    output.close()
    test.addCleanup(lambda: (source.kill(), source.wait()))
    window = wait_for(lambda: [found for found in search() if found not in known])
    test.assertTrue(window)
    DRAG_OUTPUT[window[0]] = output.name
    return window[0]


def type_pasted_line(window, head, tail):
    """`echo head`, the paste key, `tail` and Enter, typed quickly, so that on a busy machine
    keys are still on their way to the page when the paste key comes."""
    DESKTOP.x("xdotool", "windowactivate", "--sync", window)
    keys = lambda text: ["space" if character == " " else character for character in text]
    DESKTOP.x("xdotool", "key", "--delay", "5", *keys(f"echo {head}"), "ctrl+shift+v", *keys(tail), "Return")


class WindowTest(unittest.TestCase):
    def bundle(self, **options):
        bundle = Bundle(**options)
        self.addCleanup(lambda: shutil.rmtree(bundle.root, ignore_errors=True))
        self.addCleanup(bundle.stop)
        return bundle

    def lab_bundle(self):
        """The real service, qel-terminal and web client, with a private state folder."""
        state = tempfile.mkdtemp(prefix="qel-app-state-")
        self.addCleanup(lambda: shutil.rmtree(state, ignore_errors=True))
        bundle = self.bundle(service="real", web=f"{BUILD}/share/qel-terminal/web",
                             info={"CFBundleIdentifier": "org.qel.lab.terminal", "QELLabStateDirectory": state,
                                   "QELLabAllowCreate": True})
        return bundle, state

    def lab_with_two_shells(self):
        """A lab bundle with two bash sessions, the first of which the workspace restores: returns
        the bundle, the output of a session and the sessions."""
        bundle, state = self.lab_bundle()
        terminal = f"{bundle.root}/bin/qel-terminal"
        cli = lambda *args: subprocess.run([terminal, "--state-dir", state, *args], capture_output=True,
                                           text=True, timeout=30, env=dict(os.environ, SHELL="/bin/bash")).stdout
        output = lambda session: bytes(json.loads(cli("read", session) or "{}").get("data", [])).decode("utf-8", "replace")
        sessions = [cli("new", "--", "/bin/bash", "--norc", "--noprofile").strip() for _ in range(2)]
        for session in sessions:
            self.assertRegex(session, r"^[0-9a-f]{32}$")
            self.addCleanup(cli, "stop", session)
            self.assertTrue(wait_for(lambda: "bash-" in output(session)), output(session))
        with open(f"{state}/ui-state.json", "w") as out:
            json.dump({"last_session": sessions[0]}, out)
        return bundle, output, sessions

    def clipboard(self, *args, **options):
        return subprocess.Popen([f"{BUILD}/bin/qel_clipboard", *args], stderr=subprocess.DEVNULL,
                                env=dict(DESKTOP.environ(DESKTOP.folder), NO_AT_BRIDGE="1"), **options)

    def put_on_clipboard(self, text):
        """Another program puts the text on the clipboard and serves it while the test runs."""
        owner = self.clipboard("set", text, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (owner.kill(), owner.wait(), owner.stdout.close()))
        self.assertEqual(owner.stdout.readline(), b"owned\n")

    def clipboard_text(self):
        """The clipboard's text, as another program reads it."""
        reader = self.clipboard("get", stdout=subprocess.PIPE)
        text, _ = reader.communicate(timeout=20)
        return text.decode("utf-8", "replace")

    def service_of(self, bundle):
        """The pid of the application's own qel-terminal-desktop child."""
        children = lambda: [pid for pid in os.listdir("/proc") if pid.isdigit() and
                            read(f"/proc/{pid}/stat").split(")")[-1].split()[1:2] == [str(bundle.process.pid)]]
        service = wait_for(lambda: [pid for pid in children()
                                    if "qel-terminal-desktop" in read(f"/proc/{pid}/cmdline")], 20)
        self.assertTrue(service)
        # One left behind by a failure ends with the test.
        self.addCleanup(lambda: gone(service[0]) or "qel-terminal-desktop" not in read(f"/proc/{service[0]}/cmdline")
                        or os.kill(int(service[0]), signal.SIGTERM))
        return service[0]


class Launch(WindowTest):
    def test_window_service_arguments_descriptors_and_page(self):
        bundle = self.bundle()
        bundle.start(cwd="/")
        window = bundle.window()
        self.assertIsNotNone(window, read(f"{bundle.root}/stderr")[-2000:])
        self.assertEqual(bundle.title(window), TITLE)
        geometry = DESKTOP.x("xdotool", "getwindowgeometry", window)
        self.assertIn("Geometry: 1220x800", geometry)
        record = bundle.record()
        bin_dir = f"{bundle.root}/bin"
        hostname = record["argv"][7]
        self.assertEqual(record["argv"], [
            "--resource-binary", f"{bin_dir}/qel-terminal-resources",
            "--assets", f"{bundle.root}/share/qel-terminal/web",
            "--session-binary", f"{bin_dir}/qel-terminal",
            "--name", hostname, "--kind", "laptop"])
        self.assertTrue(0 < len(hostname) <= 40)
        self.assertEqual(record["cwd"], "/")
        self.assertEqual(record["environ"]["QEL_FAKE_MODE"], "normal")
        self.assertEqual(record["environ"]["HOME"], bundle.home)
        self.assertEqual(sorted(record["descriptors"]), ["0", "1", "2"])
        self.assertEqual(record["descriptors"]["0"], "/dev/null")  # the application's own stdin
        self.assertTrue(record["descriptors"]["1"].startswith("pipe:"))
        # Read for the reason the service gives when it stops.
        self.assertTrue(record["descriptors"]["2"].startswith("pipe:"))
        self.assertNotEqual(record["descriptors"]["2"], record["descriptors"]["1"])
        self.assertTrue(bundle.wait_line("page.log", "loaded / fragment=capability recover=false"))
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        self.assertEqual(bundle.lines("requests")[0], "GET /")
        for line in bundle.lines("requests"):
            self.assertNotIn(CAPABILITY, line)
        # GTK chose its GL renderer by itself, as on users' desktops (a test build names it).
        if "QEL_APP_TEST_HOOKS:BOOL=ON" in read(f"{BUILD}/CMakeCache.txt"):
            renderer = lambda: [line for line in read(f"{bundle.root}/stderr").splitlines()
                                if line.startswith("test: renderer ")]
            self.assertEqual(wait_for(renderer), ["test: renderer GskGLRenderer"])

    def test_failure_titles(self):
        cases = [
            ({"mode": "exit"}, None, f"{TITLE} {DASH} service stopped; reopen the app"),
            ({"mode": "exit-later"}, None, f"{TITLE} {DASH} service stopped; reopen the app"),
            ({}, {"CFBundleIdentifier": "org.qel.terminal", "QELWorkspaceConfig": "/nonexistent"},
             f"{TITLE} {DASH} workspace configuration unavailable"),
        ]
        for start, info, expected in cases:
            with self.subTest(expected=expected, start=start):
                bundle = self.bundle(info=info)
                bundle.start(**start)
                window = bundle.window()
                self.assertEqual(bundle.wait_title(window, expected), expected)
                bundle.stop()
        # No service program at all: the launch fails.
        bundle = self.bundle(service="none")
        bundle.start()
        window = bundle.window()
        expected = f"{TITLE} {DASH} could not start local service"
        self.assertEqual(bundle.wait_title(window, expected), expected)

    def test_lab_build_makes_a_private_runtime_or_says_it_cannot(self):
        info = {"CFBundleIdentifier": "org.qel.lab.terminal"}
        bundle = self.bundle(info=info)
        bundle.start()
        window = bundle.window()
        expected = f"QEL Terminal Lab {DASH} isolated sessions"
        self.assertEqual(bundle.wait_title(window, expected), expected)
        argv = bundle.record()["argv"]
        state = argv[argv.index("--state-dir") + 1]
        self.addCleanup(shutil.rmtree, state, True)
        self.assertRegex(state, "^/tmp/qel-maclab-[A-Za-z0-9]{6}$")
        self.assertEqual(os.stat(state).st_mode & 0o777, 0o700)
        self.assertEqual(argv[argv.index("--state-dir") + 2], "--disable-vault")
        self.assertNotIn("--attach-only", argv)
        bundle.stop()
        # Where no folder can be made in /tmp (read-only in a mount namespace of its own), the
        # title says so and no service starts.
        if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
            self.skipTest("no mount namespaces here")
        bundle = self.bundle(info=info)
        read_only_tmp = 'mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && exec "$0"'
        bundle.start(wrapper=["unshare", "--mount", "sh", "-c", read_only_tmp])
        window = bundle.window()
        expected = f"QEL Terminal Lab {DASH} cannot create private runtime"
        self.assertEqual(bundle.wait_title(window, expected), expected, read(f"{bundle.root}/stderr")[-2000:])
        time.sleep(0.5)
        self.assertEqual(os.listdir(bundle.records), [])

    def test_unacceptable_first_line_keeps_waiting(self):
        for mode in ("wrong", "silent"):
            with self.subTest(mode=mode):
                bundle = self.bundle()
                bundle.start(mode=mode)
                window = bundle.window()
                self.assertTrue(bundle.wait_line("events", "printed" if mode == "wrong" else "silent"))
                time.sleep(1.0)
                self.assertEqual(bundle.title(window), TITLE)
                self.assertEqual(bundle.lines("requests"), [])
                bundle.stop()

    def test_split_line_is_read_whole(self):
        bundle = self.bundle()
        bundle.start(mode="split")
        bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "loaded / fragment=capability"))

    def test_waiting_title_and_recovery(self):
        bundle = self.bundle()
        bundle.start(mode="late")
        window = bundle.window()
        waiting = f"{TITLE} {DASH} waiting for the workspace service"
        self.assertEqual(bundle.wait_title(window, waiting), waiting)
        with open(f"{bundle.records}/serve", "w"):  # the service answers from now on
            pass
        self.assertTrue(bundle.wait_line("page.log", "loaded / fragment=capability"))
        self.assertEqual(bundle.wait_title(window, TITLE), TITLE)

    def test_pinned_workspace_starts_no_service(self):
        bundle = self.bundle()
        env = dict(os.environ, QEL_FAKE_RECORD=bundle.records)
        service = subprocess.Popen([f"{bundle.root}/bin/qel-terminal-desktop"], env=env, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (service.kill(), service.wait()))
        url = service.stdout.readline().decode().strip()
        os.remove(f"{bundle.records}/start.json")
        pinned = f"{bundle.home}/pinned.json"
        with open(pinned, "w") as out:
            json.dump({"address": url[len("http://"):url.index("/#")], "capability": CAPABILITY.upper()}, out)
        os.chmod(pinned, 0o600)
        bundle.write_info({"CFBundleIdentifier": "org.qel.terminal", "QELWorkspaceConfig": pinned})
        bundle.start()
        window = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "loaded / fragment=capability"))
        self.assertEqual(bundle.title(window), TITLE)
        self.assertFalse(os.path.exists(f"{bundle.records}/start.json"))  # nothing launched
        os.chmod(pinned, 0o640)
        bundle.stop()
        bundle.start()
        window = bundle.window()
        expected = f"{TITLE} {DASH} workspace configuration unavailable"
        self.assertEqual(bundle.wait_title(window, expected), expected)


class Keyring(WindowTest):
    def test_desktop_keyring_without_a_login_keyring_never_keeps_the_window_dark(self):
        """A fresh home on a desktop whose keyring has no login keyring yet, with a prompter that
        would ask for one on the display: the real service asks nothing, and the workspace is
        live as soon as usual."""
        state = tempfile.mkdtemp(prefix="qel-app-state-")
        self.addCleanup(shutil.rmtree, state, True)
        bundle = self.bundle(service="real", web=f"{BUILD}/share/qel-terminal/web")
        # The real service with a private state folder, which only lab builds would pass.
        service = f"{bundle.root}/bin/qel-terminal-desktop"
        os.rename(service, f"{service}.real")
        with open(service, "w") as out:
            out.write(f'#!/bin/sh\nexec "{service}.real" "$@" --state-dir "{state}"\n')
        os.chmod(service, 0o755)
        # A session bus of the bundle's home, on which the keyring daemon and its prompter start
        # on demand.
        bus = SessionBus(bundle.home, DESKTOP.display)
        self.addCleanup(bus.close)
        bundle.start(extra_env={**bus.environ(), "QEL_VAULT_KEY_STORE": "secret-service"})
        self.assertIsNotNone(bundle.window())
        self.assertTrue(wait_for(lambda: '"app"' in read(f"{state}/ui-state.json"), 30),
                        window_titles())
        self.assertFalse(os.path.exists(f"{bundle.home}/.local/share/keyrings/login.keyring"))


def gone(pid):
    """Whether the process has ended (a zombie that its new parent has not reaped yet counts)."""
    return not os.path.exists(f"/proc/{pid}") or read(f"/proc/{pid}/stat").split(")")[-1].split()[:1] in ([], ["Z"])


def window_titles():
    """Titles of the windows on the display, a keyring's prompt among them when there is one."""
    ids = DESKTOP.x("xdotool", "search", "--onlyvisible", "--name", ".").split()
    return [DESKTOP.x("xdotool", "getwindowname", window).strip() for window in ids]


class Quit(WindowTest):
    def quit_by(self, how, extra_env=None):
        bundle = self.bundle()
        bundle.start(extra_env=extra_env)
        window = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        if how == "window":
            DESKTOP.x("wmctrl", "-i", "-c", window)
        elif how == "keys":
            bundle.keys(window, "ctrl+shift+q")
        else:
            bundle.process.send_signal(signal.SIGTERM)
        bundle.assert_clean_exit(self)
        self.assertTrue(bundle.wait_line("signals", "SIGTERM"))
        self.assertEqual(bundle.lines("signals"), ["SIGTERM"])
        return bundle

    def test_closing_the_window(self):
        self.quit_by("window")

    def test_quit_keys(self):
        self.quit_by("keys")

    def test_sigterm(self):
        self.quit_by("signal")

    def skip_without_the_leak_check(self):
        if "QEL_SANITIZE:STRING=address" not in read(f"{BUILD}/CMakeCache.txt"):
            self.skipTest("built without the leak check")

    def test_a_leak_of_a_library_unloaded_before_exit_leaves_the_exit_clean(self):
        """GIO loads the modules of GIO_EXTRA_MODULES and unloads them again, as GTK does with the
        graphics driver it probes; this module loses memory as it loads. By the exit it is gone:
        LeakSanitizer reports its leak without a module, or with a file mapped since where the
        module was, and the leak is not the application's."""
        self.skip_without_the_leak_check()
        bundle = self.quit_by("keys", {"GIO_EXTRA_MODULES": f"{BUILD}/test-gio-modules"})
        self.assertIn("Direct leak of 1357 byte(s)", read(f"{bundle.root}/stderr"))

    def test_a_leak_of_its_own_fails_the_exit_check(self):
        """A test build loses memory of its own on request: with new[], through g_strdup, through
        g_strdup_printf (whose string the C library allocates deep inside GLib), as an object it
        never unreferences (a GFile, which GIO makes through inner functions of its own), and what
        Xlib hands out (size hints, a window's property), which no introspection file declares.
        The leak check at exit reports each by the application's own function, and the clean exit
        check fails."""
        self.skip_without_the_leak_check()
        lost = {"test-leak": "lose_memory", "test-leak-glib": "lose_glib_memory",
                "test-leak-formatted": "lose_formatted_text", "test-leak-object": "lose_object"}
        lost_in_the_pane = ["lose_size_hints", "lose_window_property"]
        bundle = self.bundle()
        # Whole stacks: the fast unwinder loses the frames above GLib's allocator.
        bundle.start(extra_env=leaks.FULL_STACKS_ENVIRONMENT)
        window = bundle.window(leaks.FULL_STACKS_WINDOW_SECONDS)
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        for hook in lost:
            activate_test_hook(self, hook)
        activate_test_hook(self, "browser-test", "[<'lose-x11-memory'>]")
        bundle.keys(window, "ctrl+shift+q")
        with self.assertRaises(AssertionError):
            bundle.assert_clean_exit(self)
        found = leaks.leaks_of_the_application(read(f"{bundle.root}/stderr"), bundle.root)
        for function in [*lost.values(), *lost_in_the_pane]:
            with self.subTest(function):
                self.assertTrue([leak for leak in found if re.search(rf" in (\S+::)?{function}\b", leak)], found)

    def test_a_web_process_that_cannot_start_ends_the_application_and_its_service(self):
        """WebKit's sandbox cannot start its bus proxy, and so the web process, when the folder of
        the accessibility bus it would proxy is missing (as when test desktops shared one): one
        line says so, the application ends with status 1 rather than aborting, and its service
        ends too, however far its start had come."""
        bundle = self.bundle()
        bundle.start(extra_env={"AT_SPI_BUS_ADDRESS": f"unix:path={bundle.root}/no-such-folder/bus"})
        status = bundle.process.wait(90)
        stderr = read(f"{bundle.root}/stderr")
        self.assertEqual(status, 1, stderr[-3000:])
        bundle.assert_no_leak_of_its_own(self)
        lines = [line for line in stderr.splitlines() if line.startswith("QELTerminal: ")]
        self.assertEqual(len(lines), 1, stderr[-3000:])
        self.assertTrue(lines[0].startswith("QELTerminal: WebKit could not start its web process; quitting ("), lines)
        service = f"{bundle.root}/bin/qel-terminal-desktop"
        running = lambda: [pid for pid in os.listdir("/proc") if pid.isdigit() and not gone(pid) and
                           service in read(f"/proc/{pid}/cmdline").split("\0")]
        self.assertTrue(wait_for(lambda: not running(), 20), [read(f"/proc/{pid}/status") for pid in running()])

    def end_with_real_service(self, how):
        bundle, state = self.lab_bundle()
        terminal = f"{bundle.root}/bin/qel-terminal"
        session = subprocess.run([terminal, "--state-dir", state, "new", "--", "sleep", "600"],
                                 capture_output=True, text=True, timeout=30).stdout.strip()
        self.assertTrue(session)
        self.addCleanup(lambda: subprocess.run([terminal, "--state-dir", state, "stop", session],
                                               capture_output=True, timeout=30))
        bundle.start()
        window = bundle.window()
        expected = f"{TITLE} {DASH} shared session view"
        self.assertEqual(bundle.wait_title(window, expected), expected)
        service = self.service_of(bundle)
        if how == "keys":
            bundle.keys(window, "ctrl+shift+q")
            bundle.assert_clean_exit(self)
        else:
            bundle.process.send_signal(signal.SIGKILL)
            self.assertEqual(bundle.process.wait(20), -signal.SIGKILL)
        self.assertTrue(wait_for(lambda: gone(service)), read(f"/proc/{service}/cmdline"))
        listed = subprocess.run([terminal, "--state-dir", state, "list"], capture_output=True, text=True, timeout=30)
        self.assertIn(session, listed.stdout)

    def test_real_service_ends_and_its_keepers_live_on(self):
        self.end_with_real_service("keys")

    def test_killed_application_takes_its_service_along_and_its_keepers_live_on(self):
        """An application that ends without quitting (SIGKILL here, a crash alike) leaves no
        service running without a window."""
        self.end_with_real_service("kill")

    def test_quit_after_failed_launch_signals_nothing(self):
        bundle = self.bundle(service="none")
        bundle.start()
        bundle.window()
        bundle.process.send_signal(signal.SIGTERM)
        bundle.assert_clean_exit(self)


class Commands(WindowTest):
    def test_menu_keys_and_bridge_reach_the_page(self):
        bundle = self.bundle()
        bundle.start()
        window = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        bundle.keys(window, "ctrl+shift+t")
        self.assertTrue(bundle.wait_line("page.log", "newTab"))
        bundle.keys(window, "ctrl+shift+r")
        self.assertTrue(bundle.wait_line("page.log", "reload"))
        bundle.keys(window, "ctrl+shift+b")
        self.assertTrue(bundle.wait_line("page.log", "show"))
        # Bridge messages from the page: list, then full screen and back.
        bundle.keys(window, "F1")
        # The browser's tab list: empty, or the first new tab once its filter has compiled.
        self.assertTrue(bundle.wait_line("page.log", "receive ["))
        bundle.keys(window, "F2")
        fullscreen = lambda: "_NET_WM_STATE_FULLSCREEN" in DESKTOP.x("xprop", "-id", window, "_NET_WM_STATE")
        self.assertTrue(wait_for(fullscreen))
        bundle.keys(window, "F2")
        self.assertTrue(wait_for(lambda: not fullscreen()))


class Crash(WindowTest):
    def test_crashed_page_is_reloaded_with_the_recovery_flag(self):
        bundle = self.bundle()
        bundle.start()
        window = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        activate_crash_hook(self)
        self.assertTrue(bundle.wait_line("page.log", "loaded / fragment=capability recover=true"))
        self.assertEqual(bundle.title(window), TITLE)


class Panel(WindowTest):
    def test_minimize_posts_the_notice_and_shows_the_panel(self):
        bundle = self.bundle()
        bundle.start()
        window = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        watch_notices(self, f"{bundle.root}/notices")
        find_panel = lambda: DESKTOP.x("xdotool", "search", "--onlyvisible", "--name", "^Mini Bridge$").split()
        self.assertTrue(wait_for(lambda: centred(window)), geometry(window))
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        main_box = geometry(window)
        before = screen.screen(DESKTOP.display)
        DESKTOP.x("xdotool", "windowminimize", "--sync", window)
        panel = wait_for(find_panel)
        self.assertTrue(panel)
        # Placed by the main window's frame as it was before the window manager animated it away.
        self.assertTrue(wait_for(lambda: panel_placed(main_box, panel[0])), (main_box, geometry(panel[0])))
        self.assertTrue(wait_for(lambda: '"minimized"' in read(f"{bundle.root}/notices")))
        self.assertIn('string "org.qel.terminal"', read(f"{bundle.root}/notices"))
        self.assertTrue(bundle.wait_line("page.log", "loaded /bridge.html fragment=capability"))
        shown = screen.wait_shown(DESKTOP.display, panel[0], before)
        self.assertTrue(shown.shown(), shown)
        self.assertIn("_NET_WM_STATE_ABOVE", DESKTOP.x("xprop", "-id", panel[0], "_NET_WM_STATE"))
        self.assertIn("_NET_WM_WINDOW_TYPE_UTILITY", DESKTOP.x("xprop", "-id", panel[0], "_NET_WM_WINDOW_TYPE"))
        self.assertIn("Geometry: 390x560", DESKTOP.x("xdotool", "getwindowgeometry", panel[0]))
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        self.assertTrue(wait_for(lambda: '"restored"' in read(f"{bundle.root}/notices")))
        self.assertTrue(wait_for(lambda: not find_panel()))
        DESKTOP.x("xdotool", "windowminimize", "--sync", window)
        self.assertEqual(wait_for(find_panel), panel)
        above = lambda: "_NET_WM_STATE_ABOVE" in DESKTOP.x("xprop", "-id", panel[0], "_NET_WM_STATE")
        self.assertTrue(wait_for(above))  # asked again: the window manager forgot it while hidden
        self.assertTrue(wait_for(lambda: read(f"{bundle.root}/notices").count('"minimized"') == 2))
        time.sleep(0.5)  # time for a second load of the page, which must not come
        self.assertEqual(bundle.lines("requests").count("GET /bridge.html"), 1)


class Tiles(WindowTest):
    def open_app(self):
        bundle = self.bundle()
        bundle.start()
        window = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        return bundle, window

    def open_tile(self, bundle, window, key, known=()):
        bundle.keys(window, key)
        tile = wait_for(lambda: [t for t in visible_tiles() if t not in known])
        self.assertTrue(tile, bundle.lines("page.log"))
        return tile[0]

    def test_tile_window_place_refusals_and_answered_close(self):
        bundle, window = self.open_app()
        before = screen.screen(DESKTOP.display)
        tile = self.open_tile(bundle, window, "F5")
        self.assertTrue(bundle.wait_line("page.log", "loaded /tiles-popout.html fragment=none"))
        tile_box, main_box = geometry(tile), geometry(window)
        self.assertEqual((tile_box["Width"], tile_box["Height"]), ("760", "600"))
        # 40 right of the main window, its bottom 40 above the main window's bottom (the same
        # window manager borders on both, so the client areas show it too).
        placed = lambda: (int(geometry(tile)["Absolute upper-left X"]) - int(main_box["Absolute upper-left X"]),
                          int(main_box["Absolute upper-left Y"]) + int(main_box["Height"]) -
                          int(geometry(tile)["Absolute upper-left Y"]) - 600)
        self.assertEqual(wait_for(lambda: placed() == (40, 40)) and placed(), (40, 40), (tile_box, main_box))
        # There, wholly within the main window, the screen shows the tile's page.
        shown = screen.wait_shown(DESKTOP.display, tile, before)
        self.assertTrue(shown.shown(), shown)
        # Requests that are no tile page open nothing and reach no server.
        for key in "123456":
            bundle.keys(window, key)
        self.assertTrue(bundle.wait_line("page.log", "open http://localhost"))
        time.sleep(1.0)
        self.assertEqual(visible_tiles(), [tile])
        opened = [line for line in bundle.lines("page.log") if line.startswith("open ")]
        self.assertEqual([line.endswith(" none") for line in opened], [False] + [True] * 6, opened)
        self.assertEqual([line for line in bundle.lines("requests") if "tiles-popout" in line or "other" in line],
                         ["GET /tiles-popout.html"])
        # Minimizing a tile posts no window-state notice and shows no panel.
        notices = f"{bundle.root}/notices"
        watch_notices(self, notices)
        DESKTOP.x("xdotool", "windowminimize", "--sync", tile)
        time.sleep(1.0)  # time for a notice or a panel that must not come
        self.assertNotIn("state", read(notices))
        self.assertEqual(DESKTOP.x("xdotool", "search", "--onlyvisible", "--name", "^Mini Bridge$"), "")
        # The user closes it: the page hears {"id":"answer"}, answers, and the window ends.
        # (Ended, not hidden: an unanswered close only hides the window.)
        self.assertTrue(bundle.wait_tile_name("answer"))
        DESKTOP.x("xdotool", "windowactivate", "--sync", tile)
        DESKTOP.x("wmctrl", "-i", "-c", tile)
        self.assertTrue(bundle.wait_line("page.log", 'popout-close {"id":"answer"}'))
        self.assertTrue(wait_for(lambda: not geometry(tile)))
        bundle.keys(window, "ctrl+shift+t")  # the main page lives on
        self.assertTrue(bundle.wait_line("page.log", "newTab"))

    def test_unanswered_close_hides_until_close_popout_and_hidden_tiles_do_not_keep_it_running(self):
        bundle, window = self.open_app()
        tile = self.open_tile(bundle, window, "F6")
        self.assertTrue(bundle.wait_tile_name("quiet"))  # taken once the page finished loading
        closed = time.monotonic()
        DESKTOP.x("wmctrl", "-i", "-c", tile)
        self.assertTrue(bundle.wait_line("page.log", 'popout-close {"id":"quiet"}'))
        self.assertTrue(wait_for(lambda: geometry(tile).get("Map State") == "IsUnMapped"))
        self.assertGreaterEqual(time.monotonic() - closed, 1.9)  # hidden 2 s after the close, never sooner
        self.assertEqual(geometry(tile).get("Map State"), "IsUnMapped")  # hidden, still there
        bundle.keys(window, "c")
        self.assertTrue(wait_for(lambda: not geometry(tile)))
        # Another unanswered one, hidden: closing the main window quits all the same.
        taken = bundle.tile_names_taken("quiet")
        tile = self.open_tile(bundle, window, "F6")
        self.assertTrue(bundle.wait_tile_name("quiet", taken))
        DESKTOP.x("wmctrl", "-i", "-c", tile)
        self.assertTrue(wait_for(lambda: geometry(tile).get("Map State") == "IsUnMapped"))
        DESKTOP.x("wmctrl", "-i", "-c", window)
        bundle.assert_clean_exit(self)
        self.assertTrue(bundle.wait_line("signals", "SIGTERM"))

    def test_tile_page_closes_itself_and_a_tile_opens_a_tile(self):
        bundle, window = self.open_app()
        tile = self.open_tile(bundle, window, "F6")
        self.assertTrue(bundle.wait_line("page.log", "loaded /tiles-popout.html"))
        self.assertTrue(bundle.wait_tile_name("quiet"))
        second = self.open_tile(bundle, tile, "F5", known=[tile])
        self.assertTrue(wait_for(lambda: len(visible_tiles()) == 2))
        bundle.keys(tile, "x")  # window.close() in the "quiet" tile's page
        self.assertTrue(bundle.wait_line("page.log", 'popout-close {"id":"quiet"}'))
        self.assertTrue(wait_for(lambda: not geometry(tile)))
        self.assertEqual(visible_tiles(), [second])
        self.assertIsNone(bundle.process.poll())

    def test_main_page_crash_closes_every_tile(self):
        bundle, window = self.open_app()
        first = self.open_tile(bundle, window, "F5")
        second = self.open_tile(bundle, window, "F6", known=[first])
        activate_crash_hook(self)
        self.assertTrue(wait_for(lambda: not geometry(first) and not geometry(second)))
        self.assertTrue(bundle.wait_line("page.log", "loaded / fragment=capability recover=true"))
        self.assertFalse([line for line in bundle.lines("page.log") if line.startswith("popout-close")])


class FirstFrames(WindowTest):
    """A new window shows the workspace's ground from its first frame until its page paints, at
    the place where it stays. The page is held back until GTK has drawn the window (a test
    build says when), so that what the window shows without it is seen."""
    GROUND = 0x111519
    PAGE = 0x1E6FA8  # the fixture's tile and panel pages

    def watch(self, bundle, title, show):
        search = lambda: DESKTOP.x("xdotool", "search", "--name", f"^{title}$").split()
        known = set(search())
        drawn = lambda: f"test: first frame {title}" in read(f"{bundle.root}/stderr").splitlines()
        release = f"{bundle.records}/release"

        def done(looks):
            if not os.path.exists(release) and drawn():
                open(release, "w").close()
            return bool(looks) and looks[-1].colours[self.PAGE] >= 0.8 * sum(looks[-1].colours.values())

        show()
        looks = screen.watch_first_frames(DESKTOP.display, lambda: next(iter(set(search()) - known), None), done)
        self.assertTrue(looks, f"{title} never showed")
        self.assertTrue(os.path.exists(release), f"{title}: GTK never drew it")
        boxes = [look.box for look in looks]
        self.assertEqual([box for box in boxes if box != boxes[-1]], [], f"{title} moved after it was shown")
        before_page = [look for look in looks if not look.colours[self.PAGE]]
        self.assertTrue(before_page, f"{title}: its page showed at once")
        for look in before_page:
            self.assertEqual(set(look.colours), {self.GROUND}, f"{title}: {look.colours.most_common(4)}")
        self.assertGreaterEqual(looks[-1].colours[self.PAGE], 0.8 * sum(looks[-1].colours.values()), title)
        return boxes[-1]

    def test_tile_and_panel_show_the_ground_where_they_stay(self):
        bundle = self.bundle()
        bundle.start(extra_env={"QEL_FAKE_HOLD": "/tiles-popout.html,/bridge.html"})
        window = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        self.assertTrue(wait_for(lambda: centred(window)), geometry(window))
        main, main_box = screen.client_box(DESKTOP.display, window), geometry(window)
        tile = self.watch(bundle, "QEL Workspace", lambda: bundle.keys(window, "F5"))
        self.assertEqual(tile, (main[0] + 40, main[1] + main[3] - 40 - 600, 760, 600), main)
        os.remove(f"{bundle.records}/release")
        panel = self.watch(bundle, "Mini Bridge", lambda: activate_test_hook(self, "bridge-mini"))
        # Its right edge on the main window's, its frame's bottom 560 below the main frame's top
        # (a few pixels either way: the window manager's borders of a utility window).
        self.assertEqual(panel[2:], (390, 560))
        self.assertLessEqual(abs(panel[0] + 390 - main[0] - main[2]), 4, (panel, main))
        self.assertLessEqual(abs(panel[1] - frame_top(main_box)), 8, (panel, main_box))


class Keys(WindowTest):
    def test_f7_reaches_every_page_and_ends_nothing(self):
        """F7 goes to the page like any other key, in every window that shows one. (Each web
        view's hidden text view took it as its cursor toggle, and GTK 4.8 aborted.)"""
        bundle = self.bundle()
        bundle.start()
        window = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))

        def f7_reaches(target, path):
            for press in (1, 2):  # the toggle on and off again
                bundle.keys(target, "F7")
                self.assertTrue(wait_for(lambda: bundle.lines("page.log").count(f"key F7 {path}") == press),
                                bundle.lines("page.log")[-5:])
            time.sleep(0.5)  # the abort came with the next cursor blink
            self.assertIsNone(bundle.process.poll(), read(f"{bundle.root}/stderr")[-2000:])

        f7_reaches(window, "/")
        bundle.keys(window, "F6")
        tile = wait_for(visible_tiles)
        self.assertTrue(tile)
        self.assertTrue(bundle.wait_line("page.log", "finished /tiles-popout.html"))
        # Keys typed before the application has answered the tile page's ask are handed over as
        # typed ahead, which the fixture page does not act on.
        self.assertTrue(wait_for(lambda: "handler function" in after_line(
            bundle.lines("page.log"), "loaded /tiles-popout.html")), bundle.lines("page.log")[-5:])
        f7_reaches(tile[0], "/tiles-popout.html")
        DESKTOP.x("xdotool", "windowminimize", "--sync", window)
        panel = wait_for(lambda: DESKTOP.x("xdotool", "search", "--onlyvisible", "--name", "^Mini Bridge$").split())
        self.assertTrue(panel)
        self.assertTrue(bundle.wait_line("page.log", "finished /bridge.html"))
        f7_reaches(panel[0], "/bridge.html")
        # A window without a page: the Access window.
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        activate_test_hook(self, "access")
        access = wait_for(lambda: DESKTOP.x("xdotool", "search", "--onlyvisible", "--name", "^Access").split())
        self.assertTrue(access)
        bundle.keys(access[0], "F7", "F7")
        time.sleep(0.5)
        self.assertIsNone(bundle.process.poll(), read(f"{bundle.root}/stderr")[-2000:])


class EndToEnd(WindowTest):
    """The real service with real keepers and the real web client, in a lab bundle. The
    application runs with whole stacks, so that a leak of its own through GLib, GTK or WebKit
    anywhere on the way fails its exit check."""

    def test_typing_dropped_files_the_panel_and_quitting(self):
        bundle, state = self.lab_bundle()
        terminal = f"{bundle.root}/bin/qel-terminal"
        cli = lambda *args: subprocess.run([terminal, "--state-dir", state, *args], capture_output=True,
                                           text=True, timeout=30).stdout
        sessions = lambda: set(re.findall(r"\b[0-9a-f]{32}\b", cli("list")))
        self.addCleanup(lambda: [cli("stop", session) for session in sessions()])
        before = screen.screen(DESKTOP.display)
        bundle.start(extra_env={"SHELL": "/bin/bash", **leaks.FULL_STACKS_ENVIRONMENT})
        window = bundle.window(leaks.FULL_STACKS_WINDOW_SECONDS)
        # Live in the window: the page saved its interface state as an "app" view.
        self.assertTrue(wait_for(lambda: '"app"' in read(f"{state}/ui-state.json")),
                        read(f"{bundle.root}/stderr")[-2000:])
        hook = lambda script: activate_test_hook(self, "test-eval", f"[<{json.dumps(script)}>]",
                                                 "org.qel.lab.terminal")
        hook("document.getElementById('new-session').click()")
        session = wait_for(sessions)
        self.assertTrue(session)
        session = session.pop()
        output = lambda: bytes(json.loads(cli("read", session) or "{}").get("data", [])).decode("utf-8", "replace")
        self.assertTrue(wait_for(output))
        # Typed with the keyboard into the terminal tile; the shell's echo comes back.
        word = "qel" + os.urandom(5).hex()
        hook("document.querySelector('.tile.focused .xterm-helper-textarea').focus()")
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        DESKTOP.x("xdotool", "type", "--delay", "30", f"echo {word}")
        DESKTOP.x("xdotool", "key", "Return")
        self.assertTrue(wait_for(lambda: output().count(f"{word}\r\n") == 2), output()[-2000:])
        shown = screen.wait_shown(DESKTOP.display, window, before)  # the workspace with its terminal
        self.assertTrue(shown.shown(), shown)
        # F7 is a key for the programs in the terminal: its sequence reaches the session.
        DESKTOP.x("xdotool", "type", "--delay", "30", "cat -v")
        DESKTOP.x("xdotool", "key", "Return", "F7", "Return", "ctrl+d")
        self.assertTrue(wait_for(lambda: "^[[18~" in output()), output()[-2000:])
        self.assertIsNone(bundle.process.poll())
        # Two files of one name from two folders, dragged once from another program, arrive in
        # the session once each with its own bytes, through /api/files/forward, after the
        # application has told the program it took the drop; the tile's notices name both.
        dropped = [f"{bundle.home}/{folder}/dropped {word}.txt" for folder in ("one", "two")]
        for path in dropped:
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as out:
                out.write(f"{word} from {path}")
        inbox = f"{state}/dropbox/{session}"
        arrived = lambda: sorted((read(f"{inbox}/{name}"), f"{inbox}/{name}")
                                 for name in (os.listdir(inbox) if os.path.isdir(inbox) else []))
        self.assertEqual(drag(start_drag_source(self, *dropped), window), "finished 1")
        answer = f"{bundle.root}/page-answer"

        def in_page(script, view="test-main-read"):
            if os.path.exists(answer):
                os.remove(answer)
            activate_test_hook(self, view, f"[<{json.dumps(answer + chr(10) + script)}>]",
                               "org.qel.lab.terminal")
            return wait_for(lambda: read(answer, None))
        notices = lambda: json.loads(in_page(
            "JSON.stringify([...document.querySelectorAll('.tile.focused .notice .grow')].map((n) => n.textContent))"))
        sent = lambda: sorted(text for text in notices() if text.startswith(f"Sent dropped {word}.txt to "))
        self.assertTrue(wait_for(lambda: len(sent()) == 2), (notices(), arrived()))
        self.assertEqual([content for content, _ in arrived()], [f"{word} from {path}" for path in dropped])
        self.assertEqual(sent(), sorted(f"Sent dropped {word}.txt to {path}" for _, path in arrived()))
        # Minimized: the panel shows the bridge page, which attaches to the session it shows, at
        # the place the main window's frame gives it (the frame the drag above moved it to).
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        main_box = geometry(window)
        DESKTOP.x("xdotool", "windowminimize", "--sync", window)
        panel = wait_for(lambda: DESKTOP.x("xdotool", "search", "--onlyvisible", "--name", "^Mini Bridge$").split())
        self.assertTrue(panel)
        self.assertTrue(wait_for(lambda: panel_placed(main_box, panel[0])), (main_box, geometry(panel[0])))
        in_panel = lambda script: in_page(script, "test-panel-read")
        shown = ("[document.getElementById('bridge').hidden, document.getElementById('bridge-session').value, "
                 f"document.querySelector('#bridge-body .xterm-rows')?.textContent.includes('{word}')].join(' ')")
        self.assertTrue(wait_for(lambda: in_panel(shown) == f"false {session} true"), in_panel(shown))
        # On screen: the bridge's header in the page's panel colour, and the terminal's text
        # (drawn a little after the page has them, with GL).
        header = lambda: picture(panel[0])[3][3] == 0x161B21
        self.assertTrue(wait_for(header), hex(picture(panel[0])[3][3]))
        rows = picture(panel[0])
        self.assertEqual((len(rows[0]), len(rows)), (390, 560))
        colours = lambda: len({value for row in picture(panel[0])[40:] for value in row})
        self.assertTrue(wait_for(lambda: colours() > 8), colours())
        self.assertEqual(len(arrived()), 2, arrived())  # nor has the drop arrived again since
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        # The session's tile pops out into a window of its own, and the browser pane opens.
        hook("document.querySelector('.tile.focused [data-act=popout]').click()")
        self.assertTrue(wait_for(visible_tiles), read(f"{bundle.root}/stderr")[-2000:])
        bundle.keys(window, "ctrl+shift+b")
        self.assertTrue(wait_for(lambda: in_page("String(document.getElementById('browser-view').hidden)") == "false"))
        # Quitting ends the service; its keeper lives on.
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)
        self.assertIn(session, sessions())


class OwnerViews(WindowTest):
    """The owner's vault and the resource view in the application's window, with the real
    service and its resource monitor: drawn on the workspace's dark ground like the rest of it,
    with their text on it and no light surface."""
    GROUND = 0x111519

    def read_page(self, bundle, script):
        answer = f"{bundle.root}/page-answer"
        if os.path.exists(answer):
            os.remove(answer)
        activate_test_hook(self, "test-main-read", f"[<{json.dumps(answer + chr(10) + script)}>]")
        return wait_for(lambda: read(answer, None))

    def looks(self, window, bundle, selector):
        """How the tile that holds `selector` shows in the window: the share of its pixels in the
        ground colour, the share of light ones (text, or a light surface) and their number."""
        place = json.loads(self.read_page(bundle, (
            "JSON.stringify((() => { const r = document.querySelector(" + json.dumps(selector) + ")"
            ".closest('.tile').getBoundingClientRect(); return [r.left, r.top, r.width, r.height, "
            "innerWidth, innerHeight]; })())")))
        left, top, width, height, inner_width, inner_height = (round(value) for value in place)
        rows = picture(window)
        # The page fills the window below its menu bar.
        x0, y0 = len(rows[0]) - inner_width + left, len(rows) - inner_height + top
        pixels = [value for row in rows[y0 + 2:y0 + height - 2] for value in row[x0 + 2:x0 + width - 2]]
        bright = lambda value: min(value >> 16, (value >> 8) & 255, value & 255) > 0xC0
        count = max(1, len(pixels))
        return (sum(value == self.GROUND for value in pixels) / count, sum(map(bright, pixels)) / count, len(pixels))

    def assert_dark(self, window, bundle, selector):
        # Drawn a little after the page has it.
        fine = lambda looks: looks[2] > 10000 and looks[0] > 0.6 and 0.001 < looks[1] < 0.15
        wait_for(lambda: fine(self.looks(window, bundle, selector)))
        self.assertTrue(fine(self.looks(window, bundle, selector)), (selector, self.looks(window, bundle, selector)))

    def start_real(self, **extra_env):
        """The application with the real service in a private state folder, its vault (its key in
        a file of the bundle's home) and its resource monitor beside it: the bundle, its window,
        the state folder and a hook that runs a script in the page."""
        state = tempfile.mkdtemp(prefix="qel-app-state-")
        self.addCleanup(shutil.rmtree, state, True)
        bundle = self.bundle(service="real", web=f"{BUILD}/share/qel-terminal/web")
        shutil.copy2(f"{BUILD}/bin/qel-terminal-resources", f"{bundle.root}/bin/qel-terminal-resources")
        service = f"{bundle.root}/bin/qel-terminal-desktop"
        os.rename(service, f"{service}.real")
        with open(service, "w") as out:
            out.write(f'#!/bin/sh\nexec "{service}.real" "$@" --state-dir "{state}"\n')
        os.chmod(service, 0o755)
        terminal = f"{bundle.root}/bin/qel-terminal"
        self.addCleanup(lambda: [subprocess.run([terminal, "--state-dir", state, "stop", session], capture_output=True,
                                                timeout=60)
                                 for session in re.findall(r"\b[0-9a-f]{32}\b", subprocess.run(
                                     [terminal, "--state-dir", state, "list"], capture_output=True, text=True,
                                     timeout=30).stdout)])
        bundle.start(extra_env={"SHELL": "/bin/bash", "QEL_VAULT_KEY_STORE": "file", **extra_env})
        window = bundle.window()
        self.assertTrue(wait_for(lambda: '"app"' in read(f"{state}/ui-state.json")),
                        read(f"{bundle.root}/stderr")[-2000:])
        hook = lambda script: activate_test_hook(self, "test-eval", f"[<{json.dumps(script)}>]")
        # The sidebar's sections come once the page has read its sessions and its stores.
        built = "String(document.querySelectorAll('#sidebar-sections .side-section').length > 0)"
        self.assertTrue(wait_for(lambda: self.read_page(bundle, built) == "true"), read(f"{bundle.root}/stderr")[-2000:])
        return bundle, window, state, hook

    def test_vault_and_resources_are_drawn_on_the_dark_ground(self):
        bundle, window, state, hook = self.start_real()
        hook("document.querySelector('[data-act=open-vault]').click()")
        protection = "document.querySelector('[data-role=vault-protection]')?.textContent || ''"
        # The vault's first answer comes after the application's start, which a busy suite slows
        # past a minute at its busiest: it is waited for as long as the resources' first snapshot.
        self.assertTrue(wait_for(lambda: self.read_page(bundle, protection).startswith("AES-256-GCM"), 120),
                        self.read_page(bundle, "document.querySelector('.vault-view')?.textContent || ''"))
        self.assert_dark(window, bundle, ".vault-view")
        hook("document.querySelector('[data-act=open-resources]').click()")
        processes = "String(document.querySelectorAll('.resources-view tr.group').length)"
        self.assertTrue(wait_for(lambda: int(self.read_page(bundle, processes)) > 0, 120),
                        self.read_page(bundle, "document.querySelector('.resources-view')?.textContent || ''"))
        self.assert_dark(window, bundle, ".resources-view")
        self.assert_dark(window, bundle, ".vault-view")
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)

    def test_speech_records_in_the_window_and_is_typed_into_the_session(self):
        """The microphone that the application grants without asking (a test build's mock
        device) records through WebKit; the canonical 16 kHz mono WAV reaches the engine (a
        stand-in), and its text is typed into the session."""
        folder = tempfile.mkdtemp(prefix="qel-app-speech-")
        self.addCleanup(shutil.rmtree, folder, True)
        engine = f"{folder}/whisper-cli"
        with open(engine, "w") as out:
            out.write(f"""#!/bin/sh
of=; f=; prev=
for a in "$@"; do [ "$prev" = -of ] && of=$a; [ "$prev" = -f ] && f=$a; prev=$a; done
cp "$f" '{folder}/got.wav'
printf 'echo spoken-in-webkit\\n' > "$of.txt"
""")
        os.chmod(engine, 0o755)
        open(f"{folder}/model.bin", "w").close()
        bundle, window, state, hook = self.start_real(QEL_WHISPER_BIN=engine, QEL_SPEECH_MODEL=f"{folder}/model.bin",
                                                      QEL_SPEECH_VAD_MODEL=f"{folder}/none")
        hook("document.getElementById('new-session').click()")
        # Whether the focused tile's button says `text` (asked as yes or no: its glyphs are no ASCII).
        button = lambda act, text: self.read_page(bundle, (
            f"String(Boolean(document.querySelector('.tile.focused [data-act={act}]')?.textContent.includes('{text}')))"
        )) == "true"
        self.assertTrue(wait_for(lambda: button("speech", "")), read(f"{bundle.root}/stderr")[-2000:])
        hook("document.querySelector('.tile.focused [data-act=speech]').click()")
        self.assertTrue(wait_for(lambda: button("speech-stop", "0:01")),
                        self.read_page(bundle, "document.querySelector('.tile.focused .tile-notices').textContent"))
        hook("document.querySelector('.tile.focused [data-act=speech-stop]').click()")
        rows = "document.querySelector('.tile.focused .xterm-rows')?.textContent || ''"
        self.assertTrue(wait_for(lambda: "echo spoken-in-webkit" in self.read_page(bundle, rows)),
                        self.read_page(bundle, "document.querySelector('.tile.focused .tile-notices').textContent"))
        with open(f"{folder}/got.wav", "rb") as wav:
            data = wav.read()
        fields = struct.unpack("<4sI8sIHHIIHH4sI", data[:44])
        self.assertEqual(fields, (b"RIFF", len(data) - 8, b"WAVEfmt ", 16, 1, 1, 16000, 32000, 2, 16, b"data", len(data) - 44))
        self.assertGreaterEqual(len(data) - 44, 32000)
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)


class TypingTest(WindowTest):
    """What the tests of typing into the real web client's terminals share."""

    def busy_loops(self, count=4):
        for _ in range(count):
            loop = subprocess.Popen([sys.executable, "-c", "while True: pass"])
            self.addCleanup(loop.wait)
            self.addCleanup(loop.kill)

    def page_text(self, bundle, script, view):
        """The script's value in a page of the application: "test-main-read", "test-panel-read"
        or "test-tile-read"."""
        answer = f"{bundle.root}/page-answer"
        if os.path.exists(answer):
            os.remove(answer)
        activate_test_hook(self, view, f"[<{json.dumps(answer + chr(10) + script)}>]", "org.qel.lab.terminal")
        return wait_for(lambda: read(answer, None), 10)

    def pop_out(self, session, in_main, in_tile):
        """The session opened beside the main window's tile and popped out into a tile window of its
        own, once it shows the shell's prompt: that window."""
        prompt = "document.querySelector('{} .xterm-rows')?.textContent.includes('bash-')".format
        hook = lambda script: activate_test_hook(self, "test-eval", f"[<{json.dumps(script)}>]", "org.qel.lab.terminal")
        hook(f"document.querySelector('.session[data-session=\"{session}\"]').click()")
        self.assertTrue(wait_for(lambda: in_main(f"document.querySelectorAll('.tile .xterm-rows').length === 2"
                                                 f" && {prompt('.tile.focused')}") == "true"))
        hook("document.querySelector('.tile.focused [data-act=popout]').click()")
        tile = wait_for(visible_tiles)
        self.assertTrue(tile)
        self.assertTrue(wait_for(lambda: in_tile(prompt("#popout-body")) == "true"))
        return tile[0]

    def assert_ran_as_given(self, output, line):
        """The line's command ran: its output is the line, alone on a line of its own."""
        ran = re.compile(f"[\r\n]{line}\r\n")
        self.assertTrue(wait_for(lambda: ran.search(output())), output()[-3000:])
        self.assertNotIn("command not found", output())


class Paste(TypingTest):
    """Copy and Paste where the person types: in the Mini Bridge panel and in a pop-out tile, with
    the real service, keepers and web client, while busy loops keep the machine's cores busy. A
    line typed, pasted into and finished by typing runs as given."""

    def test_a_line_pasted_into_in_the_panel_or_a_tile_runs_as_given_and_copy_takes_the_tile_selection(self):
        bundle, output, sessions = self.lab_with_two_shells()
        panel_session, tile_session = sessions
        bundle.start(extra_env={"SHELL": "/bin/bash"})
        window = bundle.window()
        self.assertTrue(window)
        in_main = lambda script: self.page_text(bundle, script, "test-main-read")
        in_panel = lambda script: self.page_text(bundle, script, "test-panel-read")
        in_tile = lambda script: self.page_text(bundle, script, "test-tile-read")
        prompt = "document.querySelector('{} .xterm-rows')?.textContent.includes('bash-')".format
        keyboard = "document.activeElement?.classList.contains('xterm-helper-textarea')"
        self.assertTrue(wait_for(lambda: in_main(prompt(".tile.focused")) == "true"))
        self.busy_loops()
        unique = lambda letter: letter + os.urandom(4).hex()

        # The main window minimized, the person clicks into the panel's terminal and types there:
        # the panel takes the session's control.
        pasted = unique("p")
        self.put_on_clipboard(pasted)
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        DESKTOP.x("xdotool", "windowminimize", "--sync", window)
        panel = wait_for(lambda: DESKTOP.x("xdotool", "search", "--onlyvisible", "--name", "^Mini Bridge$").split())
        self.assertTrue(panel)
        self.assertTrue(wait_for(lambda: in_panel(f"document.getElementById('bridge-session').value === '{panel_session}'"
                                                  f" && {prompt('#bridge-body')}") == "true"))
        DESKTOP.x("xdotool", "windowactivate", "--sync", panel[0])
        DESKTOP.x("xdotool", "mousemove", "--window", panel[0], 195, 300, "click", "1")
        self.assertTrue(wait_for(lambda: in_panel(keyboard) == "true"))
        head, tail = unique("h"), unique("t")
        type_pasted_line(panel[0], head, tail)
        self.assert_ran_as_given(lambda: output(panel_session), head + pasted + tail)

        # Back in the main window, the other session pops out into a tile of its own, where the
        # person types.
        pasted = unique("p")
        self.put_on_clipboard(pasted)
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        tile = self.pop_out(tile_session, in_main, in_tile)
        self.assertTrue(wait_for(lambda: in_tile(keyboard) == "true"))
        head, tail = unique("h"), unique("t")
        type_pasted_line(tile, head, tail)
        self.assert_ran_as_given(lambda: output(tile_session), head + pasted + tail)

        # Lines of the tile's terminal selected with the mouse and copied: the clipboard holds them.
        copied = unique("c")
        DESKTOP.x("xdotool", "type", "--delay", "30", f"yes {copied} | head -n 100")
        DESKTOP.x("xdotool", "key", "Return")
        filled = f"document.querySelector('#popout-body .xterm-rows').textContent.split('{copied}').length > 20"
        self.assertTrue(wait_for(lambda: in_tile(filled) == "true"))
        DESKTOP.x("xdotool", "mousemove", "--window", tile, 100, 200, "mousedown", "1")
        for y in range(220, 420, 40):
            DESKTOP.x("xdotool", "mousemove", "--window", tile, 400, y)
        DESKTOP.x("xdotool", "mouseup", "1")
        selected = "document.querySelectorAll('#popout-body .xterm-selection div').length > 0"
        self.assertTrue(wait_for(lambda: in_tile(selected) == "true"))
        DESKTOP.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+c")
        self.assertTrue(wait_for(lambda: copied in self.clipboard_text()), self.clipboard_text())
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)


class EditMenu(TypingTest):
    """Edit > Copy and Edit > Paste chosen with the mouse in the main window's menu bar act where
    the person typed last, in the main window or a pop-out tile, and the keys go back there."""

    MENU_BAR_TEXT = staticmethod(lambda pixel: all((pixel >> shift) & 0xFF > 0xA0 for shift in (0, 8, 16)))
    MENU_TEXT = staticmethod(lambda pixel: all((pixel >> shift) & 0xFF < 0x80 for shift in (0, 8, 16)))
    MENU_GROUND = 0xFFFFFF
    EDIT, COPY, PASTE = 2, 0, 1

    def choose(self, window, menu, row, rows=3):
        """Clicks the `menu`th menu of the main window's bar, then the `row`th of the `rows` rows of
        the menu that pops up, each where a person sees it on the screen."""
        box = screen.client_box(DESKTOP.display, window)
        bar = screen.screen(DESKTOP.display, (box[0], box[1] + 4, box[2], 16))
        items = screen.text_runs(bar, self.MENU_BAR_TEXT, gap=10)
        self.assertGreater(len(items), menu, items)
        x = (items[menu][0] + items[menu][1]) // 2
        DESKTOP.x("xdotool", "mousemove", box[0] + x, box[1] + 12, "click", "1")
        # The menu's rows, once it is drawn below the bar: the rows of dark text on its light
        # ground, all of them, and the same in two looks in a row (a menu still being drawn shows
        # some rows where others will be).
        area = (box[0] + items[menu][0] - 20, box[1] + 22, 300, 160)

        def drawn_rows():
            shown = screen.screen(DESKTOP.display, area)
            ground = [y for y in range(shown.height) if shown.pixel(30, y) == self.MENU_GROUND]
            if not ground:
                return []
            top, bottom = ground[0], ground[-1] + 1
            inked = screen.Picture(bottom - top, 1, array.array("I", (
                0x000000 if any(self.MENU_TEXT(shown.pixel(x, y)) for x in range(20, 120)) else 0xFFFFFF
                for y in range(top, bottom))))
            return [(top + start, top + end) for start, end in screen.text_runs(inked, self.MENU_TEXT, gap=6)]

        looks = []
        settled = lambda: looks.append(drawn_rows()) or (len(looks) > 1 and len(looks[-1]) == rows and
                                                          looks[-1] == looks[-2])
        wait_for(settled, 20)
        self.assertEqual(len(looks[-1]), rows, f"the menu under {items[menu]} did not show its rows")
        y = (looks[-1][row][0] + looks[-1][row][1]) // 2
        DESKTOP.x("xdotool", "mousemove", area[0] + 60, area[1] + y, "click", "1")

    def type_keys(self, text):
        """Typed into the window that has the keys, as a person types."""
        DESKTOP.x("xdotool", "type", "--delay", "30", text)

    def paste_copy_and_type_on(self, main, where, page, body, output, drag):
        """In the window `where` (its page read by `page`, its terminal in `body`), the person
        clicks into the terminal, types, chooses Edit > Paste in the main window's menu bar and
        types on; then selects lines with the mouse (from `drag`'s first point across to its
        second), chooses Edit > Copy, and types on. Each line runs as typed and pasted, and the
        clipboard holds the lines."""
        unique = lambda letter: letter + os.urandom(4).hex()
        shows = lambda text: wait_for(lambda: page(f"document.querySelector('{body} .xterm-rows')"
                                                   f".textContent.includes('{text}')") == "true")
        DESKTOP.x("xdotool", "windowactivate", "--sync", where)
        DESKTOP.x("xdotool", "mousemove", "--window", where, *drag[0], "click", "1")
        self.assertTrue(wait_for(lambda: page("document.activeElement?.classList"
                                              ".contains('xterm-helper-textarea')") == "true"))
        pasted, head, tail = unique("p"), unique("h"), unique("t")
        self.put_on_clipboard(pasted)
        self.type_keys(f"echo {head}")
        self.assertTrue(shows(head))
        self.choose(main, self.EDIT, self.PASTE)
        self.assertTrue(shows(head + pasted))
        self.type_keys(tail)
        DESKTOP.x("xdotool", "key", "Return")
        self.assert_ran_as_given(output, head + pasted + tail)

        copied = unique("c")
        self.type_keys(f"yes {copied} | head -n 60; echo {copied}_$((6*7))")
        DESKTOP.x("xdotool", "key", "Return")
        # All of it shown: output that comes after the selection would move it.
        self.assertTrue(shows(f"{copied}_42"))
        (left, top), (right, bottom) = drag
        DESKTOP.x("xdotool", "mousemove", "--window", where, left, top, "mousedown", "1")
        for y in range(top + 40, bottom, 40):
            DESKTOP.x("xdotool", "mousemove", "--window", where, right, y)
        DESKTOP.x("xdotool", "mouseup", "1")
        self.assertTrue(wait_for(lambda: page(f"document.querySelectorAll('{body} .xterm-selection div')"
                                              ".length > 0") == "true"))
        self.choose(main, self.EDIT, self.COPY)
        self.assertTrue(wait_for(lambda: copied in self.clipboard_text()), self.clipboard_text())
        after = unique("a")
        self.type_keys(f"echo {after}")
        DESKTOP.x("xdotool", "key", "Return")
        self.assert_ran_as_given(output, after)
        return pasted

    def test_paste_and_copy_chosen_with_the_mouse_act_where_the_person_typed_and_typing_goes_on(self):
        bundle, output, sessions = self.lab_with_two_shells()
        main_session, tile_session = sessions
        bundle.start(extra_env={"SHELL": "/bin/bash"})
        window = bundle.window()
        self.assertTrue(window)
        in_main = lambda script: self.page_text(bundle, script, "test-main-read")
        in_tile = lambda script: self.page_text(bundle, script, "test-tile-read")
        prompt = "document.querySelector('{} .xterm-rows')?.textContent.includes('bash-')".format
        self.assertTrue(wait_for(lambda: in_main(prompt(".tile.focused")) == "true"))

        # In the main window.
        self.paste_copy_and_type_on(window, window, in_main, ".tile.focused", lambda: output(main_session),
                                    ((500, 200), (900, 480)))

        # The other session in a pop-out tile, set where it leaves the main window's menu bar in
        # sight: the menu bar's commands act there, where the person typed last.
        tile = self.pop_out(tile_session, in_main, in_tile)
        DESKTOP.x("xdotool", "windowmove", "--sync", tile, 700, 600)
        pasted = self.paste_copy_and_type_on(window, tile, in_tile, "#popout-body", lambda: output(tile_session),
                                             ((100, 150), (400, 350)))
        self.assertNotIn(pasted, output(main_session))
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)

    def test_edit_keys_under_a_layout_without_latin_letters_go_by_the_physical_key(self):
        """With a Cyrillic layout first, the keys a person presses for Ctrl+Shift+V and
        Ctrl+Shift+C give Cyrillic letters; they paste and copy all the same."""
        DESKTOP.x("setxkbmap", "-layout", "ru,us")
        self.addCleanup(DESKTOP.x, "setxkbmap", "-layout", "us")
        bundle, output, sessions = self.lab_with_two_shells()
        bundle.start(extra_env={"SHELL": "/bin/bash"})
        window = bundle.window()
        self.assertTrue(window)
        in_main = lambda script: self.page_text(bundle, script, "test-main-read")
        shows = lambda text: wait_for(lambda: in_main("document.querySelector('.tile.focused .xterm-rows')"
                                                      f".textContent.includes('{text}')") == "true")
        self.assertTrue(shows("bash-"))
        unique = lambda letter: letter + os.urandom(4).hex()
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        DESKTOP.x("xdotool", "mousemove", "--window", window, 800, 500, "click", "1")
        pasted, head, tail = unique("p"), unique("h"), unique("t")
        self.put_on_clipboard(pasted)
        self.type_keys(f"echo {head}")
        self.assertTrue(shows(head))
        # The physical V and C keys, as the first layout names them.
        DESKTOP.x("xdotool", "key", "ctrl+shift+Cyrillic_em")
        self.assertTrue(shows(head + pasted))
        self.type_keys(tail)
        DESKTOP.x("xdotool", "key", "Return")
        self.assert_ran_as_given(lambda: output(sessions[0]), head + pasted + tail)

        copied = unique("c")
        self.type_keys(f"echo {copied}_$((6*7))")
        DESKTOP.x("xdotool", "key", "Return")
        self.assertTrue(shows(f"{copied}_42"))
        # From the terminal's first row down across the lines below it; the page lies below the
        # menu bar, at the foot of the window.
        left, top, height = json.loads(in_main("(({x, y}) => JSON.stringify([x, y, innerHeight]))(document"
                                               ".querySelector('.tile.focused .xterm-screen').getBoundingClientRect())"))
        top += screen.client_box(DESKTOP.display, window)[3] - height
        DESKTOP.x("xdotool", "mousemove", "--window", window, int(left) + 4, int(top) + 4, "mousedown", "1")
        for y in range(40, 300, 40):
            DESKTOP.x("xdotool", "mousemove", "--window", window, int(left) + 600, int(top) + y)
        DESKTOP.x("xdotool", "mouseup", "1")
        self.assertTrue(wait_for(lambda: in_main("document.querySelectorAll('.tile.focused .xterm-selection div')"
                                                 ".length > 0") == "true"))
        DESKTOP.x("xdotool", "key", "ctrl+shift+Cyrillic_es")
        self.assertTrue(wait_for(lambda: f"{copied}_42" in self.clipboard_text()), self.clipboard_text())
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)


class Cursor(WindowTest):
    CURSOR = 0x8FB4FF  # the web client's terminal cursor
    SOLID = 80  # a filled cell has more pixels of it than an outlined one (about 45)

    def test_after_switching_tabs_only_the_terminal_that_takes_the_keys_draws_a_solid_cursor(self):
        bundle, state = self.lab_bundle()
        terminal = f"{bundle.root}/bin/qel-terminal"
        cli = lambda *args: subprocess.run([terminal, "--state-dir", state, *args], capture_output=True,
                                           text=True, timeout=30, env=dict(os.environ, SHELL="/bin/bash")).stdout
        sessions = lambda: set(re.findall(r"\b[0-9a-f]{32}\b", cli("list")))
        self.addCleanup(lambda: [cli("stop", session) for session in sessions()])
        first = cli("new", "--", "/bin/bash", "--norc", "--noprofile").strip()
        self.assertRegex(first, r"^[0-9a-f]{32}$")
        with open(f"{state}/ui-state.json", "w") as out:
            json.dump({"last_session": first}, out)
        bundle.start(extra_env={"SHELL": "/bin/bash"})
        window = bundle.window()
        self.assertTrue(window)
        answer = f"{bundle.root}/page-answer"

        def in_page(script):
            if os.path.exists(answer):
                os.remove(answer)
            activate_test_hook(self, "test-main-read", f"[<{json.dumps(answer + chr(10) + script)}>]",
                               "org.qel.lab.terminal")
            return wait_for(lambda: read(answer, None), 10)
        hook = lambda script: activate_test_hook(self, "test-eval", f"[<{json.dumps(script)}>]", "org.qel.lab.terminal")
        # How many tiles show, which of them is focused and has the keyboard, whether each shows
        # its shell.
        state_of = ("JSON.stringify([...document.querySelectorAll('#workspace .tile')].map((tile) => "
                    "[tile.classList.contains('focused'), tile.contains(document.activeElement), "
                    "Boolean(tile.querySelector('.xterm-rows')?.textContent.trim())]))")
        tiles = lambda: json.loads(in_page(state_of) or "[]")
        self.assertTrue(wait_for(lambda: tiles() == [[True, True, True]]), tiles())
        # A second session beside the first takes the keys, and the person types into it.
        hook("document.getElementById('new-session').click()")
        self.assertTrue(wait_for(lambda: tiles() == [[False, False, True], [True, True, True]]), tiles())
        word = "b" + os.urandom(4).hex()
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        DESKTOP.x("xdotool", "type", "--delay", "30", f"echo {word}")
        DESKTOP.x("xdotool", "key", "Return")
        shown = f"document.querySelector('.tile.focused .xterm-rows').textContent.split('{word}').length === 3"
        self.assertTrue(wait_for(lambda: in_page(shown) == "true"))
        # A new tab with a third session, then back to the first tab: its first terminal takes
        # the keys.
        hook("document.getElementById('new-tab').click()")
        hook("document.querySelector('.tile.focused .empty-tile button.primary').click()")
        self.assertTrue(wait_for(lambda: tiles() == [[True, True, True]]), tiles())
        hook("document.querySelector('#tabs .tab').click()")
        self.assertTrue(wait_for(lambda: tiles() == [[True, True, True], [False, False, True]]), tiles())
        # On screen, only that terminal's cursor is a filled cell; the other's is an outline.
        boxes = json.loads(in_page("JSON.stringify([...document.querySelectorAll('#workspace .tile')].map((tile) => "
                                   "{ const box = tile.getBoundingClientRect(); return [box.left, box.right]; }))"))

        def solid():
            rows = picture(window)
            return [sum(row[int(left):int(right)].count(self.CURSOR) for row in rows) > self.SOLID
                    for left, right in boxes]
        self.assertTrue(wait_for(lambda: solid() == [True, False]), solid())
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)


class TypeAhead(WindowTest):
    """Keys typed into the window before its workspace is ready, as a person who starts the
    application types at once: the real service holds the web client's files back (a test
    build's hook) until the test lets them go."""

    def open_held(self, restore, shell=("--norc", "--noprofile"), started=lambda text: "$ " in text or "# " in text):
        """A lab bundle with one session of bash (with the arguments `shell`), restored into the
        workspace or not, started with the service's files held once its output is `started`:
        returns the bundle, the window, the session's output and the release of the files."""
        bundle, state = self.lab_bundle()
        terminal = f"{bundle.root}/bin/qel-terminal"
        cli = lambda *args: subprocess.run([terminal, "--state-dir", state, *args], capture_output=True,
                                           text=True, timeout=30, env=dict(os.environ, SHELL="/bin/bash")).stdout
        session = cli("new", "--", "/bin/bash", *shell).strip()
        self.assertRegex(session, r"^[0-9a-f]{32}$")
        self.addCleanup(cli, "stop", session)
        output = lambda: bytes(json.loads(cli("read", session) or "{}").get("data", [])).decode("utf-8", "replace")
        self.assertTrue(wait_for(lambda: started(output())), output())
        if restore:
            with open(f"{state}/ui-state.json", "w") as out:
                json.dump({"last_session": session}, out)
        hold = f"{bundle.root}/hold-files"
        os.mkfifo(hold)
        bundle.start(extra_env={"SHELL": "/bin/bash", "QEL_TEST_HOLD_STATIC_FILES": hold})
        window = bundle.window()
        self.assertTrue(window)

        def release():
            """Lets the files go once the service waits on them (the window has asked for its page)."""
            def writer():
                try:
                    return os.open(hold, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:  # no reader yet
                    return None
            descriptor = wait_for(writer)
            self.assertIsNotNone(descriptor, "the service never asked for the page's files")
            os.close(descriptor)
        return bundle, window, output, release

    def ground_only(self, window):
        """The window shows only its dark ground below its menu bar: no page yet."""
        rows = picture(window)
        return {value for row in rows[len(rows) // 3:] for value in row} == {0x111519}

    def type_line(self, text):
        DESKTOP.x("xdotool", "type", "--delay", "30", text)
        DESKTOP.x("xdotool", "key", "Return")

    def not_sent(self, bundle):
        """The focused tile's notices of what was not sent."""
        notices = ("JSON.stringify([...document.querySelectorAll('.tile.focused .notice .grow')]"
                   ".map((n) => n.textContent))")
        return [text for text in json.loads(self.page_text(bundle, notices) or "[]") if text.startswith("Not sent (")]

    def page_text(self, bundle, script):
        """The script's value in the main page. An evaluation that a load of the page overtakes
        never answers: it is asked again after a while."""
        answer = f"{bundle.root}/page-answer"
        if os.path.exists(answer):
            os.remove(answer)
        activate_test_hook(self, "test-main-read", f"[<{json.dumps(answer + chr(10) + script)}>]",
                           "org.qel.lab.terminal")
        return wait_for(lambda: read(answer, None), 10)

    def test_new_tab_chosen_while_the_window_opens_is_made_once_the_page_is_ready(self):
        bundle, window, output, release = self.open_held(restore=True)
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        self.assertTrue(self.ground_only(window))
        DESKTOP.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+t")
        release()
        tabs_script = ("JSON.stringify([...document.querySelectorAll('#tabs .tab')]"
                       ".map((tab) => [tab.querySelector('span').textContent, tab.classList.contains('active')]))")
        tabs = lambda: json.loads(self.page_text(bundle, tabs_script) or "[]")
        self.assertTrue(wait_for(lambda: len(tabs()) == 2), tabs())
        shown = tabs()
        self.assertEqual([active for _, active in shown], [False, True], shown)
        self.assertEqual(shown[1][0], "Tab 2")
        # The restored session's tab is still there, and the command typed nothing into it.
        self.assertNotEqual(shown[0][0], "Tab 1")
        self.assertNotIn("^T", output())

    def test_a_line_typed_while_the_window_opens_reaches_the_restored_session_once_and_whole(self):
        bundle, window, output, release = self.open_held(restore=True)
        words = ["early" + os.urandom(4).hex(), "second" + os.urandom(4).hex(), "third" + os.urandom(4).hex()]
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        self.assertTrue(self.ground_only(window))
        self.type_line(f"echo {words[0]}")
        self.type_line(f"echo {words[1]}")
        self.assertTrue(self.ground_only(window))  # typed before there was a page
        release()
        self.type_line(f"echo {words[2]}")  # while the page loads, starts or takes the lease
        # Each line ran once, whole and in order: its command line and its output.
        ran = lambda: all(output().count(f"{word}\r\n") == 2 for word in words)
        self.assertTrue(wait_for(ran), output()[-3000:])
        seen = output()
        self.assertNotIn("command not found", seen)
        places = [seen.index(f"echo {word}") for word in words]
        self.assertEqual(places, sorted(places), seen[-3000:])
        # The person sees it in the window: the focused terminal shows the last output.
        shown = f"document.querySelector('.tile.focused .xterm-rows')?.textContent.includes('{words[2]}')"
        self.assertTrue(wait_for(lambda: self.page_text(bundle, shown) == "true"))
        time.sleep(1)  # nothing further arrives
        self.assertTrue(all(output().count(word) == 2 for word in words), output()[-3000:])
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)

    def test_an_interrupt_typed_while_the_window_opens_goes_after_the_line_before_it(self):
        """Beside two busy loops, as on a machine at work: a line, Ctrl+C and another line, typed
        before there is a page, run as typed (each line whole, the interrupt between them), or
        none of them does and the window says so."""
        for _ in range(2):
            loop = subprocess.Popen([sys.executable, "-c", "while True: pass"])
            self.addCleanup(lambda loop=loop: (loop.kill(), loop.wait()))
        bundle, window, output, release = self.open_held(restore=True)
        words = ["first" + os.urandom(4).hex(), "second" + os.urandom(4).hex()]
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        self.assertTrue(self.ground_only(window))
        # Each line prints its word with a number only the shell works out.
        self.type_line(f"echo {words[0]}_$((6*7))")
        DESKTOP.x("xdotool", "key", "--clearmodifiers", "ctrl+c")
        self.type_line(f"echo {words[1]}_$((6*7))")
        self.assertTrue(self.ground_only(window))  # typed before there was a page
        release()
        not_sent = lambda: self.not_sent(bundle)
        ran = lambda: f"{words[1]}_42\r\n" in output()
        self.assertTrue(wait_for(lambda: ran() or not_sent()), output()[-3000:])
        seen = output()
        if not ran():  # none of it went: the program did not read the first line in time
            self.assertEqual(not_sent()[0].split(":")[0],
                             f"Not sent ({2 * len('echo _$((6*7))') + sum(map(len, words)) + 3} keys "
                             "typed before the terminal was ready)")
            self.assertFalse(any(f"{word}_42" in seen for word in words), seen[-3000:])
        else:
            for word in words:
                self.assertEqual(seen.count(f"echo {word}_$((6*7))\r\n"), 1, seen[-3000:])
                self.assertEqual(seen.count(f"{word}_42\r\n"), 1, seen[-3000:])
            self.assertNotIn("not found", seen)
            self.assertLess(seen.index(f"{words[0]}_42"), seen.index("^C"), seen[-3000:])
            self.assertLess(seen.index("^C"), seen.index(f"echo {words[1]}"), seen[-3000:])
            # The person sees it in the window: the focused terminal shows the last output.
            shown = f"document.querySelector('.tile.focused .xterm-rows')?.textContent.includes('{words[1]}_42')"
            self.assertTrue(wait_for(lambda: self.page_text(bundle, shown) == "true"))
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)

    def test_an_interrupt_alone_stops_a_program_that_refused_keys_typed_ahead(self):
        """The session's shell runs `sleep 100` (from its start-up file), which reads nothing: a
        line and Ctrl+C typed before there is a page are refused whole and the tile says so;
        Ctrl+C pressed on its own then goes at once and stops the sleep, and typing goes on."""
        rc = tempfile.NamedTemporaryFile("w", suffix=".rc", delete=False)
        self.addCleanup(os.unlink, rc.name)
        rc.write("PS1='ready$ '\nsleep 100\n")
        rc.close()
        # The shell's first output (its job control's notice, if any) or none at all: it sleeps.
        bundle, window, output, release = self.open_held(restore=True, shell=("--rcfile", rc.name, "-i"),
                                                         started=lambda text: True)
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        self.assertTrue(self.ground_only(window))
        word = "early" + os.urandom(4).hex()
        self.type_line(f"echo {word}")
        DESKTOP.x("xdotool", "key", "--clearmodifiers", "ctrl+c")
        self.assertTrue(self.ground_only(window))  # typed before there was a page
        release()
        not_sent = lambda: self.not_sent(bundle)
        self.assertTrue(wait_for(not_sent), output()[-3000:])
        self.assertEqual(not_sent(), [f"Not sent ({len(word) + 7} keys typed before the terminal was ready): "
                                      "earlier input is still being written: the program is not reading its "
                                      "input; this input was not accepted"])
        self.assertNotIn("ready$ ", output())  # still asleep
        # The person presses Ctrl+C on its own: the sleep ends and the shell prompts.
        DESKTOP.x("xdotool", "key", "--clearmodifiers", "ctrl+c")
        self.assertTrue(wait_for(lambda: "ready$ " in output(), 30), output()[-3000:])
        self.type_line("echo after_$((6*7))")
        self.assertTrue(wait_for(lambda: "after_42\r\n" in output(), 30), output()[-3000:])
        self.assertEqual(output().count(word), 1, output()[-3000:])  # its echo as typed; it never ran
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)

    def test_a_paste_typed_while_the_window_opens_keeps_its_place_among_the_keys(self):
        bundle, window, output, release = self.open_held(restore=True)
        self.put_on_clipboard("_$((6*7))")
        word = "pasted" + os.urandom(4).hex()
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        DESKTOP.x("xdotool", "type", "--delay", "30", f"echo {word}")
        DESKTOP.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+v")
        self.type_line("_end")
        self.assertTrue(self.ground_only(window))  # typed before there was a page
        release()
        # The line ran once, with the paste where it was made (the shell works out its number).
        self.assertTrue(wait_for(lambda: f"{word}_42_end\r\n" in output()), output()[-3000:])
        self.assertEqual(output().count(f"{word}_42_end"), 1, output()[-3000:])
        self.assertNotIn(f"{word}_end", output())
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)

    def test_a_paste_typed_while_a_tile_gets_its_session_keeps_its_place_among_the_keys(self):
        """In a workspace that is ready, the person clicks a session in the list and types at once,
        pasting into the line, while the service is slow to answer (stopped here, until all the
        keys have reached the page): the new tile's terminal is not ready yet, so the page holds
        the keys, and the paste among them, with focus on no field. Beside busy loops, the line
        runs once and whole, with the paste where it was made, or none of it goes and the tile
        says so."""
        bundle, output, sessions = self.lab_with_two_shells()
        shown, opened = sessions
        self.put_on_clipboard("_$((6*7))_")
        bundle.start(extra_env={"SHELL": "/bin/bash"})
        window = bundle.window()
        self.assertTrue(window)
        prompt = "document.querySelector('.tile.focused .xterm-rows')?.textContent.includes('bash-')"
        self.assertTrue(wait_for(lambda: self.page_text(bundle, prompt) == "true"))
        entry = f"document.querySelector('.session[data-session=\"{opened}\"]')"
        self.assertTrue(wait_for(lambda: self.page_text(bundle, f"Boolean({entry})") == "true"))
        # The keys' releases are not held: once the page has seen Enter's, it has seen every key.
        listen = "window.releasedKeys = []; addEventListener('keyup', (event) => releasedKeys.push(event.key), true)"
        activate_test_hook(self, "test-eval", f"[<{json.dumps(listen)}>]", "org.qel.lab.terminal")
        box = json.loads(self.page_text(bundle, f"JSON.stringify([{entry}.getBoundingClientRect(), innerHeight])"))
        for _ in range(2):
            loop = subprocess.Popen([sys.executable, "-c", "while True: pass"])
            self.addCleanup(lambda loop=loop: (loop.kill(), loop.wait()))
        service = int(self.service_of(bundle))
        os.kill(service, signal.SIGSTOP)
        self.addCleanup(lambda: gone(service) or os.kill(service, signal.SIGCONT))
        # The page fills the window below its menu bar.
        rect, page_height = box
        top = int(geometry(window)["Height"]) - page_height
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        DESKTOP.x("xdotool", "mousemove", "--window", window, int(rect["left"] + 40),
                  int(top + rect["top"] + rect["height"] / 2), "click", "1")
        tiles = ("JSON.stringify([document.querySelector('.tile.focused .xterm') !== null, "
                 "document.querySelectorAll('.tile .xterm').length, document.activeElement === document.body])")
        self.assertTrue(wait_for(lambda: self.page_text(bundle, tiles) == "[true,2,true]"),
                        self.page_text(bundle, tiles))
        head, tail = "h" + os.urandom(4).hex(), "t" + os.urandom(4).hex()
        type_pasted_line(window, head, tail)
        self.assertTrue(wait_for(lambda: self.page_text(bundle, "releasedKeys.includes('Enter')") == "true"))
        os.kill(service, signal.SIGCONT)
        not_sent = lambda: self.not_sent(bundle)
        # Whatever ran, the shell prompts again after it.
        ran = lambda: head in output(opened) and "bash-" in output(opened).rpartition(head)[2]
        self.assertTrue(wait_for(lambda: ran() or not_sent()), output(opened)[-3000:])
        seen = output(opened)
        if not_sent():
            self.assertTrue(not_sent()[0].startswith(f"Not sent ({len(head) + len(tail) + 7} keys "), not_sent())
            self.assertNotIn(head, seen)
        else:
            # Its command ran once (the shell shows the command line with the paste marked).
            self.assertEqual(len(re.findall(f"[\r\n]{head}_42_{tail}\r\n", seen)), 1, seen[-3000:])
            self.assertNotIn("not found", seen)
            # The person sees it in the window: the new tile shows the output.
            shown_there = f"document.querySelector('.tile.focused .xterm-rows')?.textContent.includes('{head}_42_{tail}')"
            self.assertTrue(wait_for(lambda: self.page_text(bundle, shown_there) == "true"))
        self.assertNotIn(head, output(shown))
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)

    def test_keys_typed_into_a_new_tile_window_before_its_page_reach_that_page(self):
        """A pop-out tile's window, whose page the fake service holds: its keys wait for it."""
        bundle = self.bundle()
        bundle.start(extra_env={"QEL_FAKE_HOLD": "/tiles-popout.html"})
        window = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        bundle.keys(window, "F6")
        tile = wait_for(visible_tiles)
        self.assertTrue(tile, bundle.lines("page.log"))
        self.assertTrue(bundle.wait_line("requests", "GET /tiles-popout.html"))
        DESKTOP.x("xdotool", "windowactivate", "--sync", tile[0])
        DESKTOP.x("xdotool", "type", "--delay", "30", "ls")
        DESKTOP.x("xdotool", "key", "--clearmodifiers", "Return", "ctrl+c", "Up")
        with open(f"{bundle.records}/release", "w"):
            pass
        self.assertTrue(bundle.wait_line("page.log", "typed-ahead /tiles-popout.html"), bundle.lines("page.log"))
        handed = [json.loads(line.split(" ", 2)[2]) for line in bundle.lines("page.log")
                  if line.startswith("typed-ahead ")]
        key = lambda name, ctrl=False: {"key": name, "ctrl": ctrl, "alt": False, "shift": False, "meta": False}
        self.assertEqual(handed, [{"keys": [key("l"), key("s"), key("Enter"), key("c", True), key("ArrowUp")],
                                   "lost": 0}])
        # From then on the page has its keys itself.
        DESKTOP.x("xdotool", "key", "F7")
        self.assertTrue(bundle.wait_line("page.log", "key F7 /tiles-popout.html"))
        self.assertEqual(len([line for line in bundle.lines("page.log") if line.startswith("typed-ahead ")]), 1)

    def test_keys_that_no_session_takes_are_dropped_whole_and_shown_as_not_sent(self):
        bundle, window, output, release = self.open_held(restore=False)
        word = "lost" + os.urandom(4).hex()
        DESKTOP.x("xdotool", "windowactivate", "--sync", window)
        self.type_line(f"echo {word}")
        release()
        status = "document.getElementById('status-text').textContent"
        expected = (f"Not sent ({len(word) + 6} keys typed before the terminal was ready): "
                    "no session is open to type into")
        self.assertTrue(wait_for(lambda: self.page_text(bundle, status) == expected),
                        self.page_text(bundle, status))
        # No part of it reached the session that was not restored.
        time.sleep(1)
        self.assertNotIn(word, output())
        self.assertNotIn(word[-4:], output())
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)


class Page(WindowTest):
    """What the workspace page may do in the window: links, a confirmation, the microphone."""

    def open_app(self):
        bundle = self.bundle()
        bundle.start()
        window = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        return bundle, window

    def test_links_go_to_the_pane_only_when_public_and_clicked(self):
        bundle, window = self.open_app()
        hook = lambda script: activate_test_hook(self, "test-eval", f"[<{json.dumps(script)}>]")
        for link in ("localhost", "loopback"):
            hook(f"document.getElementById('{link}').click()")
        hook("location.href = 'https://example.org/scripted'")
        time.sleep(1.0)
        self.assertNotIn("show", bundle.lines("page.log"))
        hook("document.getElementById('public').click()")
        self.assertTrue(bundle.wait_line("page.log", "show"))
        time.sleep(0.5)  # time for a navigation that must not come
        loads = [line for line in bundle.lines("page.log") if line.startswith("loaded ")]
        self.assertEqual(loads, ["loaded / fragment=capability recover=false"])  # never navigated away
        self.assertEqual(bundle.title(window), TITLE)

    def test_layout_places_the_pane_where_the_page_asks(self):
        bundle, window = self.open_app()
        hook = lambda script: activate_test_hook(self, "test-eval", f"[<{json.dumps(script)}>]")
        # The page painted in one colour, so that the pane shows as what is not that colour.
        magenta = 0xFF00FF
        hook("document.documentElement.style.background = '#ff00ff'; document.body.style.visibility = 'hidden'")
        blank = lambda: (lambda area, box: area and area[0] == 1220 and box is None)(*covered_box(window, magenta))
        self.assertTrue(wait_for(blank))
        width, height = covered_box(window, magenta)[0]
        self.assertGreater(height, 700)  # below the menu bar
        cases = [  # the message's rectangle, and the pane's frame on screen after it
            ((10, 20, 300, 200), (10, 20, 300, 200)),
            ((10.4, 20.6, 299.2, 199.5), (10, 21, 300, 199)),  # each edge rounded
            ((width - 120, height - 100, 300, 300), (width - 120, height - 100, 120, 100)),  # the visible part
            ((width + 10, 10, 50, 50), (width - 120, height - 100, 120, 100)),  # wholly outside: unchanged
            ((5, 5, 0.5, 40), (width - 120, height - 100, 120, 100)),  # ignored
            ((0, 0, 1, 1), (0, 0, 1, 1)),
        ]
        for (x, y, w, h), expected in cases:
            with self.subTest(layout=(x, y, w, h)):
                hook(f"window.webkit.messageHandlers.qelWorkspace.postMessage("
                     f"{{action: 'layout', x: {x}, y: {y}, width: {w}, height: {h}}})")
                time.sleep(0.3)
                self.assertEqual(wait_for(lambda: covered_box(window, magenta)[1] == expected) and expected,
                                 covered_box(window, magenta)[1])

    def test_confirm_opens_a_sheet_that_answers(self):
        bundle, window = self.open_app()
        windows = lambda: DESKTOP.x("xdotool", "search", "--onlyvisible", "--pid", str(bundle.process.pid)).split()
        # Escape cancels; "Continue", the right one of the two buttons along its foot, confirms.
        for answer in ("false", "true"):
            with self.subTest(answer=answer):
                bundle.keys(window, "k")
                sheet = wait_for(lambda: [w for w in windows() if w != window])
                # A sheet of the application, not the page's own dialog.
                self.assertTrue(sheet, (bundle.lines("page.log"), windows()))
                DESKTOP.x("xdotool", "windowactivate", "--sync", sheet[0])
                box = geometry(sheet[0])
                self.assertLess(int(box["Width"]), 1600)  # 1,000 characters without a space wrap
                if answer == "false":
                    DESKTOP.x("xdotool", "key", "Escape")
                else:
                    x = int(box["Absolute upper-left X"]) + 3 * int(box["Width"]) // 4
                    y = int(box["Absolute upper-left Y"]) + int(box["Height"]) - 12
                    DESKTOP.x("xdotool", "mousemove", "--sync", x, y, "click", "1")
                self.assertTrue(bundle.wait_line("page.log", f"confirm {answer}"), bundle.lines("page.log"))
                self.assertTrue(wait_for(lambda: windows() == [window]))

    def test_microphone_is_granted_and_the_camera_refused(self):
        bundle, window = self.open_app()
        bundle.keys(window, "m")
        bundle.keys(window, "v")
        self.assertTrue(bundle.wait_line("page.log", "capture m "))
        self.assertTrue(bundle.wait_line("page.log", "capture v "))
        lines = bundle.lines("page.log")
        if "capture m NotFoundError" in lines:
            self.skipTest("built without QEL_APP_TEST_HOOKS (no capture device to grant)")
        self.assertIn("capture m granted", lines)
        self.assertIn("capture v NotAllowedError", lines)


class Drops(WindowTest):
    def test_files_dragged_from_a_gtk_program_reach_the_page(self):
        # The application's temporary folder is a scratch folder of its own, so that the file
        # to keep is outside it wherever the build lies (a checkout under /tmp too).
        scratch = tempfile.mkdtemp(prefix="qel-app-drop-")
        self.addCleanup(lambda: shutil.rmtree(scratch, ignore_errors=True))
        bundle = self.bundle()
        bundle.start(extra_env={"TMPDIR": scratch})
        window = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        kept = f"{bundle.home}/a file.txt"
        temporary = f"{scratch}/shot.png"
        for path in (kept, temporary):
            with open(path, "w") as out:
                out.write("x")
        drag(start_drag_source(self, kept, temporary), window)
        self.assertTrue(bundle.wait_line("page.log", "drop "), bundle.lines("page.log"))
        dropped = [line for line in bundle.lines("page.log") if line.startswith("drop ")][0]
        paths = json.loads(dropped[len("drop "):])
        self.assertEqual(paths[0], kept)
        copy = paths[1]
        self.assertRegex(copy, "^" + bundle.home + "/.cache/qel-terminal/drops/[0-9A-F-]{36}/shot.png$")
        self.assertEqual(os.stat(os.path.dirname(copy)).st_mode & 0o777, 0o700)

    def test_an_image_is_kept_privately_and_files_of_other_machines_go_to_the_page(self):
        bundle = self.bundle()
        bundle.start()
        window = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        drag(start_drag_source(self, "--image"), window)
        self.assertTrue(bundle.wait_line("page.log", "drop "), bundle.lines("page.log"))
        dropped = [line for line in bundle.lines("page.log") if line.startswith("drop ")]
        [image] = json.loads(dropped[0][len("drop "):])
        self.assertRegex(image, "^" + bundle.home + "/.cache/qel-terminal/drops/[0-9A-F-]{36}/[^/]+[.]png$")
        self.assertEqual(os.stat(image).st_mode & 0o777, 0o600)
        with open(image, "rb") as png:
            self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n")
        # URIs without a local file: declined, so the page gets the drag as any web page would.
        drag(start_drag_source(self, "sftp://example.org/notes.txt"), window)
        self.assertTrue(bundle.wait_line("page.log", "page-drop "), bundle.lines("page.log"))
        self.assertIn("sftp://example.org/notes.txt", [line for line in bundle.lines("page.log")
                                                       if line.startswith("page-drop ")][0])
        self.assertEqual(len([line for line in bundle.lines("page.log") if line.startswith("drop ")]), 1)


class Frame(WindowTest):
    def test_moved_window_comes_back_where_it_was(self):
        bundle = self.bundle()
        bundle.start()
        window = bundle.window()
        self.assertTrue(bundle.wait_line("page.log", "handler function"))
        DESKTOP.x("xdotool", "windowsize", "--sync", window, 900, 700)
        DESKTOP.x("xdotool", "windowmove", "--sync", window, 123, 77)
        # Position and size, without the first line's window id (a new one after the restart).
        where = lambda window: DESKTOP.x("xdotool", "getwindowgeometry", window).split("\n", 1)[1]
        self.assertTrue(wait_for(lambda: "Geometry: 900x700" in where(window)), where(window))  # sized as asked
        before = where(window)
        bundle.keys(window, "ctrl+shift+q")
        bundle.assert_clean_exit(self)
        saved = json.loads(read(f"{bundle.home}/.config/qel-terminal/defaults.json"))
        self.assertIn("NSWindow Frame QELMainWindow", saved)
        self.assertEqual(os.stat(f"{bundle.home}/.config/qel-terminal").st_mode & 0o777, 0o700)
        bundle.start()
        window = bundle.window()
        self.assertTrue(wait_for(lambda: where(window) == before), (before, where(window)))


if __name__ == "__main__":
    unittest.main()
